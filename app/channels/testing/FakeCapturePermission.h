#pragma once
// Answers from fields the test sets, so that tests reach the refusal paths and their alerts.

#include "app/channels/CapturePermission.h"

#include <functional>

namespace Quorvane::Channels {

class FakeCapturePermission final : public CapturePermission {
public:
  Status current = Status::authorised;
  bool grantOnRequest = true;
  int requests = 0;
  Status GetStatus() override { return current; }
  void Request(std::function<void(bool)> answer) override {
    ++requests;
    current = grantOnRequest ? Status::authorised : Status::denied;
    answer(grantOnRequest);
  }
};

} // namespace Quorvane::Channels
