// Page messages arrive as JSON of any shape or depth. Reading one, its arguments and writing a
// reply or an event from them must never crash.
#include "app/shell/Bridge.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Shell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::optional<std::string> body(std::string(reinterpret_cast<const char*>(data), size));
  auto message = ParseBridgeMessage(body);
  if (!message)
    return 0;
  if (!message->args.is_array())
    __builtin_trap();
  for (size_t i = 0; i <= message->args.size(); ++i) {
    (void)StringArgument(message->args, i);
    (void)BoolArgument(message->args, i);
    (void)NumberArgument(message->args, i);
    Json value = ValueArgument(message->args, i);
    (void)EventScript(message->method, Json{{"value", value}});
  }
  (void)message->args.dump(-1, ' ', false, Json::error_handler_t::replace);
  return 0;
}
