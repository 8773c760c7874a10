// The bridge, events and navigation policy in real WebKitGTK under Xvfb, against a fixture page
// served through the private scheme and a fixture method registry.

#include "app/shell/StreamSettingsPanel.h"
#include "app/shell/WebUIWindow.h"
#include "app/shell/testing/ShellTestFakes.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/screen/testing/FakeScreenProvider.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>

#include <thread>

using namespace Quorvane;
using namespace Quorvane::Shell;
using namespace std::chrono_literals;

namespace {

// The fixture registry: fixed answers, an echo, and a slow method answered by a timer.
struct FixtureShell : BridgeHandler {
  // The methods differ in how they answer: an object, a bare string, null, the arguments as
  // received, at once, after a delay, or not until a test does it.
  explicit FixtureShell(Platform::MainExecutor& main) : main(main) {
    registry.Add("auth.dict", [](const Json&, MethodRegistry::Reply r) {
      r(Json{{"ok", true}, {"n", 1}});
    });
    registry.Add("auth.text", [](const Json&, MethodRegistry::Reply r) { r("bare"); });
    registry.Add("auth.nothing", [](const Json&, MethodRegistry::Reply r) { r(nullptr); });
    registry.Add("auth.echo", [](const Json& args, MethodRegistry::Reply r) { r(args); });
    registry.Add("auth.fast", [](const Json&, MethodRegistry::Reply r) { r("fast"); });
    registry.Add("auth.slow", [this](const Json&, MethodRegistry::Reply r) {
      // The call returns long before the timer fires, so the reply is copied into the closure.
      // `this->main` is the member; plain `main` would name the constructor's parameter, which is
      // not captured.
      timers.push_back(this->main.PostAfter(100ms, [r] { r("slow"); }));
    });
    // Kept unanswered for the test to hand to another thread, as work ending off the main
    // thread does.
    registry.Add("auth.parked", [this](const Json&, MethodRegistry::Reply r) { parked = r; });
  }
  void Handle(const std::string& method, const Json& args, BridgeCompletion done) override {
    // Noted before dispatch, so a call counts even if its method is unknown. The test with the
    // foreign page relies on this to show that nothing got as far as the handler.
    calls.push_back(method);
    registry.Dispatch(method, args, std::move(done));
  }
  Platform::MainExecutor& main;
  MethodRegistry registry;
  std::vector<Platform::TimerHandle> timers;
  std::vector<std::string> calls;
  // Holds only the latest parked reply; a test empties it before waiting for the next.
  MethodRegistry::Reply parked;
};

// One display, one executor and one window serve the whole suite, since they are static. Tests
// therefore reset what they read, such as opened_ or the page's `got` and `emit`, and use a window
// of their own when they load another page.
class WebUI : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string error;
    // The display has to exist before the first GTK window is made. ASSERT leaves the setup at
    // once, so the window is not built without it.
    ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
    main_ = new Platform::GlibMainExecutor();
    shell_ = std::make_shared<FixtureShell>(*main_);
    controller_ = MakeController(true);
    controller_->Attach(shell_);
    ASSERT_TRUE(WaitForPage(*controller_, kIndexUri));
  }
  static void TearDownTestSuite() {
    // Torn down in reverse: the window uses the shell and the executor, and the shell keeps a
    // reference to the executor.
    delete controller_;
    shell_.reset();
    delete main_;
  }

  // The caller owns the result. With `policy` false the window loads foreign pages too, which
  // leaves the bridge's own origin check as the thing under test.
  static WebUIWindowController* MakeController(bool policy) {
    return new WebUIWindowController(WindowEnvironment(policy));
  }

  // The product window over the suite's fakes: no kiosk lockdown, no presentation changes.
  static WebUIWindowController::Environment WindowEnvironment(bool policy = true) {
    WebUIWindowController::Environment env{
        .main = main_,
        .screens = &screens_,
        .kiosk = &kiosk_,
        .presentation = &presentation_,
        .photos = &photos_,
        .pagesRoot = std::filesystem::path(QV_SHELL_TESTDATA) / "client-ui",
        .openLink = [](const std::string& uri) { opened_.push_back(uri); },
        .log = [](std::string_view, std::optional<CSLevel>) {},
        .enforceNavigationPolicy = policy,
        .files = &files_,
        .closeRequested = [] { return true; }};
    return env;
  }

  // Runs the GLib loop until `done` or 30 s.
  static bool Spin(const std::function<bool()>& done) {
    gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
    while (!done()) {
      if (g_get_monotonic_time() > deadline)
        return false;
      // Does not block, so the deadline is checked even when no event arrives. The sleep of one
      // millisecond is taken only when nothing is pending and keeps the wait from using a full
      // core.
      g_main_context_iteration(nullptr, FALSE);
      if (!g_main_context_pending(nullptr))
        g_usleep(1000);
    }
    return true;
  }

  // Runs `body` in the page, where it may use await and return, and waits for the result. A script
  // error comes back as an object with jsError, so a failed comparison prints the message; no
  // result becomes null, and unreadable JSON a discarded value instead of an exception.
  static Json Run(WebUIWindowController& c, const std::string& body) {
    std::optional<std::string> json, error;
    bool finished = false;
    c.View()->CallAsync(body, [&](auto j, auto e) {
      json = j;
      error = e;
      finished = true;
    });
    EXPECT_TRUE(Spin([&] { return finished; })) << body;
    if (error)
      return Json{{"jsError", *error}};
    return json ? Json::parse(*json, nullptr, false) : Json();
  }

  static bool WaitForPage(WebUIWindowController& c, const std::string& uri) {
    // The dash spoils the comparison while window.quorvane is missing, so true means that both the
    // address and the bridge are there. An error during the load is not equal to the address
    // either and only leads to another try.
    return Spin(
        [&] { return Run(c, "return location.href + (window.quorvane ? '' : '-');") == uri; });
  }

  static void Emit(const std::string& event, Json payload) {
    // Does not wait for the page. The tests read the effect with a later Run() and count on
    // scripts running in the order they were sent.
    controller_->Evaluate(*EventScript(event, payload), nullptr);
  }

  static inline Platform::GlibMainExecutor* main_ = nullptr;
  static inline std::shared_ptr<FixtureShell> shell_;
  static inline WebUIWindowController* controller_ = nullptr;
  static inline Platform::FakeScreenProvider screens_;
  static inline std::vector<std::string> opened_;
  static inline Testing::FakeFilePicker files_;
  static inline Testing::FakeKiosk kiosk_;
  static inline Testing::FakePresentation presentation_;
  static inline Testing::FakePhotos photos_;
};

} // namespace

TEST_F(WebUI, MethodsAnswerValuesErrorsAndMalformedPosts) {
  // Each expected failure is caught in the page and stored under its own key; one left uncaught
  // would end the script and hide the remaining answers.
  Json out = Run(*controller_, R"JS(
    const q = window.quorvane, h = window.webkit.messageHandlers.quorvane, out = {};
    out.dict = await q.auth.dict();
    out.text = await q.auth.text();
    out.nothing = await q.auth.nothing();
    out.args = await q.auth.echo('a', 2, true, null);
    try { await q.auth.nope(); } catch (e) { out.unknown = e.message; }
    try { await h.postMessage('just text'); } catch (e) { out.string = e.message; }
    try { await h.postMessage({method: 5}); } catch (e) { out.method5 = e.message; }
    out.argsX = await h.postMessage({method: 'auth.echo', args: 'x'});
    return out;)JS");
  EXPECT_EQ(out["dict"], (Json{{"ok", true}, {"n", 1}}));
  EXPECT_EQ(out["text"], "bare");
  EXPECT_EQ(out["nothing"], nullptr);
  // The page's arguments travel as one array, whatever their number and types.
  EXPECT_EQ(out["args"], Json::parse(R"(["a",2,true,null])"));
  EXPECT_EQ(out["unknown"], "Unknown bridge method auth.nope");
  // A body that is no object and one whose method is no string get the same answer.
  EXPECT_EQ(out["string"], kMalformedMessage);
  EXPECT_EQ(out["method5"], kMalformedMessage);
  // Arguments that are not an array do not make the message malformed: the method runs with an
  // empty list.
  EXPECT_EQ(out["argsX"], Json::array());
}

TEST_F(WebUI, SlowRepliesComeBackOutOfOrder) {
  // The slow call goes out first and is answered 100 ms later, the fast one at once. The order
  // shows that each reply finds its own promise and does not wait for earlier ones.
  Json order = Run(*controller_, R"JS(
    const order = [];
    await Promise.all([window.quorvane.auth.slow().then(v => order.push(v)),
                       window.quorvane.auth.fast().then(v => order.push(v))]);
    return order;)JS");
  EXPECT_EQ(order, Json::parse(R"(["fast","slow"])"));
}

// The page's value is made and the reply released on the main thread whichever thread answers or
// drops it: anywhere else they would race the main thread inside the shared JavaScript engine
// (a debug build stops at the first such touch).
TEST_F(WebUI, RepliesAnsweredOrDroppedOnAnotherThreadReachThePage) {
  struct Case {
    const char* name;
    std::function<void(MethodRegistry::Reply&)> onThread;
    Json expected;
  };
  const Case cases[] = {
      {"answered", [](MethodRegistry::Reply& r) { r("from a thread"); },
       Json{{"value", "from a thread"}}},
      {"dropped", [](MethodRegistry::Reply& r) { r = nullptr; },
       Json{{"error", Platform::ScriptReply::kDroppedError}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A reply left from the case before would end the wait below before this call has arrived.
    shell_->parked = nullptr;
    std::optional<std::string> json, error;
    bool finished = false;
    // Run() would block until the script ends, but this script ends only after the test has dealt
    // with the parked reply.
    controller_->View()->CallAsync(R"JS(
      try { return {value: await window.quorvane.auth.parked()}; }
      catch (e) { return {error: e.message}; })JS",
                                   [&](auto j, auto e) {
                                     json = j;
                                     error = e;
                                     finished = true;
                                   });
    ASSERT_TRUE(Spin([&] { return shell_->parked != nullptr; }));
    // The thread holds the only reference left, so the drop happens there too.
    auto held = std::make_shared<MethodRegistry::Reply>(std::move(shell_->parked));
    // A move alone does not promise an empty source, so the reference is dropped explicitly.
    shell_->parked = nullptr;
    // This side still owns `held`, so the thread empties its contents itself. The immediate join
    // keeps `c` valid and means the main loop stands still while the thread answers.
    std::thread([held, &c] {
      c.onThread(*held);
      *held = nullptr;
    }).join();
    // Only now does the main loop run again, and with it the work that carries the answer into the
    // page.
    ASSERT_TRUE(Spin([&] { return finished; }));
    ASSERT_FALSE(error) << *error;
    EXPECT_EQ(Json::parse(json.value_or("null"), nullptr, false), c.expected);
  }
}

TEST_F(WebUI, EventsQueuedBeforeEmitArriveInOrderWithTheNextOne) {
  // Without an `emit` the page is like one that has not yet set up its receiver, and events
  // collect in `__pending`.
  Run(*controller_, "delete window.quorvane.emit; window.got = []; return 0;");
  Emit("first", Json{{"n", 1}});
  Emit("it's", Json{{"n", 2}});
  // Setting `emit` does not by itself deliver the two waiting events; the third one brings them
  // along, ahead of itself.
  Json pending = Run(*controller_, R"JS(
    const pending = window.quorvane.__pending.length;
    window.quorvane.emit = (e, p) => window.got.push([e, p.n]);
    return pending;)JS");
  EXPECT_EQ(pending, 2);
  Emit("third", Json{{"n", 3}});
  EXPECT_EQ(Run(*controller_, "return window.got;"),
            Json::parse(R"([["first",1],["it's",2],["third",3]])"));
}

TEST_F(WebUI, EventNamesReachThePageUnchanged) {
  Run(*controller_, "window.got = []; window.quorvane.emit = (e) => window.got.push(e); return 0;");
  // Each name could break a carelessly quoted script. Escaping only the quote, for instance, would
  // turn \' into \\', an escaped backslash followed by the end of the string; U+2028 ended a line
  // inside string literals in older JavaScript.
  const std::vector<std::string> names = {
      "sessionEnded",  "it's",     "back\\slash", "\\'",
      "line\nbreak\r", "quote\"d", "</script>",   "caf\u00e9 \u2028"};
  for (const auto& name : names)
    Emit(name, Json::object());
  EXPECT_EQ(Run(*controller_, "return window.got;"), Json(names));
}

TEST_F(WebUI, AThrowingEmitLosesNothingElse) {
  Run(*controller_, "delete window.quorvane.emit; window.got = []; return 0;");
  for (const char* name : {"a", "b", "c"})
    Emit(name, Json::object());
  // `b` is recorded before it throws, so it belongs in the result; what the test asks is whether
  // `c`, still queued behind it, and the new `d` get through.
  Run(*controller_, R"JS(
    window.quorvane.emit = (e) => { window.got.push(e); if (e === 'b') throw new Error('boom'); };
    return 0;)JS");
  Emit("d", Json::object());
  EXPECT_EQ(Run(*controller_, "return window.got;"), Json::parse(R"(["a","b","c","d"])"));
}

TEST_F(WebUI, WebLinksOpenOutsideAndOtherSchemesAreCancelled) {
  opened_.clear();
  // The web link is clicked last, so once it has been opened the other two have been clicked as
  // well.
  Run(*controller_, R"JS(
    for (const href of ['mailto:someone@example.com', 'file:///etc/passwd',
                        'https://example.com/help']) {
      const a = document.createElement('a');
      a.href = href;
      document.body.appendChild(a);
      a.click();
    }
    return 0;)JS");
  ASSERT_TRUE(Spin([] { return !opened_.empty(); }));
  // Let any later decision arrive before checking nothing else was opened.
  Run(*controller_, "await new Promise(r => setTimeout(r, 200)); return 0;");
  EXPECT_EQ(opened_, (std::vector<std::string>{"https://example.com/help"}));
  // Handing a link to the browser must not move the page itself.
  EXPECT_EQ(Run(*controller_, "return location.href;"), kIndexUri);
}

namespace {
// A loopback HTTP server with one page that counts the requests it gets.
struct ForeignServer {
  SoupServer* server = soup_server_new(nullptr, nullptr);
  std::string url;
  int requests = 0;

  bool Start() {
    // A null path makes the handler answer every path. It keeps `this`, so the object has to stay
    // where it is once started.
    soup_server_add_handler(
        server, nullptr,
        [](SoupServer*, SoupServerMessage* msg, const char*, GHashTable*, gpointer data) {
          ++static_cast<ForeignServer*>(data)->requests;
          static const char kPage[] = "<html><body>foreign</body></html>";
          soup_server_message_set_status(msg, 200, nullptr);
          // SOUP_MEMORY_STATIC means the text is not copied, which is why it is static; the size
          // less one leaves out the closing zero byte.
          soup_server_message_set_response(msg, "text/html", SOUP_MEMORY_STATIC, kPage,
                                           sizeof(kPage) - 1);
        },
        this, nullptr);
    // Port 0 lets the system pick a free one, so the address has to be read back from the server
    // afterwards.
    if (!soup_server_listen_local(server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY, nullptr))
      return false;
    GSList* uris = soup_server_get_uris(server);
    char* base = g_uri_to_string(static_cast<GUri*>(uris->data));
    url = base;
    g_free(base);
    // The list and the addresses in it belong to the caller, as does the string freed above.
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    return true;
  }
  ~ForeignServer() {
    soup_server_disconnect(server);
    g_object_unref(server);
  }
};
} // namespace

TEST_F(WebUI, FramesOfOurPageCannotShowAForeignPage) {
  ForeignServer foreignServer;
  ASSERT_TRUE(foreignServer.Start());
  std::unique_ptr<WebUIWindowController> framed(MakeController(true));
  framed->Attach(shell_);
  opened_.clear();
  gchar* escaped = g_uri_escape_string(foreignServer.url.c_str(), nullptr, FALSE);
  const std::string page = std::string("quorvane-app://ui/frames.html?frame=") + escaped;
  g_free(escaped);
  framed->View()->LoadUri(page);
  ASSERT_TRUE(WaitForPage(*framed, page));
  // Half a second gives the frame time to try its load. Had it succeeded, reading the address
  // across origins would throw and the result would be 'foreign origin'.
  Json inner = Run(*framed, R"JS(
    await new Promise(r => setTimeout(r, 500));
    try { return document.getElementById('foreign').contentWindow.location.href; }
    catch (e) { return 'foreign origin'; })JS");
  // The frame's navigation was cancelled: it stays an empty document of our own origin, the
  // server saw nothing and no browser was asked to open it.
  EXPECT_EQ(inner, "about:blank");
  // Zero requests means the navigation was stopped before it left, not when the response came in.
  EXPECT_EQ(foreignServer.requests, 0);
  EXPECT_TRUE(opened_.empty());
}

TEST_F(WebUI, AForeignPageThatPostsIsRefusedAndNothingRuns) {
  ForeignServer foreignServer;
  ASSERT_TRUE(foreignServer.Start());
  const std::string url = foreignServer.url;

  // The navigation policy is off so that the foreign page really loads and gets to post.
  std::unique_ptr<WebUIWindowController> foreign(MakeController(false));
  foreign->Attach(shell_);
  foreign->View()->LoadUri(url);
  ASSERT_TRUE(WaitForPage(*foreign, url));
  // The shell is shared with the other tests, so only the difference counts.
  size_t before = shell_->calls.size();
  Json out = Run(*foreign, R"JS(
    try { await window.webkit.messageHandlers.quorvane.postMessage({method: 'auth.dict'});
          return 'ran'; } catch (e) { return e.message; })JS");
  EXPECT_EQ(out, kRefusedOrigin);
  EXPECT_EQ(shell_->calls.size(), before);
  foreign.reset();
}

TEST_F(WebUI, PageDrivenResizeKeepsWithinBoundsAndIgnoresKiosk) {
  // One screen whose work area is 40 shorter than the screen itself.
  screens_.screens = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, 60, true}};
  controller_->Resize(100, 100);
  // The window system applies a new size later, so the tests wait for it. 100 × 100 is raised to
  // the least size of 320 × 240.
  ASSERT_TRUE(Spin([] { return controller_->ContentSize() == std::make_pair(320, 240); }));
  controller_->Resize(1e9, 700); // capped to the work area
  // Each axis is limited separately: the width is cut to 1920 while 700 fits and stays.
  ASSERT_TRUE(Spin([] { return controller_->ContentSize() == std::make_pair(1920, 700); }));
}

TEST_F(WebUI, KioskPresentationBuildsBackdropsOnceForTheOtherScreens) {
  // Fakes and a window of its own, so the counts start at zero and the suite's window stays out of
  // kiosk.
  Testing::FakePresentation presentation;
  Platform::FakeScreenProvider screens;
  screens.screens = {{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, 1, 60, true},
                     {{1920, 0, 1280, 1024}, {1920, 0, 1280, 1024}, 1, 60, false}};
  WebUIWindowController::Environment env = WindowEnvironment();
  env.screens = &screens;
  env.presentation = &presentation;
  WebUIWindowController kiosk(env);
  kiosk.SetKiosk(true); // no window yet: nothing happens
  EXPECT_FALSE(kiosk.IsKiosk());
  kiosk.Attach(shell_);
  kiosk.SetKiosk(true);
  kiosk.SetKiosk(true);
  // The second SetKiosk(true) changes nothing: presentation is entered once and the backdrops are
  // built once.
  EXPECT_EQ(presentation.enters, 1);
  ASSERT_EQ(presentation.backdrops.size(), 1u);
  // The only backdrop covers the second screen, which starts at x = 1920; the first gets none.
  EXPECT_EQ(presentation.backdrops[0], (std::vector<Platform::Rect>{{1920, 0, 1280, 1024}}));
  kiosk.Resize(400, 300); // ignored in kiosk
  kiosk.SetKiosk(false);
  EXPECT_EQ(presentation.exits, 1);
  // Leaving kiosk hands over an empty list, which takes the backdrops away.
  EXPECT_TRUE(presentation.backdrops.back().empty());
}

// Each web window cannot be made without what it cannot work without: a page's file input would
// otherwise find no picker, the panel's idle fade no timers, its scrims no stream window and a
// link it cannot show nowhere to open.
static_assert(!std::is_default_constructible_v<StreamSettingsPanel::Environment>);
// A single member without a default is enough to make this hold, so it does not prove that each of
// them is required.
static_assert(!std::is_default_constructible_v<WebUIWindowController::Environment>);
