#include "app/stream/link/LinkDelegates.h"

namespace Quorvane::Stream {

// Here rather than beside the broker client, which fuzzing builds leave out.
const char* SendResultName(SendResult result) {
  switch (result) {
  case SendResult::queued:
    return "queued";
  case SendResult::notEstablished:
    return "not_established";
  case SendResult::queueFull:
    return "queue_full";
  case SendResult::closed:
    return "closed";
  case SendResult::badMessage:
    return "bad_message";
  case SendResult::failed:
    return "failed";
  }
  return "?";
}

} // namespace Quorvane::Stream
