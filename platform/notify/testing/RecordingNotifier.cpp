/*
 * Plays the notification system in memory: setters script the answers, Post and
 * RequestAuthorization hand them out, and the getters return copies of what was recorded. One
 * mutex guards the state, so a test can script and inspect from another thread. Post does not look
 * at the authorization; a denied state alone refuses nothing.
 */
#include "platform/notify/testing/RecordingNotifier.h"

namespace Quorvane::Platform {

NotifyAuthorization RecordingNotifier::Authorization() {
  MutexLock lock(mutex_);
  return authorization_;
}

bool RecordingNotifier::RequestAuthorization(std::string* error) {
  MutexLock lock(mutex_);
  ++requests_;
  // Written on a grant too: unless a text was scripted, the caller's string ends up empty.
  if (error)
    *error = requestError_;
  authorization_ = grant_ ? NotifyAuthorization::authorized : NotifyAuthorization::denied;
  return grant_;
}

bool RecordingNotifier::Post(const Notification& notification, std::string* error) {
  MutexLock lock(mutex_);
  if (!postError_.empty()) {
    if (error)
      *error = postError_;
    return false;
  }
  posted_.push_back(notification);
  return true;
}

void RecordingNotifier::SetClickHandler(ClickHandler handler) {
  MutexLock lock(mutex_);
  handler_ = std::move(handler);
}

void RecordingNotifier::SetAuthorization(NotifyAuthorization a) {
  MutexLock lock(mutex_);
  authorization_ = a;
}

void RecordingNotifier::SetRequestAnswer(bool granted, std::string error) {
  MutexLock lock(mutex_);
  grant_ = granted;
  requestError_ = std::move(error);
}

void RecordingNotifier::SetPostError(std::string error) {
  MutexLock lock(mutex_);
  postError_ = std::move(error);
}

std::vector<Notification> RecordingNotifier::Posted() const {
  MutexLock lock(mutex_);
  return posted_;
}

int RecordingNotifier::AuthorizationRequests() const {
  MutexLock lock(mutex_);
  return requests_;
}

void RecordingNotifier::Click(const std::string& reference) {
  ClickHandler handler;
  {
    MutexLock lock(mutex_);
    // Copied out under the lock so the handler itself may call back into this object, even to
    // replace itself.
    handler = handler_;
  }
  if (handler)
    handler(reference);
}

} // namespace Quorvane::Platform
