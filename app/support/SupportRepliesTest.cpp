/*
 * Drives SupportReplies through fakes, without a real thread, clock or network: a poll runs when a
 * test calls Poll or drains the manual worker queue, and time moves only when the test advances
 * it. Requests land in the fake portal, which answers from its route table, and results are read
 * back from the shell's events, the notifier's posts, the log lines and the stored markers. Where
 * a race matters, the competing call is made inside a fake's callback, so the interleaving is the
 * same on every run. Fixtures are not shared, because markers and the signature carry over between
 * polls.
 */
#include "app/support/SupportReplies.h"

#include "app/support/SupportTestFakes.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/notify/testing/RecordingNotifier.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>

namespace Quorvane::Support {
namespace SupportRepliesTestLocal {
namespace {

using nlohmann::json;
using Platform::NotifyAuthorization;
using Testing::Answer;
using Testing::FakePortal;
using Testing::FakeShell;

void Zero(uint8_t* out, size_t size) {
  std::fill(out, out + size, 0);
}

// The title is derived from the reference ("A" gives "About A"); the event and notification checks
// rely on that.
json Report(const std::string& ref, json replies, const char* status = "open", int unread = 0) {
  return {{"reference", ref},
          {"title", "About " + ref},
          {"status", status},
          {"unread", unread},
          {"replies", replies}};
}
// The default sender is the one whose replies get announced; tests pass "user" for the reporter's
// own.
json Reply(const std::string& id, bool unread, const char* from = "quorvane") {
  return {{"id", id}, {"from", from}, {"unread", unread}};
}

// The fakes and lines are declared before replies, so replies is destroyed first, while the
// pointers and the log callback in its Environment still refer to live objects.
struct Fixture {
  FakeShell shell;
  FakePortal portal;
  Platform::MemorySettings settings;
  Platform::RecordingNotifier notifier;
  Platform::ManualSerialQueue worker, timers;
  std::vector<std::string> lines;
  std::unique_ptr<SupportReplies> replies;
  std::chrono::steady_clock::time_point t{};

  Fixture() {
    replies = std::make_unique<SupportReplies>(
        SupportReplies::Environment{&shell, &portal, &settings, &notifier, &worker, &timers, Zero,
                                    [this](std::string_view l) { lines.emplace_back(l); }});
    // Gives each test a route from the start; without one the fake portal answers as if it could
    // not be reached.
    Serve(json::array());
  }
  void Serve(json reports, int unread = 0) {
    portal.Route("GET /api/bugs/mine",
                 Answer(200, json{{"reports", reports}, {"unread", unread}}.dump()));
  }
  size_t Fetches() const { return portal.calls.size(); }
  size_t Events() const {
    size_t n = 0;
    for (const auto& e : shell.events)
      n += e.first == "supportReplies";
    return n;
  }
  void Elapse(int seconds) {
    t += std::chrono::seconds(seconds);
    // Timers go first: a wait that has come due posts its poll to the worker, which then runs in
    // the same step. The other way round the poll would stay pending until the next call.
    timers.RunDue(t);
    worker.RunPending();
  }
  std::vector<std::string> Markers() {
    // "user-1" is the userKey of the fake shell's default session; no stored value reads as an
    // empty list.
    auto v = settings.Get(SupportReplies::MarkerKey("user-1"));
    return v ? v->get<std::vector<std::string>>() : std::vector<std::string>{};
  }
};

TEST(SupportRepliesTest, LoopPollsAtOnceThenEvery300Seconds) {
  Fixture f;
  f.Serve(json::array({Report("A", json::array())}));
  f.replies->Start();
  // A second Start on a running loop must not queue a second poll, hence the single fetch below.
  f.replies->Start();
  f.worker.RunPending();
  EXPECT_EQ(f.Fetches(), 1u);
  // 299 s and then 1 s more pin the wait at exactly 300 s from the first poll.
  f.Elapse(299);
  EXPECT_EQ(f.Fetches(), 1u);
  f.Elapse(1);
  EXPECT_EQ(f.Fetches(), 2u);
  EXPECT_EQ(f.portal.calls[0].timeout, 20);
  EXPECT_EQ(f.portal.calls[0].token, "tok-1");

  f.replies->Stop();
  f.Elapse(300);
  EXPECT_EQ(f.Fetches(), 2u) << "a stopped loop polls no more";
  f.replies->Start();
  f.worker.RunPending();
  EXPECT_EQ(f.Fetches(), 3u);
  // Three fetches but two events: the second poll saw an unchanged list, while the third came
  // after Stop had forgotten the signature.
  EXPECT_EQ(f.Events(), 2u) << "the first poll after a new start pushes the event again";
}

// The program destroys the loop's timer queue right after Stop at quit: a poll still running
// then must not schedule the next one there.
TEST(SupportRepliesTest, AStopDuringAPollSchedulesNoNextPoll) {
  Fixture f;
  // Stop runs inside the request, while the poll is on the worker, so the poll returns to find its
  // loop already ended.
  f.portal.routes["GET /api/bugs/mine"] = [&](const Testing::PortalCall&) {
    f.replies->Stop();
    return Answer(200, R"({"reports":[]})");
  };
  f.replies->Start();
  f.worker.RunPending();
  EXPECT_EQ(f.Fetches(), 1u);
  EXPECT_EQ(f.timers.DelayedCount(), 0u);
  EXPECT_FALSE(f.replies->Running());
}

// A sign-in while the loop's poll reads the session (and finds none yet) starts nothing, the
// loop running; the poll must not then end the loop of the user who just signed in.
TEST(SupportRepliesTest, ASignInWhileAPollFindsNoSessionKeepsTheLoop) {
  Fixture f;
  f.shell.session.reset();
  f.shell.onCurrentSession = [&] {
    // This read finds nobody; the sign-in is stored for the next one and starts the loop.
    f.shell.onCurrentSession = [&] {
      f.shell.session = SupportSession{"tok-1", "user@example.test", "user-1"};
    };
    f.replies->Start(); // the sign-in's start, from another thread in the program
  };
  f.replies->Start();
  f.worker.RunPending();
  EXPECT_TRUE(f.replies->Running());
  // The read that found nobody sent no request, so the one fetch belongs to the follow-up poll,
  // which ran within the same RunPending without a 300 s wait.
  EXPECT_EQ(f.Fetches(), 1u) << "the signed-in user's first poll runs at once";
  f.Elapse(300);
  EXPECT_EQ(f.Fetches(), 2u);

  // A sign-in and then a stop (sign-out, quit) during the read: the stop holds.
  f.shell.session.reset();
  f.shell.onCurrentSession = [&] {
    f.shell.onCurrentSession = nullptr;
    f.replies->Start();
    f.replies->Stop();
  };
  // Called directly, the poll runs on this thread, so the nested Start and Stop are both over
  // before Running is checked.
  f.replies->Poll("panel opened");
  EXPECT_FALSE(f.replies->Running());
  EXPECT_EQ(f.worker.PendingCount(), 0u);
  f.replies->Start();
  // Start only queues its poll, so a session stored before RunPending is still in time for it.
  f.shell.session = SupportSession{"tok-1", "user@example.test", "user-1"};
  f.worker.RunPending();
  EXPECT_EQ(f.Fetches(), 3u);

  // Without a sign-in meanwhile, a poll that finds nobody still ends the loop.
  f.shell.onCurrentSession = nullptr;
  f.shell.session.reset();
  f.Elapse(300);
  EXPECT_FALSE(f.replies->Running());
}

// The program stops the loop and then joins the worker before the timer queue: a wait that ends
// in between must not post to the worker any more.
TEST(SupportRepliesTest, AStoppedLoopsTimerPostsNothing) {
  Fixture f;
  f.replies->Start();
  f.worker.RunPending();
  ASSERT_EQ(f.timers.DelayedCount(), 1u);
  f.replies->Stop();
  f.t += std::chrono::seconds(300);
  // Elapse is avoided here because it also drains the worker, which would hide a poll posted by
  // the timer.
  f.timers.RunDue(f.t);
  EXPECT_EQ(f.worker.PendingCount(), 0u);
}

TEST(SupportRepliesTest, ATriggerDuringAFetchIsDropped) {
  Fixture f;
  int nested = 0;
  f.portal.routes["GET /api/bugs/mine"] = [&](const Testing::PortalCall&) {
    // Only the first request triggers the nested Poll; otherwise a trigger that was not dropped
    // would recurse without end.
    if (nested++ == 0)
      f.replies->Poll("panel opened");
    return Answer(200, R"({"reports":[]})");
  };
  f.replies->Poll("timer");
  EXPECT_EQ(f.Fetches(), 1u);
  // Checks that the in-flight mark was cleared when the first fetch ended.
  f.replies->Poll("timer");
  EXPECT_EQ(f.Fetches(), 2u) << "not stuck in flight";
}

TEST(SupportRepliesTest, SignatureAndEvent) {
  Fixture f;
  json reports = json::array({Report("A", json::array({Reply("1", false)}), "open", 1)});
  f.Serve(reports, 1);
  f.replies->Poll("timer");
  ASSERT_EQ(f.Events(), 1u);
  // The event carries just reference, title and unread for a report; status and replies stay out
  // of it.
  EXPECT_EQ(f.shell.events.back().second,
            json({{"unread", 1},
                  {"reports", {{{"reference", "A"}, {"title", "About A"}, {"unread", 1}}}}}));
  f.replies->Poll("timer");
  EXPECT_EQ(f.Events(), 1u) << "same list, no event";
  // Status and unread count stay the same, so only the last reply id, going from 1 to 2, can
  // change the signature. The reporter's own reply counts here too.
  reports[0]["replies"].push_back(Reply("2", false, "user"));
  f.Serve(reports, 1);
  f.replies->Poll("timer");
  EXPECT_EQ(f.Events(), 2u) << "a new last reply id is a new signature";
  // The parts are reference, status, unread count and last reply id, with ";" between reports.
  // Absent or wrongly typed fields turn into empty text or 0, so a malformed report still yields
  // "||0|".
  EXPECT_EQ(SupportReplies::Signature(reports), "A|open|1|2");
  EXPECT_EQ(SupportReplies::Signature(json::array({json::object(), {{"unread", "x"}}})),
            "||0|;||0|");
}

TEST(SupportRepliesTest, NotificationsOncePerSupportReply) {
  Fixture f;
  // Only r1 is both unread and from support, so it alone is announced. r2 is already read and is
  // just recorded; r3 is the user's own, r4 has no sender and the last has an empty id, so none of
  // these is recorded.
  f.Serve(json::array({Report("A", json::array({Reply("r1", true),
                                                Reply("r2", false),
                                                Reply("r3", true, "user"),
                                                {{"id", "r4"}, {"unread", true}},
                                                Reply("", true)}))}));
  f.replies->Poll("timer");
  EXPECT_EQ(f.Markers(), (std::vector<std::string>{"r1", "r2"}));
  auto posted = f.notifier.Posted();
  ASSERT_EQ(posted.size(), 1u);
  EXPECT_EQ(posted[0], (Platform::Notification{"support-reply-r1", "Reply on your report",
                                               "About A", "A", "A"}));
  EXPECT_EQ(f.lines, std::vector<std::string>{"[Support] new reply r1 on A"});

  // r2 marked unread later: recorded already, never announced.
  f.Serve(json::array({Report("A", json::array({Reply("r1", true), Reply("r2", true)}))}));
  f.replies->Poll("timer");
  EXPECT_EQ(f.notifier.Posted().size(), 1u);

  // A report without a title string is announced by its reference.
  f.Serve(json::array({{{"reference", "B"}, {"replies", {Reply("r5", true)}}}}));
  f.replies->Poll("timer");
  EXPECT_EQ(f.notifier.Posted().back().body, "B");
}

TEST(SupportRepliesTest, MarkersKeepTheLast500) {
  Fixture f;
  std::vector<std::string> old;
  for (int i = 0; i < 500; ++i)
    old.push_back("old-" + std::to_string(i));
  // Fills the list to kMarkerLimit. Recording "new", although it is already read, makes 501
  // entries, so the oldest, old-0, drops out and old-1 comes first.
  f.settings.Set(SupportReplies::MarkerKey("user-1"), old);
  f.Serve(json::array({Report("A", json::array({Reply("new", false)}))}));
  f.replies->Poll("timer");
  std::vector<std::string> markers = f.Markers();
  ASSERT_EQ(markers.size(), 500u);
  EXPECT_EQ(markers.front(), "old-1");
  EXPECT_EQ(markers.back(), "new");
}

TEST(SupportRepliesTest, PermissionAndPostFailures) {
  // authorization is the state the notifier starts in; grant and requestError are its answer to a
  // permission request. The denied row sets grant to true yet expects no post, so an earlier
  // denial has to win over it.
  struct Case {
    NotifyAuthorization authorization;
    bool grant;
    std::string requestError, postError;
    std::vector<std::string> lines;
    size_t posted;
  } cases[] = {
      {NotifyAuthorization::denied,
       true,
       "",
       "",
       {"[Support] new reply r1 on A", "[Support] notifications are off — reply on A not shown"},
       0},
      {NotifyAuthorization::notDetermined,
       false,
       "no prompt",
       "",
       {"[Support] new reply r1 on A", "[Support] notification permission failed: no prompt",
        "[Support] notifications refused — reply on A not shown"},
       0},
      {NotifyAuthorization::notDetermined, true, "", "", {"[Support] new reply r1 on A"}, 1},
      {NotifyAuthorization::authorized,
       true,
       "",
       "service gone",
       {"[Support] new reply r1 on A", "[Support] notification for A not shown: service gone"},
       0},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.notifier.SetAuthorization(c.authorization);
    f.notifier.SetRequestAnswer(c.grant, c.requestError);
    f.notifier.SetPostError(c.postError);
    f.Serve(json::array({Report("A", json::array({Reply("r1", true)}))}));
    f.replies->Poll("timer");
    // The repeated poll of the same list must add neither a log line nor a post, even where the
    // first attempt failed.
    f.replies->Poll("timer");
    EXPECT_EQ(f.lines, c.lines);
    EXPECT_EQ(f.notifier.Posted().size(), c.posted);
    EXPECT_EQ(f.Markers(), std::vector<std::string>{"r1"}) << "recorded, so never tried again";
  }
}

TEST(SupportRepliesTest, FailuresSignOutAndStop) {
  Fixture f;
  f.replies->Start();
  // The route can still be swapped after Start, as the queued poll runs only at RunPending. The
  // loop's first poll already gives "timer" as its reason.
  f.portal.Route("GET /api/bugs/mine", Answer(500, R"({"error":"maintenance"})"));
  f.worker.RunPending();
  EXPECT_EQ(f.lines, std::vector<std::string>{"[Support] reply poll (timer) failed: maintenance"});
  // A default ApiResult has reached false, which selects the unreachable text instead of a portal
  // error.
  f.portal.Route("GET /api/bugs/mine", ApiResult{});
  f.replies->Poll("seen A");
  EXPECT_EQ(f.lines.back(),
            std::string("[Support] reply poll (seen A) failed: ") + kUnreachableText);

  f.portal.Route("GET /api/bugs/mine", Answer(401));
  // The failed first poll still scheduled its successor, which now meets the 401. That poll signs
  // out but leaves the loop running; the one after it finds no session and ends the loop.
  f.Elapse(300);
  EXPECT_FALSE(f.shell.session) << "401 signs out";
  EXPECT_EQ(f.shell.events.back().first, "authState");
  EXPECT_TRUE(f.replies->Running());
  size_t fetches = f.Fetches();
  f.Elapse(300);
  EXPECT_EQ(f.Fetches(), fetches) << "the next poll finds no session";
  EXPECT_FALSE(f.replies->Running());
}

TEST(SupportRepliesTest, ClickOpensTheReport) {
  Fixture f;
  // The handler is the test's own and SupportReplies takes no part: it passes "BUG-7" to the shell
  // and drops the empty reference.
  f.notifier.SetClickHandler([&](const std::string& ref) {
    if (!ref.empty())
      f.shell.OpenSupportReport(ref);
  });
  f.notifier.Click("BUG-7");
  f.notifier.Click("");
  EXPECT_EQ(f.shell.opened, std::vector<std::string>{"BUG-7"});
}

} // namespace
} // namespace SupportRepliesTestLocal
} // namespace Quorvane::Support
