#pragma once
// Watches the signed-in user's bug reports for support replies: fetches them every 300 s and
// when the user acts on a report, keeps the page's list current ("supportReplies") and announces
// each new support reply once through the Notifier.
//
// Threads: every member is callable from any thread and may block on the portal (Poll,
// FetchMine). State is under mutex_, which is never held across a request, an Emit or a
// notification. The loop's delays run on the timer queue and its polls on the worker queue; once
// Stop has returned, a stopped loop posts nothing more to the timer queue.

#include "app/support/SupportServices.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "platform/notify/Notifier.h"
#include "platform/settings/Settings.h"

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Support {

struct MyReportsResult {
  nlohmann::json reports = nlohmann::json::array();
  int64_t unread = 0;
  std::optional<std::string> error;
  bool expired = false;
};

class SupportReplies {
public:
  struct Environment {
    // Optional: optionalNotifier (without it a reply is not announced; the loop still marks it
    // and the page still lists it).
    Platform::Required<SupportShell*> shell;
    Platform::Required<PortalApi*> api;
    Platform::Required<Platform::Settings*> settings; // the notified markers
    Platform::Notifier* optionalNotifier = nullptr;
    Platform::Required<Platform::SerialQueue*> worker; // the loop's polls
    Platform::Required<Platform::SerialQueue*> timers; // the loop's 300 s waits
    Platform::RequiredFn<void(uint8_t*, size_t)> random;
    Platform::RequiredFn<void(std::string_view)> log;
  };
  static constexpr size_t kMarkerLimit = 500;

  explicit SupportReplies(Environment env);
  ~SupportReplies();

  void Start(); // polls at once, then 300 s after each poll; nothing when running
  void Stop();  // ends the loop and forgets the signature
  bool Running() const;
  void Poll(const std::string& reason);
  MyReportsResult FetchMine(const std::string& token);
  void Update(const nlohmann::json& reports, int64_t unread, const std::string& userKey);

  static std::string Signature(const nlohmann::json& reports);
  static std::string MarkerKey(const std::string& userKey);

private:
  void NotifyNewReplies(const nlohmann::json& reports, const std::string& userKey);
  void Show(const std::string& replyId, const std::string& reference, const std::string& title);
  void LoopStep(uint64_t generation);
  bool Current(uint64_t generation) const; // the loop of this start still runs
  void Log(const std::string& line) const;

  Environment env_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
  // Guards the fields below; taken before a queue's own lock, never held across a request.
  mutable Platform::Mutex mutex_;
  uint64_t generation_ QV_GUARDED_BY(mutex_) = 0; // the running loop's number; 0 with no loop
  uint64_t nextGeneration_ QV_GUARDED_BY(mutex_) = 0;
  uint64_t starts_ QV_GUARDED_BY(mutex_) = 0; // every Start call, running loop or not
  uint64_t stops_ QV_GUARDED_BY(mutex_) = 0;  // every Stop call
  std::string signature_ QV_GUARDED_BY(mutex_);
  bool inFlight_ QV_GUARDED_BY(mutex_) = false;
  Platform::Mutex markersMutex_; // serialises read-modify-write of the stored markers; leaf lock
};

} // namespace Quorvane::Support
