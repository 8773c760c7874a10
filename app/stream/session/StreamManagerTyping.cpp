// Type Clipboard: handed to the typing controller, or answered "not available" when this
// computer has no keys to type with.
#include "app/stream/session/StreamManager.h"

namespace Quorvane::Stream {

void StreamManager::TypeClipboard() {
  Platform::CheckMainThread(*env_.main);
  if (!typing_)
    return ShowStatusText("Typing is not available");
  typing_->TypeClipboard();
}

void StreamManager::TypeText(const std::string& text) {
  Platform::CheckMainThread(*env_.main);
  if (!typing_)
    return ShowStatusText("Typing is not available");
  typing_->TypeText(text);
}

bool StreamManager::TypingConnected() const {
  return GetConnectionState().kind == ConnectionState::Kind::connected;
}

} // namespace Quorvane::Stream
