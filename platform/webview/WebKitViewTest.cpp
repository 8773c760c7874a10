// Page messages answered inside WebKit's signal and after it, in real WebKitGTK under Xvfb. WebKit
// makes a JavaScript context for each message's value and lets it go once the message has been
// handed over; a reply answered later (on the main thread, on another thread, or dropped there)
// must neither keep that context alive nor make a JavaScript value of its own, and must still
// reach the page that asked, with the same meaning as an answer given at once.
#include "platform/webview/WebView.h"

#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

using namespace Quorvane::Platform;
using Json = nlohmann::json;

namespace {

// How long a wait on a condition may last before it counts as a failure. It bounds waits only:
// a passing test never sleeps it out, and on a machine loaded with the rest of the suite the
// page's process can take many times its quiet pace.
constexpr std::chrono::seconds kPatience{120};

// Runs the main loop until `done` holds or `limit` has passed; whether it held.
bool Spin(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// The page's script, run to its result (JSON) or the error it threw, if that came within `limit`.
// A result that comes after the wait gave up lands in state the callback shares, not in this call's
// finished frame: the view lives on and the main loop goes on being run by later waits.
std::optional<Json> ScriptWithin(WebKitView& view, const std::string& body,
                                 std::chrono::seconds limit) {
  struct Outcome {
    bool finished = false;
    Json out;
  };
  auto outcome = std::make_shared<Outcome>();
  view.CallAsync(
      body, [outcome](std::optional<std::string> json, std::optional<std::string> error) {
        outcome->out = error ? Json{{"threw", *error}} : Json::parse(json.value_or("null"));
        outcome->finished = true;
      });
  if (!Spin([&] { return outcome->finished; }, limit))
    return std::nullopt;
  return outcome->out;
}

// The same, where no answer within kPatience is a failure.
Json RunScript(WebKitView& view, const std::string& body) {
  auto out = ScriptWithin(view, body, kPatience);
  EXPECT_TRUE(out) << body;
  return out.value_or(Json());
}

// A view in a shown window on a loaded page, whose messages go to `onMessage`.
struct ShownView {
  explicit ShownView(
      MainExecutor& main,
      std::function<void(std::optional<std::string>, std::unique_ptr<ScriptReply>)> onMessage) {
    WebView::Config config;
    config.messageHandlerName = "t";
    config.delegate.onMessage = std::move(onMessage);
    config.delegate.onLoadFinished = [this] { loads++; };
    view = std::make_unique<WebKitView>(main, std::move(config));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view->Widget());
    gtk_widget_show_all(window);
    Load();
  }
  ~ShownView() {
    view.reset();
    gtk_widget_destroy(window);
  }
  // (Re)loads the page and waits until it has loaded.
  void Load() {
    int before = loads;
    view->LoadUri("data:text/html,<html><body>replies</body></html>");
    EXPECT_TRUE(Spin([&] { return loads > before; }, kPatience));
  }
  std::unique_ptr<WebKitView> view;
  GtkWidget* window = nullptr;
  int loads = 0;
};

// Posts one message per entry of `ids` (a JS array) whose outcome lands in window.results[id].
std::string PostAll(const std::string& ids) {
  return "window.results = window.results || {}; for (const i of " + ids + R"JS()
      window.webkit.messageHandlers.t.postMessage({i}).then(
          v => results[i] = {value: v}, e => results[i] = {error: e.message});
    return true;)JS";
}

// Waits until window.results holds `count` outcomes; returns them.
Json ResultsOnce(WebKitView& view, size_t count) {
  Json results;
  EXPECT_TRUE(Spin(
      [&] {
        results = RunScript(view, "return window.results || {};");
        return results.is_object() && results.size() >= count;
      },
      kPatience));
  return results;
}

// Parks every reply by the message's "i".
struct Parking {
  std::map<std::string, std::unique_ptr<ScriptReply>> replies;
  std::function<void(std::optional<std::string>, std::unique_ptr<ScriptReply>)> Handler() {
    return [this](std::optional<std::string> body, std::unique_ptr<ScriptReply> reply) {
      replies[Json::parse(body.value_or("null"))["i"].dump()] = std::move(reply);
    };
  }
  std::unique_ptr<ScriptReply> Take(const Json& id) {
    auto reply = std::move(replies[id.dump()]);
    replies.erase(id.dump());
    return reply;
  }
};

// A shown view whose handler parks every reply; tests post and answer when they choose.
struct ParkedPage {
  GlibMainExecutor main;
  Parking parking;
  ShownView shown{main, parking.Handler()};
  // Posts one message per id (a JS array) and waits until `parked` replies are held.
  void PostAndPark(const std::string& ids, size_t parked) {
    RunScript(*shown.view, PostAll(ids));
    ASSERT_TRUE(Spin([&] { return parking.replies.size() == parked; }, kPatience));
  }
};

// Watches the context WebKit made for the value of the first page message it hands the view,
// until it is gone. An emission hook sees the message before the view's handler does.
struct ContextWatch {
  GWeakRef context;
  bool captured = false;
  gulong hook = 0;
  guint signal = 0;
  ContextWatch() {
    g_weak_ref_init(&context, nullptr);
    signal =
        g_signal_lookup("script-message-with-reply-received", WEBKIT_TYPE_USER_CONTENT_MANAGER);
    hook = g_signal_add_emission_hook(
        signal, 0,
        [](GSignalInvocationHint*, guint count, const GValue* values, gpointer data) -> gboolean {
          auto* watch = static_cast<ContextWatch*>(data);
          if (watch->captured || count < 2)
            return TRUE;
          auto* value = JSC_VALUE(g_value_get_object(&values[1]));
          g_weak_ref_set(&watch->context, jsc_value_get_context(value));
          watch->captured = true;
          return TRUE;
        },
        this, nullptr);
  }
  ~ContextWatch() {
    g_signal_remove_emission_hook(signal, hook);
    g_weak_ref_clear(&context);
  }
  bool Released() {
    auto* held = g_weak_ref_get(&context);
    if (held)
      g_object_unref(held);
    return !held;
  }
};

TEST(WebKitViewReplies, RepliesAnsweredLaterNeitherHoldTheirMessagesContextNorLoseTheAnswer) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  GlibMainExecutor main;
  std::vector<std::unique_ptr<ScriptReply>> parked;
  bool loaded = false;
  WebView::Config config;
  config.messageHandlerName = "t";
  config.delegate.onMessage = [&](std::optional<std::string> body,
                                  std::unique_ptr<ScriptReply> reply) {
    Json message = Json::parse(body.value_or("null"));
    if (message.value("method", "") == "park")
      parked.push_back(std::move(reply));
    else
      reply->Result(R"({"pong":true})"); // inside WebKit's signal, as quick replies are
  };
  config.delegate.onLoadFinished = [&] { loaded = true; };
  WebKitView view(main, std::move(config));
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_container_add(GTK_CONTAINER(window), view.Widget());
  gtk_widget_show_all(window);
  view.LoadUri("data:text/html,<html><body>replies</body></html>");
  ASSERT_TRUE(Spin([&] { return loaded; }, kPatience));

  ContextWatch watch;
  RunScript(view, R"JS(
    window.results = [];
    for (const i of [0, 1, 2])
      window.webkit.messageHandlers.t.postMessage({method: 'park', i}).then(
          v => results.push({i, value: v}), e => results.push({i, error: e.message}));
    return true;)JS");
  ASSERT_TRUE(Spin([&] { return parked.size() == 3; }, kPatience));
  ASSERT_TRUE(watch.captured);

  // WebKit lets the message's context go once it has handed the message over: a parked reply
  // must not keep it, or answering it later would tear it down inside the reply.
  EXPECT_TRUE(Spin([&] { return watch.Released(); }, kPatience))
      << "a parked reply kept its message's JavaScript context alive";

  // More messages come and go, answered at once; then the parked ones are answered: on the
  // main thread, on another thread, and dropped on another thread.
  EXPECT_EQ(RunScript(view, "return await window.webkit.messageHandlers.t.postMessage({});"),
            (Json{{"pong", true}}));
  parked[0]->Result(R"({"late":0,"list":[1,{"a":"b"}]})");
  std::thread([reply = std::move(parked[1])] { reply->Result(R"({"late":1})"); }).join();
  std::thread([reply = std::move(parked[2])]() mutable { reply.reset(); }).join();
  Json results;
  ASSERT_TRUE(Spin(
      [&] {
        results = RunScript(view, "return window.results;");
        return results.is_array() && results.size() == 3;
      },
      kPatience));
  std::map<int, Json> byIndex;
  for (const auto& r : results)
    byIndex[r["i"].get<int>()] = r;
  EXPECT_EQ(byIndex[0]["value"], Json::parse(R"({"late":0,"list":[1,{"a":"b"}]})"));
  EXPECT_EQ(byIndex[1]["value"], Json::parse(R"({"late":1})"));
  EXPECT_EQ(byIndex[2]["error"], ScriptReply::kDroppedError);
  gtk_widget_destroy(window);
}

// The page's messages and the results of scripts reach the view through the same main loop as the
// program's own work: a backlog of that work (on a starved machine, every answer a page waits for
// falling due at once) must not hold them off until it has all run. Here work of the program's
// own is due again as soon as it has run, for as long as the page's call is under way.
TEST(WebKitViewReplies, APageCallSettlesWhileTheMainThreadsOwnWorkNeverLetsUp) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  GlibMainExecutor main;
  ShownView shown(main, [](std::optional<std::string>, std::unique_ptr<ScriptReply> reply) {
    reply->Result(R"({"pong":true})");
  });
  int runs = 0;
  TimerHandle next;
  std::function<void()> work = [&] {
    ++runs;
    const gint64 until = g_get_monotonic_time() + 2000; // two milliseconds of work
    while (g_get_monotonic_time() < until) {
    }
    next = main.PostAfter(std::chrono::milliseconds(0), work);
  };
  next = main.PostAfter(std::chrono::milliseconds(0), work);
  for (int call = 0; call < 3 && !HasFailure(); ++call)
    EXPECT_EQ(
        RunScript(*shown.view, "return await window.webkit.messageHandlers.t.postMessage({});"),
        (Json{{"pong", true}}))
        << "call " << call;
  next.Cancel();
  EXPECT_GT(runs, 0);
}

// A backlog of the program's own work, all of it due at once (timers fallen due and workers'
// answers queued: a starved machine's picture), takes turns with the page's messages and replies:
// the page's call settles while most of the backlog is still waiting. Run as one block ahead of
// them, the whole backlog (seconds here, minutes on a starved machine) went first.
TEST(WebKitViewReplies, APageCallSettlesAheadOfABacklogOfTheMainThreadsOwnWork) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  GlibMainExecutor main;
  ShownView shown(main, [](std::optional<std::string>, std::unique_ptr<ScriptReply> reply) {
    reply->Result(R"({"pong":true})");
  });
  constexpr int kBacklog = 2000; // two milliseconds of work each
  int ran = 0;
  const auto work = [&] {
    ++ran;
    const gint64 until = g_get_monotonic_time() + 2000;
    while (g_get_monotonic_time() < until) {
    }
  };
  std::vector<TimerHandle> due;
  for (int i = 0; i < kBacklog / 2; ++i)
    due.push_back(main.PostAfter(std::chrono::milliseconds(0), work));
  std::thread([&] {
    for (int i = 0; i < kBacklog / 2; ++i)
      main.Post(work);
  }).join();
  EXPECT_EQ(RunScript(*shown.view, "return await window.webkit.messageHandlers.t.postMessage({});"),
            (Json{{"pong", true}}));
  EXPECT_LT(ran, kBacklog / 2) << "the page's call waited on the program's backlog";
  ASSERT_TRUE(Spin([&] { return ran == kBacklog; }, kPatience));
}

// The page keeps posting while earlier answers come back from a few milliseconds to three seconds
// later (on either side of WebKit letting its message contexts go), on the main thread and on
// others, as errors and as drops, each value big and with keys of its own so the engine keeps
// making new shapes, while events stream into the page and the page makes garbage. Answers made
// as JavaScript values outside WebKit's signal took the engine down here on two loaded cores in
// about half the runs; every call must settle with its own outcome.
TEST(WebKitViewReplies, LateAnswersAmidStreamingMessagesAndEventsEachSettleTheirOwnCall) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  GlibMainExecutor main;
  constexpr int kMessages = 600;
  enum class How { mainThread, otherThread, error, dropped };
  // Mostly values: it is making them that failed.
  auto howOf = [](int i) {
    static constexpr How kWays[] = {How::mainThread,  How::otherThread, How::mainThread,
                                    How::otherThread, How::mainThread,  How::otherThread,
                                    How::error,       How::dropped};
    return kWays[i % 8];
  };
  auto keysOf = [](int i) { return 100 + (i % 5) * 200; };
  auto answerOf = [&](int i) {
    Json answer = {{"i", i}};
    for (int k = 1; k < keysOf(i); ++k)
      answer["w" + std::to_string(i % 97) + "_" + std::to_string(k)] = {
          {"n", k}, {"s", std::string(k % 50, 'y')}};
    return answer.dump();
  };
  // Joined on every way out of the test, a failed assertion's too: a joinable thread's
  // destruction would end the process and hide the failure. Declared first, so it is joined
  // after the timers that start threads are gone.
  struct Joined : std::vector<std::thread> {
    ~Joined() {
      for (auto& thread : *this)
        thread.join();
    }
  } threads;
  std::vector<TimerHandle> timers;
  int received = 0;
  ShownView shown(main, [&](std::optional<std::string> body, std::unique_ptr<ScriptReply> reply) {
    const int i = Json::parse(body.value_or("null")).value("i", -1);
    received++;
    std::shared_ptr<ScriptReply> held(std::move(reply));
    timers.push_back(main.PostAfter(std::chrono::milliseconds((i * 7919) % 3000), [&, i, held] {
      switch (howOf(i)) {
      case How::mainThread:
        return held->Result(answerOf(i));
      case How::otherThread:
        threads.emplace_back([held, text = answerOf(i)] { held->Result(text); });
        return;
      case How::error:
        return held->Error("failed " + std::to_string(i));
      case How::dropped:
        threads.emplace_back([held]() mutable { held.reset(); });
        return;
      }
    }));
  });
  // Each outcome is checked on the page (the value's own number and key count), so only a
  // verdict per call crosses back. The page keeps fewer calls waiting than the view lets wait
  // (which fails the calls past it at once): on a starved machine answers are given more slowly
  // than the page asks, and hundreds of its calls wait at once.
  RunScript(*shown.view, "window.kMessages = " + std::to_string(kMessages) + R"JS(;
    window.outcomes = {}; let n = 0, settled = 0;
    const kMostWaiting = 400;
    window.timer = setInterval(() => {
      for (let k = 0; k < 4 && n < kMessages && n - settled < kMostWaiting; ++k) {
        const i = n++;
        window.webkit.messageHandlers.t.postMessage({i}).then(
            v => outcomes[i] = v.i === i ? Object.keys(v).length : 'wrong call',
            e => outcomes[i] = e.message).finally(() => ++settled);
      }
      if (n === kMessages) clearInterval(window.timer);
      const junk = [];
      for (let j = 0; j < 2000; ++j) junk.push({['q' + (j % 300)]: j});
    }, 60);
    return true;)JS");
  // Events stream into the page one at a time: the next goes 40 ms after the page has taken the
  // last, so that on a starved machine they never pile up ahead of the test's own queries.
  bool streaming = true;
  TimerHandle nextEvent;
  std::function<void()> sendEvent = [&] {
    Json payload = {{"t", received}};
    for (int k = 0; k < 50; ++k)
      payload["e" + std::to_string((received + k) % 400)] = k;
    shown.view->Evaluate("window.lastEvent = " + payload.dump() + ";",
                         [&](std::optional<std::string>) {
                           if (streaming)
                             nextEvent = main.PostAfter(std::chrono::milliseconds(40), sendEvent);
                         });
  };
  sendEvent();
  // Only the count is polled: a busy page under load answers that quickly. The wait lasts as
  // long as calls go on settling, and fails when none has settled for kPatience. (Calls and
  // queries once waited minutes here: every answer due, each a GLib source of its own, ran in one
  // iteration of the main loop ahead of WebKit's next dispatch of the page's messages. The
  // executor's work now takes turns of a millisecond with it.)
  int settled = 0;
  auto progressed = std::chrono::steady_clock::now();
  while (settled < kMessages) {
    ASSERT_LT(std::chrono::steady_clock::now() - progressed, kPatience)
        << settled << " of " << kMessages << " calls settled, and no more for " << kPatience.count()
        << " s";
    const auto count =
        ScriptWithin(*shown.view, "return Object.keys(window.outcomes).length;", kPatience);
    if (count && count->is_number() && count->get<int>() > settled) {
      settled = count->get<int>();
      progressed = std::chrono::steady_clock::now();
    }
  }
  streaming = false;
  nextEvent.Cancel();
  const Json outcomes = RunScript(*shown.view, "return window.outcomes;");
  for (int i = 0; i < kMessages; ++i) {
    const Json& got = outcomes[std::to_string(i)];
    switch (howOf(i)) {
    case How::mainThread:
    case How::otherThread:
      EXPECT_EQ(got, keysOf(i)) << i;
      break;
    case How::error:
      EXPECT_EQ(got, "failed " + std::to_string(i));
      break;
    case How::dropped:
      EXPECT_EQ(got, ScriptReply::kDroppedError) << i;
      break;
    }
  }
}

// What the page gets is the same whether the handler answers inside WebKit's signal or later: the
// value as JSON.parse would make it (a "__proto__" key stays an ordinary key), an Error with the
// handler's text, or an error when the answer is no JSON at all.
TEST(WebKitViewReplies, AnswersMeanTheSameInsideTheSignalAndLater) {
  const std::string kLongText = std::string(4 << 20, 'x') + "\"</script>\\";
  struct Case {
    const char* name;
    std::optional<std::string> result, error;
    Json expected; // {"value": ...} or {"error": ...}
  };
  const std::vector<Case> cases = {
      {"object",
       R"({"a":[1,2.5,null,true],"b":{"c":"\u00e9\u2028"}})",
       std::nullopt,
       {{"value", Json::parse(R"({"a":[1,2.5,null,true],"b":{"c":"\u00e9\u2028"}})")}}},
      {"null", "null", std::nullopt, {{"value", nullptr}}},
      {"string", R"("text")", std::nullopt, {{"value", "text"}}},
      {"proto key",
       R"({"__proto__":{"polluted":1}})",
       std::nullopt,
       {{"value", {{"keys", {"__proto__"}}, {"polluted", nullptr}}}}},
      {"error", std::nullopt, "it failed: \"quoted\"\n", {{"error", "it failed: \"quoted\"\n"}}},
      {"not json", "{oops", std::nullopt, {{"error", "The reply could not be sent"}}},
      // Line and paragraph separators end a line in older script grammars; the late answer
      // carries them inside script text.
      {"separators and a long text",
       Json{{"s", "a\u2028b\u2029c"}, {"long", kLongText}}.dump(),
       std::nullopt,
       {{"value", {{"s", "a\u2028b\u2029c"}, {"long", kLongText}}}}},
  };
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  GlibMainExecutor main;
  const Case* current = nullptr;
  bool late = false;
  std::unique_ptr<ScriptReply> parked;
  auto answer = [&](ScriptReply& reply) {
    if (current->result)
      reply.Result(*current->result);
    else
      reply.Error(*current->error);
  };
  ShownView shown(main, [&](std::optional<std::string>, std::unique_ptr<ScriptReply> reply) {
    if (late)
      parked = std::move(reply);
    else
      answer(*reply);
  });
  // The proto case reads the value's own keys and what its prototype would have given.
  const std::string body = R"JS(
    try {
      const v = await window.webkit.messageHandlers.t.postMessage({});
      if (v && typeof v === 'object' && !Array.isArray(v) && Object.keys(v)[0] === '__proto__')
        return {value: {keys: Object.keys(v), polluted: v.polluted === undefined ? null : 1}};
      return {value: v};
    } catch (e) { return {error: e.message}; })JS";
  for (bool answerLater : {false, true}) {
    late = answerLater;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (late ? " answered later" : " in the signal"));
      current = &c;
      bool finished = false;
      Json got;
      shown.view->CallAsync(body, [&](std::optional<std::string> json, std::optional<std::string>) {
        got = Json::parse(json.value_or("null"));
        finished = true;
      });
      if (late) {
        ASSERT_TRUE(Spin([&] { return parked != nullptr; }, kPatience));
        answer(*std::exchange(parked, nullptr));
      }
      ASSERT_TRUE(Spin([&] { return finished; }, kPatience));
      EXPECT_EQ(got, c.expected);
    }
  }
}

// Two views (a window and its panel) and a page reloaded with calls still open: each answer
// reaches the page that asked, one meant for a page that has gone reaches nobody, and an event
// pushed after an answer comes to the page after it.
TEST(WebKitViewReplies, LateAnswersReachOnlyThePageThatAsked) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  GlibMainExecutor main;
  Parking parkingA, parkingB;
  ShownView a(main, parkingA.Handler()), b(main, parkingB.Handler());
  RunScript(*a.view, PostAll("['a1', 'a2']"));
  RunScript(*b.view, PostAll("['b1']"));
  ASSERT_TRUE(Spin([&] { return parkingA.replies.size() == 2 && parkingB.replies.size() == 1; },
                   kPatience));
  parkingB.Take("b1")->Result(R"("for b1")");
  parkingA.Take("a1")->Result(R"("for a1")");
  EXPECT_EQ(ResultsOnce(*a.view, 1), (Json{{"a1", {{"value", "for a1"}}}}));
  EXPECT_EQ(ResultsOnce(*b.view, 1), (Json{{"b1", {{"value", "for b1"}}}}));

  a.Load(); // a2 stays open across the reload
  RunScript(*a.view, "window.order = [];" + PostAll("['a3']"));
  ASSERT_TRUE(Spin([&] { return parkingA.replies.count("\"a3\"") == 1; }, kPatience));
  parkingA.Take("a2")->Result(R"("for the old page")");
  parkingA.Take("a3")->Result(R"("for a3")");
  bool evaluated = false;
  a.view->Evaluate("window.order.push(JSON.stringify(window.results));",
                   [&](std::optional<std::string>) { evaluated = true; });
  ASSERT_TRUE(Spin([&] { return evaluated; }, kPatience));
  EXPECT_EQ(RunScript(*a.view, "return window.order;"),
            (Json{Json{{"a3", {{"value", "for a3"}}}}.dump()}));
  EXPECT_EQ(ResultsOnce(*a.view, 1), (Json{{"a3", {{"value", "for a3"}}}}));
}

// A page that moves within itself (a fragment, a pushed history entry) is still the page that
// asked: its open calls are answered, as the same page's.
TEST(WebKitViewReplies, CallsOpenAcrossMovesWithinThePageStillSettle) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  ParkedPage page;
  auto& [main, parking, shown] = page;
  page.PostAndPark("['before']", 1);
  RunScript(*shown.view, "location.hash = '#moved'; history.pushState({}, '', '#pushed');"
                         "return true;");
  page.PostAndPark("['after']", 2);
  parking.Take("before")->Result(R"("for before")");
  parking.Take("after")->Result(R"("for after")");
  EXPECT_EQ(ResultsOnce(*shown.view, 2),
            (Json{{"before", {{"value", "for before"}}}, {"after", {{"value", "for after"}}}}));
}

// A page cannot make the view wait on more calls than it keeps: past the bound a call fails at
// once, and once answers go out calls are taken again.
TEST(WebKitViewReplies, CallsPastTheBoundFailAtOnce) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  GlibMainExecutor main;
  Parking parking;
  ShownView shown(main, parking.Handler());
  RunScript(*shown.view, PostAll("Array.from({length: 515}, (_, i) => i)"));
  Json results = ResultsOnce(*shown.view, 3);
  ASSERT_EQ(results.size(), 3u);
  for (const auto& [id, outcome] : results.items())
    EXPECT_EQ(outcome, (Json{{"error", ScriptReply::kTooManyWaiting}})) << id;
  const size_t waiting = parking.replies.size();
  EXPECT_EQ(waiting, 512u);
  parking.Take(0)->Result("0");
  RunScript(*shown.view, "window.results = {};" + PostAll("['again']"));
  EXPECT_TRUE(Spin([&] { return parking.replies.size() == waiting; }, kPatience))
      << "a call was refused after an answer made room";
  parking.replies.clear(); // dropped: each answers an error
}

// The page's own script sees window.__webViewAnswer and can guess tickets (they count up from
// one), but neither settles a waiting call with a guessed answer nor plants one for a call still
// to come, nor pushes a real answer out of the store of answers that came early.
TEST(WebKitViewReplies, PageScriptCannotSettleAnotherCall) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  ParkedPage page;
  auto& [main, parking, shown] = page;
  page.PostAndPark("['first']", 1);
  RunScript(*shown.view, R"JS(
    const forged = JSON.stringify({value: 'forged'});
    for (let t = 0; t < 64; ++t) {
      window.__webViewAnswer(t, forged);
      window.__webViewAnswer(undefined, t, forged);
      window.__webViewAnswer('', t, forged);
    }
    return true;)JS");
  page.PostAndPark("['second']", 2);
  parking.Take("first")->Result(R"("for first")");
  parking.Take("second")->Result(R"("for second")");
  EXPECT_EQ(ResultsOnce(*shown.view, 2),
            (Json{{"first", {{"value", "for first"}}}, {"second", {{"value", "for second"}}}}));
}

// Replies outlive the view they came from (a window closed with calls open): answering one, or
// dropping one on another thread, afterwards reaches no page and touches no freed view.
TEST(WebKitViewReplies, AnswersAfterTheViewIsGoneGoNowhere) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  ParkedPage page;
  auto& [main, parking, shown] = page;
  page.PostAndPark("['answered', 'dropped']", 2);
  shown.view.reset();
  // GObject's allocator hides a freed view from the address checker; WebKit's own check of
  // what it was handed does not.
  int criticals = 0;
  const guint handler = g_log_set_handler(
      nullptr, G_LOG_LEVEL_CRITICAL,
      [](const gchar*, GLogLevelFlags, const gchar*, gpointer count) {
        ++*static_cast<int*>(count);
      },
      &criticals);
  parking.Take("answered")->Result("1");
  std::thread([reply = parking.Take("dropped")]() mutable { reply.reset(); }).join();
  bool passed = false; // posted after the dropped reply's answer, so it runs after it
  main.Post([&] { passed = true; });
  EXPECT_TRUE(Spin([&] { return passed; }, kPatience));
  g_log_remove_handler(nullptr, handler);
  EXPECT_EQ(criticals, 0) << "an answer went to a view that is gone";
}

} // namespace
