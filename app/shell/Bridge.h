#pragma once
// The script-message bridge between the product pages and the shell: the script every page gets,
// the event scripts that feed its queue, the message format, and the dispatcher that answers each
// message exactly once.
//
// Threads: main thread only.

#include "platform/core/MainExecutor.h"
#include "platform/webview/WebView.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace Quorvane::Shell {

using Json = nlohmann::json;

struct BridgeError {
  enum class Kind { unknownMethod, badArguments, unimplemented };
  Kind kind;
  std::string payload; // the method name, or the text itself for unimplemented
  static BridgeError UnknownMethod(std::string name) {
    return {Kind::unknownMethod, std::move(name)};
  }
  std::string Description() const;
};

// A method's outcome: a value (null included) or a bridge error.
using BridgeResult = std::variant<Json, BridgeError>;
using BridgeCompletion = std::function<void(BridgeResult)>;

// What answers the methods (the shell). A handler may answer later; it must call `done` once.
class BridgeHandler {
public:
  virtual ~BridgeHandler() = default;
  virtual void Handle(const std::string& method, const Json& args, BridgeCompletion done) = 0;
};

// The bridge's namespaces, in the order the script declares them.
extern const char* const kBridgeNamespaces[14];
// The script injected at document start into the top frame of every product page.
const std::string& BridgeScript();
// The script that hands one event to the page's queue; none when the payload has no JSON form.
std::optional<std::string> EventScript(const std::string& event, const Json& payload);

struct BridgeMessage {
  std::string method;
  Json args; // always an array
};
// Reads a page message body (JSON text); none when it is not an object with a string "method",
// or nests deeper than the bridge accepts.
std::optional<BridgeMessage> ParseBridgeMessage(const std::optional<std::string>& bodyJson);

// Reply texts of the bridge itself.
inline constexpr const char* kMalformedMessage = "Malformed bridge message";
inline constexpr const char* kShellNotRunning = "The client shell is not running";
inline constexpr const char* kRefusedOrigin = "Bridge message refused: not the app's own page";

// Routes a method name: the fixed names first, then "terminal." operations, then the handler of
// the remaining names. An unknown name answers BridgeError::unknownMethod.
class MethodRegistry {
public:
  using Reply = std::function<void(Json)>;
  using Handler = std::function<void(const Json& args, Reply reply)>;
  // Answers with a value, or with none for a name it does not know.
  using OptionalReply = std::function<void(std::optional<Json>)>;
  using NamedHandler = std::function<void(const std::string&, const Json& args, OptionalReply)>;

  void Add(const std::string& name, Handler handler);
  void SetTerminal(NamedHandler handler);  // gets the operation after "terminal."
  void SetRemaining(NamedHandler handler); // gets the full name
  bool Has(const std::string& name) const { return fixed_.count(name) != 0; }
  void Dispatch(const std::string& method, const Json& args, BridgeCompletion done) const;

private:
  std::map<std::string, Handler> fixed_;
  NamedHandler terminal_, remaining_;
};

// Turns page messages into handler calls on the main executor and answers each exactly once.
// A message is refused, running nothing, unless the view shows the app's own page.
class BridgeDispatcher {
public:
  BridgeDispatcher(std::weak_ptr<BridgeHandler> shell, Platform::MainExecutor& main)
      : shell_(std::move(shell)), main_(main) {}
  void Receive(const std::string& currentUri, const std::optional<std::string>& bodyJson,
               std::unique_ptr<Platform::ScriptReply> reply);

private:
  std::weak_ptr<BridgeHandler> shell_;
  Platform::MainExecutor& main_;
};

// Argument rules shared by every handler. Text: a string as it is, a number as its decimal text
// (integral values without a fraction), true/false as "1"/"0", anything else or a missing
// position as "". Boolean: the value when present and Boolean, else false. Value: as it is, or
// null when missing.
std::string StringArgument(const Json& args, size_t index);
bool BoolArgument(const Json& args, size_t index);
Json ValueArgument(const Json& args, size_t index);
// A finite number argument, or none (missing, another kind, NaN, infinite).
std::optional<double> NumberArgument(const Json& args, size_t index);

} // namespace Quorvane::Shell
