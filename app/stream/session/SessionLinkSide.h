#pragma once
// The link side a session runs over, as the program builds it once: the factory that makes each
// link, the medium the links go over (from the path monitor and the Wi-Fi sample), and who this
// client says it is when the machine asks. The session controller is handed it whole: it makes
// each link here, starts the medium with the first session and answers the machine's question of
// identity with the message made here, so none of these reaches the controller one by one.
//
// Threads: made and asked on the main thread; the links it makes run their own threads.

#include "app/stream/link/SessionSeams.h"
#include "app/stream/session/LinkMedium.h"
#include "platform/core/Required.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace Quorvane::Stream {

class SessionLinkSide {
public:
  struct Parts {
    Platform::Required<SessionLinkFactory> links;
    // Outlives no session's need: the HUD and the statistics name it while the program runs.
    Platform::Required<std::shared_ptr<LinkMedium>> medium;
    // Makes the identity message the machine is told when it asks who this client is: this
    // client's stored instance id and the device name (MakeIdentityMessage, stamped as it is
    // made).
    Platform::RequiredFn<std::vector<uint8_t>()> makeIdentityMessage;
  };

  explicit SessionLinkSide(Parts parts) : parts_(std::move(parts)) {}

  std::shared_ptr<SessionLink> MakeLink(const LinkRequest& request,
                                        std::weak_ptr<SessionLinkEvents> events) const {
    return parts_.links(request, std::move(events));
  }
  LinkMedium& Medium() const { return *parts_.medium.Get(); }
  std::vector<uint8_t> IdentityMessage() const { return parts_.makeIdentityMessage(); }

private:
  Parts parts_;
};

} // namespace Quorvane::Stream
