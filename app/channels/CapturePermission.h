#pragma once
// Permission to capture the microphone or the camera. This desktop has no such permission, so
// the app's own answers "authorised"; the fake drives the refusal paths and their alerts.

#include <functional>
#include <string>

namespace Quorvane::Channels {

class CapturePermission {
public:
  enum class Status { authorised, notDetermined, denied };
  virtual ~CapturePermission() = default;
  virtual Status GetStatus() = 0;
  // Asks the user; the answer may come on any thread.
  virtual void Request(std::function<void(bool granted)> answer) = 0;
};

class AlwaysAuthorised final : public CapturePermission {
public:
  Status GetStatus() override { return Status::authorised; }
  void Request(std::function<void(bool)> answer) override { answer(true); }
};

// The alert shown when capture is not permitted: message, informative text.
struct PermissionAlertText {
  std::string message;
  std::string detail;
};

} // namespace Quorvane::Channels
