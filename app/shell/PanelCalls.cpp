#include "app/shell/PanelCalls.h"
#include "platform/core/BoundedFile.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>

namespace Quorvane::Shell {

PanelCalls::PanelCalls(Environment env) : env_(std::move(env)) {}

bool PanelCalls::Start(const std::string& file) {
  const auto read = Platform::ReadBoundedFile(file, {Platform::kConfigFileBound, true});
  auto parsed = Json::parse(read.text, nullptr, false);
  bool wellFormed = read.Ok() && parsed.is_array();
  if (wellFormed)
    for (const auto& call : parsed)
      wellFormed = wellFormed && call.is_array() && !call.empty() && call[0].is_string();
  if (!wellFormed) {
    env_.log("[PanelCalls] cannot read the calls in " + file);
    return false;
  }
  calls_ = std::move(parsed);
  poll_ = env_.main.PostAfter(kPoll, [this] { Poll(); });
  return true;
}

void PanelCalls::Poll() {
  waited_ += kPoll;
  auto* panel = env_.panel();
  if (panel && env_.streaming()) {
    if (!panel->IsOpen())
      panel->Open();
    if (panel->Loaded() && panel->View())
      return Next();
  }
  if (waited_ >= kGiveUp)
    return Finish("gave up: no stream or no panel page");
  poll_ = env_.main.PostAfter(kPoll, [this] { Poll(); });
}

void PanelCalls::Next() {
  // ["stay"]: the calls end here and the program runs on (the test drives it further).
  if (next_ < calls_.size() && calls_[next_][0] == "stay") {
    env_.log("[PanelCalls] done, staying");
    return;
  }
  auto* panel = env_.panel();
  if (next_ >= calls_.size() || !panel || !panel->View())
    return Finish(next_ >= calls_.size() ? "done" : "the panel closed");
  const auto& call = calls_[next_++];
  const std::string method = call[0];
  // ["waitUntil", ms, {...}]: the next call is made again, a poll apart, until its answer holds
  // what is given (the machine reports what it was told with its statistics, seconds later on a
  // loaded computer) or ms have passed; only its last answer is logged.
  if (method == "waitUntil") {
    const int ms = call.size() > 1 && call[1].is_number_integer() ? call[1].get<int>() : 0;
    triesLeft_ = std::clamp(ms, 0, 120000) / static_cast<int>(kPoll.count());
    until_ = call.size() > 2 ? call[2] : Json::object();
    return Next();
  }
  // ["wait", ms]: a pause, so the machine's next statistics can answer what was set.
  if (method == "wait") {
    const int ms = call.size() > 1 && call[1].is_number_integer() ? call[1].get<int>() : 0;
    poll_ = env_.main.PostAfter(std::chrono::milliseconds(std::clamp(ms, 0, 60000)),
                                [this] { Next(); });
    return;
  }
  const auto dot = method.find('.');
  Json args = Json(call.begin() + 1, call.end());
  // The page's own bridge object, as its controls call it: window.quorvane.<ns>.<name>(...).
  std::string body = "return await window.quorvane[" + Json(method.substr(0, dot)).dump() + "][" +
                     Json(method.substr(dot == std::string::npos ? 0 : dot + 1)).dump() + "](..." +
                     args.dump() + ");";
  // ["click", selector] clicks a control as a person would; ["value", selector] reads what one
  // shows. Each answers the control's value and checked state, or null when there is none.
  // ["choose", selector, value] picks a value in a list and tells the page it changed.
  if ((method == "click" || method == "value" || method == "choose") && call.size() > 1 &&
      call[1].is_string()) {
    std::string act;
    if (method == "click")
      act = "el.click();\n";
    else if (method == "choose" && call.size() > 2)
      act = "el.value = " + call[2].dump() + ";\nel.dispatchEvent(new Event('change'));\n";
    body = "const el = document.querySelector(" + call[1].dump() + ");\n" +
           "if (!el) return null;\n" + act +
           "return {value: el.value === undefined ? null : el.value, checked: !!el.checked};";
  }
  std::weak_ptr<int> alive = alive_;
  panel->View()->CallAsync(body, [this, alive, method, args](std::optional<std::string> json,
                                                             std::optional<std::string> error) {
    if (alive.expired())
      return;
    if (until_ && triesLeft_-- > 0 && !error && !Holds(json.value_or("null"), *until_)) {
      --next_;
      poll_ = env_.main.PostAfter(kPoll, [this] { Next(); });
      return;
    }
    until_.reset();
    env_.log("[PanelCalls] " + method + " " + args.dump() + " -> " +
             (error ? "error " + *error : json.value_or("null")));
    Next();
  });
}

bool PanelCalls::Holds(const std::string& answer, const Json& wanted) {
  auto parsed = Json::parse(answer, nullptr, false);
  std::function<bool(const Json&, const Json&)> within = [&within](const Json& have,
                                                                   const Json& want) {
    if (!want.is_object())
      return have == want;
    if (!have.is_object())
      return false;
    for (const auto& [key, value] : want.items())
      if (!have.contains(key) || !within(have[key], value))
        return false;
    return true;
  };
  return within(parsed, wanted);
}

void PanelCalls::Finish(const std::string& why) {
  env_.log("[PanelCalls] " + why);
  if (env_.optionalFinished)
    env_.optionalFinished();
}

} // namespace Quorvane::Shell
