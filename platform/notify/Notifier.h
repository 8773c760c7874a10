#pragma once
// Local notifications: the real one posts through the GApplication (GNotification, which reaches
// the desktop's org.freedesktop.Notifications or org.gtk.Notifications service); clicking one
// activates the application's "open-support-report" action with the notification's reference.
// Linux has no permission prompt, so the real notifier always reports itself authorised.
//
// Threads: the real notifier is used on the thread that runs the application's main context, and
// the click handler runs there; the recorder is callable from any thread.

#include "platform/core/Mutex.h"
#include "platform/core/Required.h"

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
  // `application` registered by the caller; `onClick` is what a click on a posted notification
  // does (SetClickHandler replaces it).
  GioNotifier(GApplication* application, Required<ClickHandler> onClick);
  ~GioNotifier() override;
  NotifyAuthorization Authorization() override { return NotifyAuthorization::authorized; }
  bool RequestAuthorization(std::string*) override { return true; }
  bool Post(const Notification& notification, std::string* error) override;
  void SetClickHandler(ClickHandler handler) override { handler_ = std::move(handler); }

private:
  GApplication* application_;
  GSimpleAction* action_ = nullptr;
  ClickHandler handler_;
};

} // namespace Quorvane::Platform
