#pragma once

#include "platform/core/Mutex.h"
#include "platform/notify/Notifier.h"

#include <string>
#include <vector>

namespace Quorvane::Platform {

// Records what it was asked to post; its authorisation and failures are scripted, and Click
// plays a user's click.
class RecordingNotifier final : public Notifier {
public:
  NotifyAuthorization Authorization() override;
  bool RequestAuthorization(std::string* error) override;
  bool Post(const Notification& notification, std::string* error) override;
  void SetClickHandler(ClickHandler handler) override;

  void SetAuthorization(NotifyAuthorization a);
  void SetRequestAnswer(bool granted, std::string error = {});
  void SetPostError(std::string error); // empty: posts succeed
  std::vector<Notification> Posted() const;
  int AuthorizationRequests() const;
  void Click(const std::string& reference);

private:
  mutable Mutex mutex_; // not held while the handler runs
  NotifyAuthorization authorization_ QV_GUARDED_BY(mutex_) = NotifyAuthorization::authorized;
  bool grant_ QV_GUARDED_BY(mutex_) = true;
  std::string requestError_ QV_GUARDED_BY(mutex_), postError_ QV_GUARDED_BY(mutex_);
  int requests_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<Notification> posted_ QV_GUARDED_BY(mutex_);
  ClickHandler handler_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Platform
