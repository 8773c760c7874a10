/*
 * Carries calls from a page's script into C++ handlers, and replies and events back out. The
 * injected script turns quorvane.machines.list('a') into a posted object with method
 * "machines.list" and args ["a"]. Receive checks the page address, parses that object and posts
 * the call to the main executor; the handler's completion then writes the reply as JSON text.
 * Events go the other way as script text that pushes onto a queue inside the page, which drains
 * once the page has installed an emit function. The argument readers give defaults for missing or
 * mistyped positions instead of throwing.
 */
#include "app/shell/Bridge.h"
#include "platform/core/JsonText.h"

#include "app/shell/ClientUIScheme.h"

#include <cmath>
#include <cstdio>

namespace Quorvane::Shell {
namespace {

// Integers keep every digit because they never pass through a double, which could round them
// beyond 2^53. Whole floating values lose their fraction, so -3.0 gives "-3", while 2.5 falls
// through to the JSON form.
std::string NumberText(const Json& value) {
  if (value.is_number_integer())
    return value.dump();
  double d = value.get<double>();
  // The magnitude bound keeps the cast to long long in range, where an overflow would be
  // undefined. A value such as 1e21 therefore stays in exponent form, "1e+21".
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 1e15)
    return std::to_string(static_cast<long long>(d));
  return value.dump(); // shortest round-trip text; NaN and infinities cannot come from JSON
}
} // namespace

// The names go into the script between single quotes without escaping, so none may contain a quote
// or a backslash.
const char* const kBridgeNamespaces[14] = {"auth",  "machines", "session", "stream",    "window",
                                           "shell", "app",      "log",     "telemetry", "diag",
                                           "prefs", "view",     "support", "terminal"};

std::string BridgeError::Description() const {
  switch (kind) {
  case Kind::unknownMethod:
    return "Unknown bridge method " + payload;
  case Kind::badArguments:
    return "Bad arguments for " + payload;
  case Kind::unimplemented:
    return payload;
  }
  return payload;
}

const std::string& BridgeScript() {
  // Built on the first call and kept for the life of the process, so the returned reference stays
  // valid. The Proxy answers any property name with a posting function, so a misspelt method fails
  // only when the native side replies.
  static const std::string script = [] {
    std::string names;
    for (const char* ns : kBridgeNamespaces)
      names += std::string(names.empty() ? "" : ",") + "'" + ns + "'";
    // Each queued event is delivered in its own try/catch: a page handler that throws loses
    // only its own event. __emit queues behind events still waiting, so order holds.
    return "(function () {\n"
           "  const namespaces = [" +
           names +
           "];\n"
           "  function post(method, args) {\n"
           "    return window.webkit.messageHandlers.quorvane.postMessage({method: method, args: "
           "args});\n"
           "  }\n"
           "  const api = window.quorvane || {};\n"
           "  for (const ns of namespaces) {\n"
           "    api[ns] = new Proxy({}, {\n"
           "      get: function (target, name) {\n"
           "        return function () { return post(ns + '.' + String(name), "
           "Array.prototype.slice.call(arguments)); };\n"
           "      }\n"
           "    });\n"
           "  }\n"
           "  api.__pending = [];\n"
           "  api.__drain = function () {\n"
           "    if (typeof api.emit !== 'function') return;\n"
           "    const batch = api.__pending.splice(0, api.__pending.length);\n"
           "    for (const entry of batch) {\n"
           "      try { api.emit(entry[0], entry[1]); } catch (e) { console.error(e); }\n"
           "    }\n"
           "  };\n"
           "  api.__emit = function (event, payload) {\n"
           "    api.__pending.push([event, payload]);\n"
           "    api.__drain();\n"
           "  };\n"
           "  window.quorvane = api;\n"
           "})();\n";
  }();
  return script;
}

// Builds a script with the event name as a quoted literal and the payload as bare JSON, which
// JavaScript reads as an expression.
std::optional<std::string> EventScript(const std::string& event, const Json& payload) {
  const std::string json = Platform::JsonText(payload);
  std::string name;
  // Escaping byte by byte is sound for UTF-8, whose multibyte sequences contain no ASCII bytes.
  // The name it's\x becomes it\'s\\x; a raw line break would end the literal and make the whole
  // script a syntax error.
  for (char c : event) {
    if (c == '\\')
      name += "\\\\";
    else if (c == '\'')
      name += "\\'";
    else if (c == '\n')
      name += "\\n";
    else if (c == '\r')
      name += "\\r";
    else
      name.push_back(c);
  }
  // The guards make this a no-op on a page without the bridge object, so the event is lost there
  // rather than raising an error. An event that arrives before emit exists stays queued for a
  // later drain.
  return "window.quorvane && window.quorvane.__emit('" + name + "', " + json +
         "); window.quorvane && window.quorvane.__drain();";
}

std::optional<BridgeMessage> ParseBridgeMessage(const std::optional<std::string>& bodyJson) {
  if (!bodyJson)
    return std::nullopt;
  Json body = Platform::ParseJson(*bodyJson);
  if (body.is_discarded() || !body.is_object())
    return std::nullopt;
  auto method = body.find("method");
  if (method == body.end() || !method->is_string())
    return std::nullopt;
  BridgeMessage message;
  message.method = method->get<std::string>();
  auto args = body.find("args");
  // Missing or non-array args become an empty array, so {"method":"auth.x","args":"x"} is accepted
  // as a call without arguments.
  message.args = (args != body.end() && args->is_array()) ? *args : Json::array();
  return message;
}

void MethodRegistry::Add(const std::string& name, Handler handler) {
  // Adding a name again replaces its earlier handler.
  fixed_[name] = std::move(handler);
}
void MethodRegistry::SetTerminal(NamedHandler handler) {
  terminal_ = std::move(handler);
}
void MethodRegistry::SetRemaining(NamedHandler handler) {
  remaining_ = std::move(handler);
}

// The reply closures own copies of the method name and completion, so a handler may answer after
// this call returns.
void MethodRegistry::Dispatch(const std::string& method, const Json& args,
                              BridgeCompletion done) const {
  if (auto it = fixed_.find(method); it != fixed_.end()) {
    it->second(args, [done](Json value) { done(std::move(value)); });
    return;
  }
  // An empty optional means the name is unknown, whereas a JSON null is a real answer and reaches
  // the page as null. The error carries the full name, prefix included.
  auto unknownOr = [method, done](std::optional<Json> value) {
    if (value)
      done(std::move(*value));
    else
      done(BridgeError::UnknownMethod(method));
  };
  static constexpr std::string_view kTerminal = "terminal.";
  // A name with this prefix never falls through to the remaining handler, even when no terminal
  // handler is set. "terminal.open" passes "open" on.
  if (method.compare(0, kTerminal.size(), kTerminal) == 0) {
    if (!terminal_)
      return unknownOr(std::nullopt);
    terminal_(method.substr(kTerminal.size()), args, [unknownOr](std::optional<Json> value) {
      // Only a dictionary is a terminal settings answer.
      unknownOr(value && value->is_object() ? std::move(value) : std::nullopt);
    });
    return;
  }
  if (!remaining_)
    return unknownOr(std::nullopt);
  remaining_(method, args, unknownOr);
}

void BridgeDispatcher::Receive(const std::string& currentUri,
                               const std::optional<std::string>& bodyJson,
                               std::unique_ptr<Platform::ScriptReply> reply) {
  // Any frame that could reach the handler shows something other than our page only when the
  // navigation policy failed; the message is then refused before anything reads it.
  if (!IsAppPageUri(currentUri)) {
    reply->Error(kRefusedOrigin);
    return;
  }
  auto message = ParseBridgeMessage(bodyJson);
  if (!message) {
    reply->Error(kMalformedMessage);
    return;
  }
  std::shared_ptr<BridgeHandler> shell = shell_.lock();
  // The completion is a std::function, which needs copyable captures, so the unique reply becomes
  // shared. Once the last copy goes unanswered, the reply reports itself as dropped.
  std::shared_ptr<Platform::ScriptReply> held(std::move(reply));
  std::weak_ptr<BridgeHandler> weak = shell;
  shell.reset(); // the task holds the shell weakly too
  bool present = !weak.expired();
  // Only weak ownership crosses the queue, so a waiting message can't prolong the shell's life. A
  // shell gone at arrival or by the time the task runs gets the same error.
  main_.Post([weak, present, held, message = std::move(*message)] {
    auto shell = weak.lock();
    if (!present || !shell) {
      held->Error(kShellNotRunning);
      return;
    }
    try {
      // The method and args belong to the task, so a handler that answers later must copy what it
      // still needs from them. The locked pointer keeps the shell alive only for the duration of
      // this call.
      shell->Handle(message.method, message.args, [held](BridgeResult result) {
        if (auto* error = std::get_if<BridgeError>(&result)) {
          held->Error(error->Description());
          return;
        }
        // Caught here because a late completion runs outside the outer try, where a serialization
        // failure would escape into whatever code called it.
        try {
          held->Result(Platform::JsonText(std::get<Json>(result)));
        } catch (const Json::exception&) {
          held->Error("The reply could not be written");
        }
      });
    } catch (const std::exception& e) {
      // A handler that trips over arguments of a shape it did not expect (a JSON type error,
      // say) fails its own call only; the page gets the error and the main loop goes on. A
      // handler that already answered keeps its answer.
      held->Error(e.what());
    }
  });
}

std::string StringArgument(const Json& args, size_t index) {
  // The array check matters because a JSON string also reports a size of 1, and indexing it by
  // position would be invalid.
  if (!args.is_array() || index >= args.size())
    return "";
  const Json& value = args[index];
  if (value.is_string())
    return value.get<std::string>();
  if (value.is_boolean())
    return value.get<bool>() ? "1" : "0";
  if (value.is_number())
    return NumberText(value);
  return "";
}

// There is no conversion: the number 1 and the string "true" both read as false.
bool BoolArgument(const Json& args, size_t index) {
  return args.is_array() && index < args.size() && args[index].is_boolean() &&
         args[index].get<bool>();
}

// A caller can't tell a missing position from an explicit null.
Json ValueArgument(const Json& args, size_t index) {
  return args.is_array() && index < args.size() ? args[index] : Json(nullptr);
}

std::optional<double> NumberArgument(const Json& args, size_t index) {
  if (!args.is_array() || index >= args.size() || !args[index].is_number())
    return std::nullopt;
  // Integers beyond 2^53 may be rounded by this conversion.
  double d = args[index].get<double>();
  return std::isfinite(d) ? std::optional<double>(d) : std::nullopt;
}

} // namespace Quorvane::Shell
