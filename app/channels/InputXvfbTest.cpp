// End to end on a real X server: the shared test Xvfb (-noreset, so keymap changes stay), no
// window manager, a GTK stream window with the real capture, keymap and GLib timers, and xdotool as
// the user. What the machine would receive is read back from the link.
#include "app/channels/GtkInputHost.h"
#include "app/channels/LinuxInputBridge.h"
#include "app/channels/ShortcutPermissions.h"
#include "app/channels/testing/FakeInputLink.h"
#include "app/channels/testing/InputTestRig.h"
#include "lab/input/InputLedger.h"
#include "platform/input/X11KeyboardLayout.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <X11/Xatom.h>
#include <X11/extensions/XInput2.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <vector>

// GTK, GLib and Xlib keep per-process caches until exit; allocations our code makes are still
// reported.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libgtk-3.so\n"
         "leak:libgdk-3.so\nleak:libX11.so\nleak:libfontconfig.so\nleak:libpango-1.0.so\n"
         "leak:libcairo.so\nleak:libatk-bridge-2.0.so\nleak:libxkbcommon.so\n"
         "leak:_dl_map_object_deps\nleak:add_to_global_resize\nleak:_dlerror_run\n";
}
// libxkbcommon-x11 copies the server's atom names with strndup; strict string checks read past
// their ends (the names are not NUL-terminated), a false report inside the library.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_options() {
  return "use_tls=0";
}

namespace Quorvane::Channels {
namespace {

// Undoes a hookup on every way out of a test body: an ASSERT returns early, and a handler left
// connected would later write into the finished test's stack.
template <class F> class OnExit {
public:
  explicit OnExit(F undo) : undo_(std::move(undo)) {}
  ~OnExit() { undo_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

private:
  F undo_;
};

bool ServerViewable(GtkWidget* toplevel) {
  GdkWindow* window = gtk_widget_get_window(toplevel);
  if (!window)
    return false;
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(GDK_WINDOW_XDISPLAY(window), GDK_WINDOW_XID(window), &attributes))
    return false;
  return attributes.map_state == IsViewable;
}

// Pumps the default main context until `done` holds or `seconds` pass. The bound is generous: a
// sanitized build on a loaded machine can be slow, and these waits check outcomes, never speed.
template <class F> bool RunUntil(F done, double seconds = 30) {
  gint64 end = g_get_monotonic_time() + static_cast<gint64>(seconds * 1e6);
  guint tick = g_timeout_add(
      5, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  bool ok = false;
  while (!(ok = done()) && g_get_monotonic_time() < end)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return ok;
}

// Runs a tool to completion while the main loop keeps serving X events.
bool RunTool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  GPid pid = 0;
  GError* err = nullptr;
  if (!g_spawn_async(nullptr, argv.data(), nullptr,
                     GSpawnFlags(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD), nullptr, nullptr,
                     &pid, &err)) {
    g_clear_error(&err);
    return false;
  }
  struct Done {
    bool exited = false;
    int status = -1;
  } done;
  guint watch = g_child_watch_add(
      pid,
      [](GPid p, gint status, gpointer d) {
        auto* done = static_cast<Done*>(d);
        done->exited = true;
        done->status = status;
        g_spawn_close_pid(p);
      },
      &done);
  RunUntil([&] { return done.exited; }, 60);
  if (!done.exited) {
    // The watch points at `done` on this stack: it must not fire after we return.
    g_source_remove(watch);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    g_spawn_close_pid(pid);
    return false;
  }
  return g_spawn_check_wait_status(done.status, nullptr);
}

// What the lab machine's ledger makes of everything the link took.
Lab::InputLedger::Report Ledger(const FakeInputLink& link) {
  Lab::InputLedger ledger;
  for (const auto& msg : link.accepted)
    ledger.OnMessage(msg);
  return ledger.EndSession();
}

class InputXvfbTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    if (!Platform::Testing::XvfbDisplay::Ensure(&why))
      GTEST_SKIP() << why;
    if (!g_find_program_in_path("xdotool") || !g_find_program_in_path("setxkbmap"))
      GTEST_SKIP() << "xdotool or setxkbmap missing";
    RunTool({"setxkbmap", "-model", "pc104", "-layout", "us"});
    // Nothing held over from an earlier test on this server.
    RunTool({"xdotool", "keyup", "shift", "ctrl", "alt", "super", "mouseup", "1"});
    stream_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(stream_), 640, 400);
    gtk_window_move(GTK_WINDOW(stream_), 0, 0);
    view_ = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(stream_), view_);
    other_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(other_), 200, 200);
    gtk_window_move(GTK_WINDOW(other_), 800, 0);
    input_ = std::make_unique<Platform::GdkStreamInput>(view_);
    gtk_widget_show_all(stream_);
    gtk_widget_show_all(other_);
    // GTK calls a window mapped once it has asked for the map; xdotool, another client, may only
    // focus it once the server shows it, so wait for what the server says.
    ASSERT_TRUE(RunUntil([&] {
      return gtk_widget_get_mapped(stream_) && gtk_widget_get_mapped(other_) &&
             ServerViewable(stream_) && ServerViewable(other_) &&
             gtk_widget_get_allocated_width(view_) == 640;
    }));
    layout_ = Platform::X11KeyboardLayout::ForDefaultDisplay();
    ASSERT_NE(layout_, nullptr);
    keyboard_ = std::make_unique<KeyboardModule>(*layout_, false, Log());
    // The session is up; nothing else of the program's is there.
    host_ = std::make_unique<GtkInputHost>(
        *input_, GtkInputHost::Hooks{.inputSuspendedForJoin = [this] { return joinCardOpen_; },
                                     .localOverlayActive = [] { return false; },
                                     .sessionConnected = [] { return true; },
                                     .hasStreamManager = [] { return false; },
                                     .appShellExists = [] { return false; },
                                     .settingsPanelVisible = [] { return false; },
                                     .hudMode = [] { return HudMode::off; },
                                     .setHudMode = [](HudMode) {},
                                     .copyDiagnostics = [] {},
                                     .openSettingsPanel = [] {},
                                     .closeSettingsPanel = [] {},
                                     .minimiseAllKiosk = [] {},
                                     .postNotification = [](const std::string&) {},
                                     .menuCommand = [](const std::string&) {},
                                     .kioskFullscreen = [](WindowId) { return false; },
                                     .windowIdentifier =
                                         [this](WindowId window) {
                                           return std::string(window == input_->WindowId()
                                                                  ? "quorvane.stream.surface"
                                                                  : "");
                                         }});
    view_adapter_ = std::make_unique<GdkInputView>(*input_);
    InputHandler::Environment env{.view = view_adapter_.get(),
                                  .linkIfAny = linkOwner_,
                                  .host = host_.get(),
                                  .capture = input_.get(),
                                  .permissions = &permissions_,
                                  .clock = &Platform::SystemClock::Shared(),
                                  .executor = &executor_,
                                  .log = Log()};
    handler_ = std::make_unique<InputHandler>(std::move(env), *keyboard_);
    bridge_ = std::make_unique<LinuxInputBridge>(*input_, *handler_);
    streamXid_ = std::to_string(input_->WindowId());
    otherXid_ = std::to_string(gdk_x11_window_get_xid(gtk_widget_get_window(other_)));
  }
  void TearDown() override {
    bridge_.reset();
    handler_.reset();
    keyboard_.reset();
    view_adapter_.reset();
    host_.reset();
    layout_.reset();
    input_.reset();
    if (stream_)
      gtk_widget_destroy(stream_);
    if (other_)
      gtk_widget_destroy(other_);
    RunUntil([] { return false; }, 0.05);
  }
  LogSink Log() {
    return [this](std::string_view l) { log_.emplace_back(l); };
  }
  void FocusStream() {
    ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", streamXid_}));
    bool ok = RunUntil([&] { return handler_->HasFocus() && handler_->CaptureInstalled(); });
    for (const auto& l : ok ? std::vector<std::string>{} : log_)
      ADD_FAILURE() << l;
    ASSERT_TRUE(ok) << "focus " << handler_->HasFocus() << " key window "
                    << host_->KeyWindow().value_or(0) << " stream " << streamXid_;
  }
  // Runs xdotool, then lets the batch timer send what it queued.
  void Do(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    ASSERT_TRUE(RunTool(args));
    TakeInServerEvents();
  }
  // Once xdotool returns the server holds its events, but our loop may not have read them yet. A
  // round trip on our own connection puts every event the server made before it in our queue;
  // the loop then runs until nothing is left for it (the handler's posts included).
  void TakeInServerEvents() {
    XSync(GDK_DISPLAY_XDISPLAY(gdk_display_get_default()), False);
    for (int pass = 0; pass < 10000 && g_main_context_pending(nullptr); ++pass)
      g_main_context_iteration(nullptr, FALSE);
  }
  std::vector<QuorvaneInputEvent> Since(size_t from) {
    auto all = link_.Records();
    return {all.begin() + static_cast<long>(std::min(from, all.size())), all.end()};
  }

  GtkWidget* stream_ = nullptr;
  GtkWidget* view_ = nullptr;
  GtkWidget* other_ = nullptr;
  std::unique_ptr<Platform::GdkStreamInput> input_;
  std::unique_ptr<Platform::X11KeyboardLayout> layout_;
  std::unique_ptr<KeyboardModule> keyboard_;
  std::unique_ptr<GtkInputHost> host_;
  bool joinCardOpen_ = false; // what the host's join hook answers
  std::unique_ptr<GdkInputView> view_adapter_;
  std::shared_ptr<FakeInputLink> linkOwner_ = std::make_shared<FakeInputLink>();
  FakeInputLink& link_ = *linkOwner_;
  Testing::RecordingPermissions permissions_;
  Platform::GlibMainExecutor executor_;
  std::unique_ptr<InputHandler> handler_;
  std::unique_ptr<LinuxInputBridge> bridge_;
  std::vector<std::string> log_;
  std::string streamXid_, otherXid_;
};

TEST_F(InputXvfbTest, TypingShortcutsAndPointerArriveWithEveryReleaseMatched) {
  FocusStream();
  Do({"type", "--delay", "20", "Hello, World!"});
  std::u16string typed;
  for (const auto& r : link_.Records())
    if (r.type == InputRecordType::key && !(r.flags & WireKeyFlags::release) &&
        (r.flags & WireKeyFlags::character) && r.x)
      typed.push_back(static_cast<char16_t>(r.x));
  EXPECT_EQ(typed, u"Hello, World!");

  size_t mark = link_.Records().size();
  Do({"key", "Escape"});
  EXPECT_EQ(Since(mark), (std::vector<QuorvaneInputEvent>{KeyRecord({0x1B, 0x01, 0, 0x04}),
                                                          KeyRecord({0x1B, 0x01, 0, 0x01})}));
  mark = link_.Records().size();
  Do({"key", "super"});
  EXPECT_EQ(Since(mark), (std::vector<QuorvaneInputEvent>{KeyRecord({0x5B, 0x5B, 0, 0x02}),
                                                          KeyRecord({0x5B, 0x5B, 0, 0x03})}));
  mark = link_.Records().size();
  Do({"key", "alt+Tab"});
  // xdotool lets go of Alt first; the Tab release then takes the key-monitor path.
  EXPECT_EQ(Since(mark), (std::vector<QuorvaneInputEvent>{
                             KeyRecord({0x12, 0x38, 0, 0x00}), KeyRecord({0x09, 0x0F, 0, 0x0C}),
                             KeyRecord({0x12, 0x38, 0, 0x01}), KeyRecord({0x09, 0x0F, 0, 0x01})}));
  EXPECT_TRUE(handler_->HasFocus()); // Alt+Tab went to the stream, not the desktop

  mark = link_.Records().size();
  Do({"mousemove", "--window", streamXid_, "320", "200", "click", "1"});
  Do({"mousedown", "1"});
  Do({"mousemove", "--window", streamXid_, "480", "300"});
  Do({"mouseup", "1"});
  Do({"click", "4"});
  Do({"click", "5"});
  bool sawDrag = false;
  std::vector<int16_t> wheel;
  std::vector<uint16_t> buttons;
  for (const auto& r : Since(mark)) {
    if (r.type == InputRecordType::move && (r.flags & 1))
      sawDrag = true;
    if (r.type == InputRecordType::scroll)
      wheel.push_back(static_cast<int16_t>(r.data));
    if (r.type == InputRecordType::button)
      buttons.push_back(r.data);
  }
  EXPECT_TRUE(sawDrag);
  EXPECT_EQ(buttons, (std::vector<uint16_t>{1, 0x101, 1, 0x101}));
  EXPECT_EQ(wheel, (std::vector<int16_t>{120, -120}));

  auto ledger = Ledger(link_);
  EXPECT_EQ(Lab::Describe(ledger), "");
  EXPECT_EQ(ledger.refused, 0u);
}

TEST_F(InputXvfbTest, FocusingAnotherWindowReleasesShiftAndTheButton) {
  FocusStream();
  Do({"mousemove", "--window", streamXid_, "100", "100"});
  Do({"keydown", "shift"});
  Do({"mousedown", "1"});
  // The X server has the press once xdotool returns; our main loop may take a while to read it.
  RunUntil([&] {
    auto now = Ledger(link_);
    return !now.heldKeys.empty() && !now.heldButtons.empty();
  });
  auto held = Ledger(link_);
  ASSERT_EQ(held.heldKeys.size(), 1u);
  ASSERT_EQ(held.heldButtons.size(), 1u);
  ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", otherXid_}));
  bool dropped = RunUntil([&] { return !handler_->CaptureInstalled(); });
  for (const auto& l : dropped ? std::vector<std::string>{} : log_)
    ADD_FAILURE() << l;
  ASSERT_TRUE(dropped) << "focus " << handler_->HasFocus() << " key "
                       << host_->KeyWindow().value_or(0) << " other " << otherXid_;
  EXPECT_EQ(Lab::Describe(Ledger(link_)), "");
  size_t mark = link_.Records().size();
  Do({"keyup", "shift"});
  Do({"mouseup", "1"});
  EXPECT_TRUE(Since(mark).empty()); // nothing more: the releases were already sent
}

// The frame clock's flush-events phases counted so far, when GDK read each motion of the stream
// window and when the view was handed each motion.
struct FlushCount {
  int flushes = 0;
  int xiOpcode = -1;
  unsigned long window = 0;
  std::vector<int> atRead, atView;
};

GdkFilterReturn CountMotionRead(GdkXEvent* xevent, GdkEvent*, gpointer data) {
  auto* count = static_cast<FlushCount*>(data);
  auto* xe = static_cast<XEvent*>(xevent);
  if (xe->type == GenericEvent && xe->xcookie.extension == count->xiOpcode &&
      xe->xcookie.evtype == XI_Motion && xe->xcookie.data &&
      static_cast<XIDeviceEvent*>(xe->xcookie.data)->event == count->window)
    count->atRead.push_back(count->flushes);
  return GDK_FILTER_CONTINUE;
}

// A pointer move that nothing follows reaches the view by itself, before the window's frame clock
// flushes GDK's events again (GDK keeps the last motion it has queued until then, or until the
// display sends something else): into the window from another one (the X focus staying where it
// is, so no focus change follows), then within the window.
TEST_F(InputXvfbTest, AMoveReachesTheViewWithoutWaitingForTheFrameClock) {
  FlushCount count;
  count.xiOpcode = input_->XiOpcode();
  count.window = input_->WindowId();
  ASSERT_GE(count.xiOpcode, 0);
  GdkFrameClock* clock = gtk_widget_get_frame_clock(stream_);
  ASSERT_NE(clock, nullptr);
  gulong flushed = g_signal_connect_swapped(
      clock, "flush-events", G_CALLBACK(+[](FlushCount* c) { ++c->flushes; }), &count);
  gdk_window_add_filter(nullptr, CountMotionRead, &count);
  auto toHandler = input_->onPointer;
  OnExit undo([&] {
    input_->onPointer = toHandler;
    gdk_window_remove_filter(nullptr, CountMotionRead, &count);
    g_signal_handler_disconnect(clock, flushed);
  });
  input_->onPointer = [&](const Platform::PointerSample& s) {
    if (s.kind == Platform::PointerSample::Kind::motion)
      count.atView.push_back(count.flushes);
    toHandler(s);
  };
  ASSERT_TRUE(RunTool({"xdotool", "windowfocus", "--sync", otherXid_}));
  Do({"mousemove", "--window", otherXid_, "50", "50"});
  for (auto [x, y] : {std::pair{320, 200}, std::pair{400, 250}}) {
    SCOPED_TRACE(x);
    count.atRead.clear();
    count.atView.clear();
    size_t mark = link_.Records().size();
    ASSERT_TRUE(RunTool(
        {"xdotool", "mousemove", "--window", streamXid_, std::to_string(x), std::to_string(y)}));
    EXPECT_TRUE(RunUntil([&] { return !Since(mark).empty(); }));
    EXPECT_FALSE(count.atRead.empty());
    EXPECT_EQ(count.atView, count.atRead);
  }
}

// While the host's join hook says a card is open, local input is held back from the machine.
TEST_F(InputXvfbTest, AnOpenJoinCardKeepsTypingFromTheMachine) {
  FocusStream();
  joinCardOpen_ = true;
  size_t mark = link_.Records().size();
  Do({"type", "--delay", "20", "ab"});
  joinCardOpen_ = false;
  EXPECT_TRUE(Since(mark).empty());
  Do({"type", "--delay", "20", "c"});
  EXPECT_FALSE(Since(mark).empty());
}

TEST_F(InputXvfbTest, GermanLayoutTypesYOnTheZPosition) {
  ASSERT_TRUE(RunTool({"setxkbmap", "-model", "pc105", "-layout", "de"}));
  // The keymap and the model reach the program in two changes, in either order.
  ASSERT_TRUE(RunUntil([&] {
    return keyboard_->LayoutSource().SourceId() == "German" &&
           keyboard_->LayoutSource().Physical() == PhysicalKeyboard::iso;
  }));
  EXPECT_TRUE(keyboard_->LayoutSource().HasLevel3());
  FocusStream();
  size_t mark = link_.Records().size();
  Do({"key", "y"});
  EXPECT_EQ(Since(mark), (std::vector<QuorvaneInputEvent>{KeyRecord({0x5A, 0x2C, 'y', 0x04}),
                                                          KeyRecord({0x5A, 0x2C, 0, 0x01})}));
  RunTool({"setxkbmap", "-model", "pc104", "-layout", "us"});
}

// setxkbmap writes the rules' names (the model among them) after it has loaded the keymap: a
// change of the names alone must be read, or the keyboard's kind stays one keymap behind.
TEST_F(InputXvfbTest, AModelChangedInTheRulesNamesAloneIsRead) {
  ASSERT_EQ(keyboard_->LayoutSource().Physical(), PhysicalKeyboard::ansi);
  Display* x = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  static const char kNames[] = "evdev\0pc105\0us\0\0";
  XChangeProperty(x, DefaultRootWindow(x), XInternAtom(x, "_XKB_RULES_NAMES", False), XA_STRING, 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(kNames),
                  sizeof kNames - 1);
  XFlush(x);
  EXPECT_TRUE(
      RunUntil([&] { return keyboard_->LayoutSource().Physical() == PhysicalKeyboard::iso; }));
}

TEST_F(InputXvfbTest, FailedGrabOnX11LogsTheWarningAndTheAlertShowsAsADialog) {
  X11PermissionService service;
  GtkAlertPresenter alerts;
  PermissionCheck check({.service = &service,
                         .alerts = &alerts,
                         .post = [](std::function<void()> present) { present(); },
                         .log = Log()});
  check.ReportEventTapFailure();
  EXPECT_EQ(log_.back(),
            "[InputHandler] WARNING: Failed to take the keyboard grab with Input Monitoring "
            "and Accessibility granted; Escape, Command and F13 use the key monitor, "
            "system shortcuts stay local");
  int pressed = -2;
  alerts.Show({"Title", "Detail", {"Open System Settings", "Cancel"}}, [&](int b) { pressed = b; });
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(RunUntil([&] {
    GList* all = gtk_window_list_toplevels();
    for (GList* l = all; l; l = l->next)
      if (GTK_IS_MESSAGE_DIALOG(l->data))
        dialog = GTK_WIDGET(l->data);
    g_list_free(all);
    return dialog != nullptr;
  }));
  gtk_dialog_response(GTK_DIALOG(dialog), 1);
  EXPECT_EQ(pressed, 1);
}

} // namespace
} // namespace Quorvane::Channels
