#pragma once
// Local notifications: the real one posts through the GApplication (GNotification, which reaches
// the desktop's org.freedesktop.Notifications or org.gtk.Notifications service); clicking one
// activates the application's "open-support-report" action with the notification's reference.
// Linux has no permission prompt, so the real notifier always reports itself authorised.
//
// Threads: the real notifier is used on the thread that runs the application's main context, and
// the click handler runs there; the recorder is callable from any thread.

#include "platform/core/Mutex.h"

#include <functional>
#include <string>
#include <vector>

typedef struct _GApplication GApplication;
typedef struct _GSimpleAction GSimpleAction;

namespace Quorvane::Platform {

struct Notification {
  std::string id; // replaces an earlier notification with the same id
  std::string title;
  std::string body;
  std::string threadId;  // groups related notifications where the desktop supports it
  std::string reference; // handed to the click handler
  bool operator==(const Notification&) const = default;
};

enum class NotifyAuthorization { denied, notDetermined, authorized };

class Notifier {
public:
  using ClickHandler = std::function<void(const std::string& reference)>;
  virtual ~Notifier() = default;
  virtual NotifyAuthorization Authorization() = 0;
  // True when granted; `error` set when asking failed.
  virtual bool RequestAuthorization(std::string* error) = 0;
  virtual bool Post(const Notification& notification, std::string* error) = 0;
  virtual void SetClickHandler(ClickHandler handler) = 0;
};

class GioNotifier final : public Notifier {
public:
  static constexpr const char* kAction = "open-support-report";
  explicit GioNotifier(GApplication* application); // registered by the caller
  ~GioNotifier() override;
  NotifyAuthorization Authorization() override { return NotifyAuthorization::authorized; }
  bool RequestAuthorization(std::string*) override { return true; }
  bool Post(const Notification& notification, std::string* error) override;
  void SetClickHandler(ClickHandler handler) override { handler_ = std::move(handler); }
  // Whether a click on a posted notification does anything.
  bool Clickable() const { return static_cast<bool>(handler_); }

private:
  GApplication* application_;
  GSimpleAction* action_ = nullptr;
  ClickHandler handler_;
};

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
