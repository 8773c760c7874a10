// Type Clipboard: handed to the typing controller, or answered "not available" when this
// computer has no keys to type with.
#include "app/stream/session/StreamManager.h"

namespace Quorvane::Stream {

void StreamManager::typeClipboard() {
  Platform::CheckMainThread(*env_.main);
  if (!typing_)
    return showStatusText("Typing is not available");
  typing_->typeClipboard();
}

void StreamManager::typeText(const std::string& text) {
  Platform::CheckMainThread(*env_.main);
  if (!typing_)
    return showStatusText("Typing is not available");
  typing_->typeText(text);
}

bool StreamManager::typingConnected() const {
  return connectionState().kind == ConnectionState::Kind::connected;
}

} // namespace Quorvane::Stream
