/*
 * Shows on each screen the numbers of the displays behind it and takes the labels away after a
 * fixed time. A screen is first resolved to one display id, with mirrors replaced by their master,
 * and the label is then built from that display and its mirrors. The label text and the on-screen
 * labels share this path, so they agree. The panels and the hiding timer belong together: each new
 * round cancels the timer and drops the old panels before it shows new ones.
 */
#include "app/kiosk/TerminalIdentify.h"

#include "app/kiosk/TerminalSettings.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace Quorvane::Kiosk {

TerminalIdentify::TerminalIdentify(Environment env) : env_(std::move(env)) {}
namespace {

// Rounding absorbs the error of fractional scales: 1080 / 1.75 is no whole number, but multiplied
// back it rounds to 1080. A scale of 0 or less counts as 1.
bool Covers(const DisplayInfo& d, const Platform::Screen& screen) {
  // Screens are in logical pixels, displays in the server's.
  const double scale = screen.scale > 0 ? screen.scale : 1;
  auto same = [](double a, int b) { return std::lround(a) == b; };
  return same(screen.frame.x * scale, d.x) && same(screen.frame.y * scale, d.y) &&
         same(screen.frame.width * scale, d.width) && same(screen.frame.height * scale, d.height);
}

// The display whose picture the screen shows: the master of a mirror set, never a mirror.
std::optional<uint32_t> ScreenDisplay(const Platform::Screen& screen,
                                      const std::vector<DisplayInfo>& displays) {
  // Points into `displays`. A name match is final; place and size are tried only when no name
  // matched.
  const DisplayInfo* found = nullptr;
  if (!screen.name.empty())
    for (const DisplayInfo& d : displays)
      if (d.name == screen.name) {
        found = &d;
        break;
      }
  // The first covering display is kept, except that a mirror gives way to a later one that mirrors
  // nothing.
  if (!found)
    for (const DisplayInfo& d : displays)
      if (Covers(d, screen) && (!found || (found->mirrors != 0 && d.mirrors == 0)))
        found = &d;
  if (!found)
    return std::nullopt;
  // When the master is not in the list, the mirror's own id is used.
  if (found->mirrors != 0)
    for (const DisplayInfo& d : displays)
      if (d.id == found->mirrors)
        return d.id;
  return found->id;
}

std::string Joined(const std::vector<int>& numbers) {
  std::string text;
  for (int n : numbers)
    text += (text.empty() ? "" : " \u00b7 ") + std::to_string(n);
  return text;
}

std::string LabelOf(uint32_t shown, const std::vector<DisplayInfo>& displays) {
  const std::map<uint32_t, int> numbers = DisplayNumbers(displays);
  std::vector<int> members;
  for (const DisplayInfo& d : displays)
    if (d.id == shown || d.mirrors == shown)
      if (auto it = numbers.find(d.id); it != numbers.end())
        members.push_back(it->second);
  // The list order need not be the number order, so the numbers are sorted to read ascending.
  std::sort(members.begin(), members.end());
  return Joined(members);
}

} // namespace

std::string IdentifyLabel(const Platform::Screen& screen,
                          const std::vector<DisplayInfo>& displays) {
  std::optional<uint32_t> shown = ScreenDisplay(screen, displays);
  return shown ? LabelOf(*shown, displays) : std::string();
}

void TerminalIdentify::Identify() {
  // Without this, the timer of an earlier call could clear the labels shown below before their
  // time is up.
  hideTimer_.Cancel();
  panels_.clear();
  const std::vector<DisplayInfo> displays = env_.displays->OnlineDisplays();
  // Mirrored outputs can come as screens of their own at one place: their set is labelled once.
  std::set<uint32_t> labelled;
  for (const Platform::Screen& screen : env_.screens->All()) {
    std::optional<uint32_t> shown = ScreenDisplay(screen, displays);
    // The insert both tests and records the id, so a second screen that resolves to the same
    // display is skipped.
    if (!shown || !labelled.insert(*shown).second)
      continue;
    std::string text = LabelOf(*shown, displays);
    if (text.empty())
      continue;
    if (auto panel = env_.panels->Show(screen, text))
      panels_.push_back(std::move(panel));
  }
  if (env_.log)
    env_.log("[Terminal] identify on " + std::to_string(panels_.size()) + " screen(s)",
             std::nullopt);
  // The callback holds a bare `this`, so it must not outlive the object; the handle is kept as a
  // member for that reason as well as for cancelling.
  hideTimer_ = env_.main->PostAfter(kShowFor, [this] { panels_.clear(); });
}

void ServeIdentify(TerminalSettings& settings, std::shared_ptr<TerminalIdentify> identify) {
  // The handler shares ownership of `identify`, and the reply goes out as soon as the labels are
  // up, not when they hide.
  settings.Serve("identify", [identify](const Json&, TerminalSettings::Reply reply) {
    identify->Identify();
    reply(Json{{"ok", true}});
  });
}

} // namespace Quorvane::Kiosk
