#pragma once
// A bearer token as the remote log is given it: the token and the cancellation of the signed-in
// stretch it belongs to. The account side cancels the stretch when that person signs out (or
// another signs in), which aborts a request in flight with the token and keeps any later one
// from leaving.

#include "base/WipingAllocator.h"
#include "platform/http/HttpClient.h"

#include <memory>
#include <utility>

namespace Quorvane::Logging {

struct BearerGrant {
  // Without a stretch (a bearer with no sign-out to follow): a fresh one, never cancelled.
  BearerGrant(WipedString bearerToken,
              std::shared_ptr<Platform::HttpCancellation> signedInStretch = nullptr)
      : token(std::move(bearerToken)),
        stretch(signedInStretch ? std::move(signedInStretch)
                                : std::make_shared<Platform::HttpCancellation>()) {}

  WipedString token;
  std::shared_ptr<Platform::HttpCancellation> stretch; // never null
};

} // namespace Quorvane::Logging
