/*
 * Polls the portal for the signed-in user's reports, tells the shell when the list changes and
 * notifies about new replies. Start posts a LoopStep to the worker queue; the step polls, then has
 * the timer queue post the next step back to the worker. A poll reads the session, fetches the
 * list and passes it to Update, which compares signatures before the replies are checked against
 * stored markers. Queued steps carry the generation of their loop, and 0 means stopped, so steps
 * of an ended loop do nothing.
 */
#include "app/support/SupportReplies.h"
#include "platform/core/JsonText.h"

#include <algorithm>
#include <set>

namespace Quorvane::Support {

using nlohmann::json;

namespace {
// A missing key or a value of another type reads as empty text, so odd portal data does not throw.
std::string Str(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}
// A number written as 2.0 is not an integer here and reads as 0, as text does.
int64_t Int(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
// The result may point into the report, so the report must outlive it.
const json& Replies(const json& report) {
  static const json empty = json::array();
  auto it = report.find("replies");
  return it != report.end() && it->is_array() ? *it : empty;
}
} // namespace

SupportReplies::SupportReplies(Environment env) : env_(std::move(env)) {}

SupportReplies::~SupportReplies() {
  Stop();
}

void SupportReplies::Log(const std::string& line) const {
  env_.log(line);
}

std::string SupportReplies::MarkerKey(const std::string& userKey) {
  return "quorvane.support.notified." + userKey;
}

void SupportReplies::Start() {
  uint64_t generation;
  {
    Platform::MutexLock lock(mutex_);
    // Counted even when a loop already runs: Poll compares this count to notice a start made while
    // it read the session.
    ++starts_;
    if (generation_ != 0)
      return;
    // Counting up first keeps 0 free for "stopped". After loop 1 is stopped, the next is loop 2,
    // so leftover steps of loop 1 fail the check in Current.
    generation = generation_ = ++nextGeneration_;
  }
  std::weak_ptr<int> alive = alive_;
  env_.worker->Post([this, alive, generation] {
    if (alive.lock())
      LoopStep(generation);
  });
}

// Does not wait for a poll under way. Clearing the signature makes the next list that holds
// reports count as changed, so the shell hears of it again.
void SupportReplies::Stop() {
  Platform::MutexLock lock(mutex_);
  ++stops_;
  generation_ = 0;
  signature_.clear();
}

bool SupportReplies::Running() const {
  Platform::MutexLock lock(mutex_);
  return generation_ != 0;
}

bool SupportReplies::Current(uint64_t generation) const {
  Platform::MutexLock lock(mutex_);
  return generation == generation_;
}

void SupportReplies::LoopStep(uint64_t generation) {
  if (!Current(generation))
    return;
  Poll("timer");
  std::weak_ptr<int> alive = alive_;
  Platform::SerialQueue* worker = env_.worker;
  // Scheduled under the lock: once Stop has returned, no step of a stopped loop reaches the timer
  // queue (the program ends that queue right after Stop at quit).
  Platform::MutexLock lock(mutex_);
  // Checked again because the poll can outlast a Stop, and ends the loop itself when there is no
  // session.
  if (generation != generation_)
    return;
  // The wait begins after the poll, so a slow fetch moves the next one back. The timer queue only
  // hands the step over; polling stays on the worker.
  env_.timers->PostAfter(std::chrono::seconds(300), [this, alive, generation, worker] {
    // Once stopped, the worker may already be gone (its owner joins it before this queue).
    if (!alive.lock() || !Current(generation))
      return;
    worker->Post([this, alive, generation] {
      if (alive.lock())
        LoopStep(generation);
    });
  });
}

void SupportReplies::Poll(const std::string& reason) {
  uint64_t starts, stops;
  {
    Platform::MutexLock lock(mutex_);
    starts = starts_;
    stops = stops_;
  }
  std::optional<SupportSession> session = env_.shell->CurrentSession();
  if (!session) {
    // A start made while the session was being read (someone signed in meanwhile) found the loop
    // running and did nothing: the loop begins again for them instead of ending here, unless a
    // stop (sign-out, quit) came after it.
    bool restart;
    {
      Platform::MutexLock lock(mutex_);
      restart = starts_ != starts && stops_ == stops;
      // Must be 0 before the restart below, since Start returns early while a generation is set.
      // Start also takes this mutex, so it is called after the block ends.
      generation_ = 0;
      signature_.clear();
    }
    if (restart)
      Start();
    return;
  }
  {
    Platform::MutexLock lock(mutex_);
    // A second caller gives up rather than waits. The flag, not the lock, covers the fetch, so
    // Stop is not held up by the network.
    if (inFlight_)
      return;
    inFlight_ = true;
  }
  MyReportsResult result = FetchMine(session->accessToken);
  if (result.expired)
    (void)ExpiredSignInReply(*env_.shell);
  else if (result.error)
    Log("[Support] reply poll (" + reason + ") failed: " + *result.error);
  else
    Update(result.reports, result.unread, session->userKey);
  Platform::MutexLock lock(mutex_);
  inFlight_ = false;
}

MyReportsResult SupportReplies::FetchMine(const std::string& token) {
  MyReportsResult out;
  ApiResult r =
      env_.api->Request("GET", "/api/bugs/mine", token, NewTraceId(env_.random), std::nullopt, 20);
  if (!r.reached) {
    out.error = kUnreachableText;
    return out;
  }
  if (r.status == 401) {
    out.expired = true;
    return out;
  }
  json body = Platform::ParseJson(r.body);
  if (r.status >= 200 && r.status <= 299) {
    if (body.is_object()) {
      auto reports = body.find("reports");
      // The list is taken whole or not at all: with [{}, 5] the 5 leaves the reports unset, so
      // later code can treat each entry as an object. The unread count is still read.
      if (reports != body.end() && reports->is_array() &&
          std::all_of(reports->begin(), reports->end(),
                      [](const json& e) { return e.is_object(); }))
        out.reports = *reports;
      out.unread = Int(body, "unread");
    }
    return out;
  }
  std::string error = body.is_object() ? Str(body, "error") : "";
  if (body.is_object() && body.contains("error") && body["error"].is_string())
    out.error = error;
  else
    out.error = "Your reports could not be loaded (HTTP " + std::to_string(r.status) + ").";
  return out;
}

// Two reports might give "A|open|2|x;B|closed|0|", where B has no replies and so no last id.
// Fields left out, such as the title, do not count as a change.
std::string SupportReplies::Signature(const json& reports) {
  std::string signature;
  for (size_t i = 0; i < reports.size(); ++i) {
    const json& r = reports[i];
    const json& replies = Replies(r);
    std::string lastId =
        replies.empty() || !replies.back().is_object() ? "" : Str(replies.back(), "id");
    if (i)
      signature += ";";
    signature += Str(r, "reference") + "|" + Str(r, "status") + "|" +
                 std::to_string(Int(r, "unread")) + "|" + lastId;
  }
  return signature;
}

void SupportReplies::Update(const json& reports, int64_t unread, const std::string& userKey) {
  std::string signature = Signature(reports);
  bool changed;
  {
    Platform::MutexLock lock(mutex_);
    changed = signature != signature_;
    if (changed)
      signature_ = signature;
  }
  if (changed) {
    json entries = json::array();
    for (const json& r : reports)
      entries.push_back({{"reference", Str(r, "reference")},
                         {"title", Str(r, "title")},
                         {"unread", Int(r, "unread")}});
    env_.shell->Emit("supportReplies", {{"unread", unread}, {"reports", entries}});
  }
  // Runs for an unchanged signature too, as that covers only the last reply of each report.
  NotifyNewReplies(reports, userKey);
}

// New ids are stored before anything is shown, so a reply whose notification is refused or fails
// is not announced again at the next poll. Showing waits until the lock is released.
void SupportReplies::NotifyNewReplies(const json& reports, const std::string& userKey) {
  struct Pending {
    std::string id, reference, title;
  };
  std::vector<Pending> announce;
  {
    Platform::MutexLock lock(markersMutex_);
    std::vector<std::string> markers;
    if (auto stored = env_.settings->Get(MarkerKey(userKey)); stored && stored->is_array())
      for (const json& id : *stored)
        if (id.is_string())
          markers.push_back(id.get<std::string>());
    std::set<std::string> known(markers.begin(), markers.end());
    size_t before = known.size();
    for (const json& report : reports) {
      std::string reference = Str(report, "reference");
      auto title = report.find("title");
      std::string shown =
          title != report.end() && title->is_string() ? title->get<std::string>() : reference;
      for (const json& reply : Replies(report)) {
        if (!reply.is_object() || Str(reply, "from") != "quorvane")
          continue;
        std::string id = Str(reply, "id");
        if (id.empty() || known.count(id))
          continue;
        // Replies already read are marked too, but only those with unread set to true are
        // announced.
        markers.push_back(id);
        auto unreadFlag = reply.find("unread");
        if (unreadFlag != reply.end() && unreadFlag->is_boolean() && unreadFlag->get<bool>())
          announce.push_back({id, reference, shown});
      }
    }
    if (markers.size() != before) {
      // New ids go at the end, so the oldest are dropped: two over the limit removes the first
      // two.
      if (markers.size() > kMarkerLimit)
        markers.erase(markers.begin(), markers.end() - static_cast<std::ptrdiff_t>(kMarkerLimit));
      env_.settings->Set(MarkerKey(userKey), markers);
    }
  }
  for (const Pending& p : announce) {
    Log("[Support] new reply " + p.id + " on " + p.reference);
    Show(p.id, p.reference, p.title);
  }
}

void SupportReplies::Show(const std::string& replyId, const std::string& reference,
                          const std::string& title) {
  if (!env_.optionalNotifier)
    return;
  switch (env_.optionalNotifier->Authorization()) {
  case Platform::NotifyAuthorization::denied:
    Log("[Support] notifications are off — reply on " + reference + " not shown");
    return;
  case Platform::NotifyAuthorization::notDetermined: {
    std::string error;
    // Permission is asked for when there is a reply to show, and a grant goes on to post that same
    // reply.
    bool granted = env_.optionalNotifier->RequestAuthorization(&error);
    if (!error.empty())
      Log("[Support] notification permission failed: " + error);
    if (!granted) {
      Log("[Support] notifications refused — reply on " + reference + " not shown");
      return;
    }
    break;
  }
  case Platform::NotifyAuthorization::authorized:
    break;
  }
  Platform::Notification n;
  n.id = "support-reply-" + replyId;
  n.title = "Reply on your report";
  n.body = title;
  // Replies on one report share a thread, while the id above differs for each reply.
  n.threadId = reference;
  n.reference = reference;
  std::string error;
  if (!env_.optionalNotifier->Post(n, &error))
    Log("[Support] notification for " + reference + " not shown: " + error);
}

} // namespace Quorvane::Support
