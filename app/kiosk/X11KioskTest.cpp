// The kiosk's X parts on a real X server (Xvfb, with openbox under the kiosk session's own
// configuration when openbox is installed): the locked sets hold the keys that lead out of the
// app, the root window is painted black and kept black, and the large labels cover the middle
// of the screen without taking the focus or clicks.
#include "app/kiosk/GtkLabelPanels.h"
#include "app/kiosk/KioskDesktop.h"
#include "app/kiosk/KioskStartup.h"
#include "app/kiosk/X11Desktop.h"
#include "app/kiosk/X11Displays.h"
#include "app/kiosk/X11Keyboard.h"
#include "app/kiosk/X11KioskLockdown.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/settings/Settings.h"
#include "platform/testing/GivenBus.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#include <X11/keysym.h>

#include <glib.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

extern char** environ;

using namespace Quorvane;
using namespace Quorvane::Kiosk;
using namespace std::chrono_literals;

namespace {

// One openbox per test program, on the kiosk configuration, stopped by its pid at exit.
pid_t gOpenbox = 0;
void StopOpenbox() {
  if (gOpenbox > 0) {
    kill(gOpenbox, SIGTERM);
    waitpid(gOpenbox, nullptr, 0);
    gOpenbox = 0;
  }
}

// The window manager's process on the display, as it publishes it on the root window (0 when
// none does).
pid_t WindowManagerPid() {
  Display* d = XOpenDisplay(nullptr);
  if (!d)
    return 0;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  pid_t pid = 0;
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, "_OPENBOX_PID", False), 0, 1,
                         False, XA_CARDINAL, &type, &format, &count, &after, &data) == Success &&
      data && type == XA_CARDINAL && format == 32 && count == 1)
    pid = static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data));
  if (data)
    XFree(data);
  XCloseDisplay(d);
  return pid;
}

// Starts openbox when it is installed; false when it is not. Openbox runs its start-up command
// once its key grabs are in place, so the test waits for that command's file, not for the
// window-manager property (set before the grabs). Openbox takes a configuration it cannot read
// for none and falls back to the desktop's own, whose bindings hold Alt+Tab and Alt+F4: the
// kiosk file is named by its full path, fixed at build time (never by the working folder or
// the environment), and `problem` says when it is missing or another window manager answers.
bool EnsureKioskOpenbox(std::string* problem) {
  static std::string why;
  static bool started = [] {
    if (access("/usr/bin/openbox", X_OK) != 0)
      return false;
    const std::string config = QV_KIOSK_OPENBOX_CONFIG;
    if (access(config.c_str(), R_OK) != 0) {
      why = "the kiosk configuration " + config + " cannot be read";
      return false;
    }
    char folder[] = "/tmp/qv-openbox-XXXXXX";
    if (!mkdtemp(folder))
      return false;
    std::string ready = std::string(folder) + "/ready";
    std::string startup = "/bin/touch " + ready;
    const char* argv[] = {"/usr/bin/openbox", "--config-file", config.c_str(),
                          "--startup",        startup.c_str(), nullptr};
    if (posix_spawn(&gOpenbox, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      return false;
    std::atexit(StopOpenbox);
    // Until its start-up command has run, or it has ended: a window manager that came up after
    // a shorter wait would start managing the windows of a test already running without it.
    bool up = false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!(up = access(ready.c_str(), F_OK) == 0) && std::chrono::steady_clock::now() < end) {
      if (waitpid(gOpenbox, nullptr, WNOHANG) == gOpenbox) {
        gOpenbox = 0; // it ended: nothing for StopOpenbox to stop
        break;
      }
      usleep(25 * 1000);
    }
    std::filesystem::remove_all(folder);
    if (up && WindowManagerPid() != gOpenbox)
      why = "the window manager on the display is not the openbox started here (pid " +
            std::to_string(WindowManagerPid()) + ", not " + std::to_string(gOpenbox) + ")";
    return up;
  }();
  *problem = why;
  return started;
}

int gOtherErrors = 0;
int CountOther(Display*, XErrorEvent* e) {
  if (e->error_code == BadAccess)
    ++gOtherErrors;
  return 0;
}

// Whether another client may grab the combination now (and lets it go again).
bool OtherClientCanGrab(KeySym key, unsigned int modifiers) {
  Display* d = XOpenDisplay(nullptr);
  EXPECT_NE(d, nullptr);
  if (!d)
    return false;
  KeyCode code = XKeysymToKeycode(d, key);
  gOtherErrors = 0;
  auto previous = XSetErrorHandler(CountOther);
  XGrabKey(d, code, modifiers, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return gOtherErrors == 0;
}

class X11KioskTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string error;
    ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
    std::string problem;
    openbox_ = EnsureKioskOpenbox(&problem);
    ASSERT_EQ(problem, "");
    if (!openbox_)
      std::fprintf(stderr, "openbox not running; the grabs are checked on a bare server\n");
  }
  bool openbox_ = false;
};

TEST_F(X11KioskTest, TheLockedSetsHoldTheKeysThatLeadOutOfTheApp) {
  std::vector<std::string> lines;
  X11KeyGrabs grabs({}, [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); });
  ASSERT_TRUE(grabs.Connected());
  struct Key {
    const char* name;
    KeySym key;
    unsigned int modifiers;
  } keys[] = {
      {"Alt+Tab", XK_Tab, Mod1Mask},
      {"Alt+Tab with Num Lock", XK_Tab, Mod1Mask | Mod2Mask},
      {"Alt+F4", XK_F4, Mod1Mask},
      {"Super", XK_Super_L, 0},
      {"Ctrl+Super", XK_Super_L, ControlMask},
      {"Ctrl+Alt+Delete", XK_Delete, ControlMask | Mod1Mask},
      {"Ctrl+Alt+BackSpace", XK_BackSpace, ControlMask | Mod1Mask},
  };
  for (int options : {kPresentationLocked, kPresentationMinimised}) {
    grabs.Apply(options);
    EXPECT_TRUE(grabs.Refused().empty())
        << "the kiosk window manager (" << (openbox_ ? "openbox" : "none")
        << ") must leave every key to us; refused " << grabs.Refused().size();
    for (const Key& k : keys)
      EXPECT_FALSE(OtherClientCanGrab(k.key, k.modifiers)) << k.name << " under " << options;
  }
  for (int options : {kPresentationHidden, kPresentationRevealed, kPresentationNone}) {
    grabs.Apply(options);
    for (const Key& k : keys)
      EXPECT_TRUE(OtherClientCanGrab(k.key, k.modifiers)) << k.name << " under " << options;
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(X11KioskTest, AKeyAnotherClientHoldsIsReportedAndTheRestAreStillTaken) {
  Display* other = XOpenDisplay(nullptr);
  ASSERT_NE(other, nullptr);
  XGrabKey(other, XKeysymToKeycode(other, XK_F4), Mod1Mask, DefaultRootWindow(other), False,
           GrabModeAsync, GrabModeAsync);
  XSync(other, False);
  std::vector<std::string> lines;
  X11KeyGrabs grabs({}, [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); });
  grabs.Apply(kPresentationLocked);
  EXPECT_EQ(grabs.Refused(), std::vector<std::string>{"Alt+F4"});
  EXPECT_EQ(lines, std::vector<std::string>{"[Kiosk] key grab refused: Alt+F4"});
  EXPECT_FALSE(OtherClientCanGrab(XK_Tab, Mod1Mask));
  XCloseDisplay(other);
}

// The pixels of the root window's top-left corner (nothing of ours covers it).
std::vector<unsigned long> RootCorner(Display* d) {
  XImage* image = XGetImage(d, DefaultRootWindow(d), 0, 0, 8, 8, AllPlanes, ZPixmap);
  std::vector<unsigned long> pixels;
  for (int y = 0; image && y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      pixels.push_back(XGetPixel(image, x, y));
  if (image)
    XDestroyImage(image);
  return pixels;
}

// What a desktop-picture setter does: a white root and its picture property.
void SetWhitePicture(Display* d) {
  Window root = DefaultRootWindow(d);
  XSetWindowBackground(d, root, WhitePixel(d, DefaultScreen(d)));
  XClearWindow(d, root);
  long pixmap = 1;
  XChangeProperty(d, root, XInternAtom(d, "_XROOTPMAP_ID", False), XA_PIXMAP, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&pixmap), 1);
  XSync(d, False);
}

TEST_F(X11KioskTest, TheRootIsPaintedBlackAndABackgroundSetLaterIsPaintedOverOnce) {
  Display* setter = XOpenDisplay(nullptr);
  ASSERT_NE(setter, nullptr);
  SetWhitePicture(setter);
  ASSERT_NE(RootCorner(setter), std::vector<unsigned long>(64, 0));

  X11Desktop screens;
  ASSERT_TRUE(screens.Connected());
  ASSERT_EQ(screens.Screens().size(), 1u);
  Platform::ManualExecutor main;
  std::vector<std::string> lines;
  KioskDesktop desktop(
      {&screens, &main, true, true,
       [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); }});
  desktop.Start();
  const std::string line = "[Kiosk] desktop set to black on " + screens.Screens()[0];
  EXPECT_EQ(lines, std::vector<std::string>{line});
  unsigned long black = BlackPixel(setter, DefaultScreen(setter));
  EXPECT_EQ(RootCorner(setter), std::vector<unsigned long>(64, black));
  main.Advance(10s);
  EXPECT_EQ(lines.size(), 1u) << "already black: nothing done, nothing written";

  SetWhitePicture(setter);
  main.Advance(10s);
  EXPECT_EQ(lines.size(), 2u);
  EXPECT_EQ(RootCorner(setter), std::vector<unsigned long>(64, black));
  XCloseDisplay(setter);
}

struct NoSound : AudioSystem {
  std::vector<AudioDeviceInfo> Devices(bool) override { return {}; }
  std::optional<std::string> DefaultDevice(bool) override { return std::nullopt; }
  bool SetDefaultDevice(bool, const std::string&) override { return false; }
  std::vector<double> ChannelVolumes(const std::string&) override { return {}; }
  bool SetVolume(const std::string&, double) override { return false; }
  std::optional<bool> Muted(const std::string&) override { return std::nullopt; }
  bool SetMuted(const std::string&, bool) override { return false; }
};

nlohmann::json Handle(TerminalSettings& settings, const std::string& op) {
  std::optional<nlohmann::json> answer;
  settings.Handle(op, nlohmann::json::array(),
                  [&](std::optional<nlohmann::json> a) { answer = a; });
  return answer.value_or(nullptr);
}

TEST_F(X11KioskTest, StartupBuildsTheKioskShellOnlyForTheKioskAccountsShellLaunch) {
  struct Case {
    const char* user;
    std::vector<std::string> arguments;
    bool kiosk;
  } cases[] = {
      {"alice", {"quorvane", "--kiosk-shell"}, false},
      {"QuorvaneKiosk", {"quorvane"}, false},
      {"QuorvaneKiosk", {"quorvane", "--kiosk-shell"}, true},
  };
  for (const Case& c : cases) {
    Display* setter = XOpenDisplay(nullptr);
    ASSERT_NE(setter, nullptr);
    SetWhitePicture(setter);
    Platform::ManualExecutor main;
    std::vector<std::string> lines;
    Platform::MemorySettings stored;
    KioskStartup startup{
        .arguments = c.arguments,
        .main = &main,
        .clock = &main.Clock(),
        .log = [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); },
        .userName = c.user,
        .settings = &stored,
        .systemBus = Platform::Testing::UnreachableBus()};
    startup.helper.socketPath = "/nonexistent/kioskd.sock";
    startup.helper.unitPaths = {};
    startup.audio = std::make_shared<NoSound>();
    startup.logindIdleHint = false; // no logind here; its mock has a program of its own
    std::unique_ptr<KioskRuntime> rt = StartKiosk(startup);
    ASSERT_TRUE(rt && rt->settings && rt->lockdown);
    EXPECT_EQ(rt->desktop != nullptr, c.kiosk) << c.user;
    unsigned long black = BlackPixel(setter, DefaultScreen(setter));
    EXPECT_EQ(RootCorner(setter) == std::vector<unsigned long>(64, black), c.kiosk) << c.user;
    EXPECT_EQ(Handle(*rt->settings, "audio")["error"], c.kiosk ? "not_unlocked" : "not_kiosk");

    KioskHelperStatus status;
    status.kioskSession = true;
    rt->FollowHelperStatus(status);
    const bool kioskUser = std::string(c.user) == "QuorvaneKiosk";
    EXPECT_EQ(rt->lockdown->IsEnabled(), kioskUser) << "the helper's word decides, for its account";
    EXPECT_EQ(OtherClientCanGrab(XK_Tab, Mod1Mask), !kioskUser) << c.user;
    status.kioskSession = false; // maintenance: the helper ended the kiosk session
    rt->FollowHelperStatus(status);
    EXPECT_FALSE(rt->lockdown->IsEnabled());
    rt->presentation->Apply(kPresentationNone); // what leaving full screen applies next
    EXPECT_TRUE(OtherClientCanGrab(XK_Tab, Mod1Mask));
    XCloseDisplay(setter);
  }
}

TEST_F(X11KioskTest, TheIdleTimeIsTheServersAndInputResetsIt) {
  X11IdleTime idle;
  // The server's idle time grows while nobody touches it: read until it has passed 250 ms.
  std::optional<std::chrono::milliseconds> before = idle.Read();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (before && *before < 250ms && std::chrono::steady_clock::now() < deadline) {
    usleep(10 * 1000);
    before = idle.Read();
  }
  ASSERT_TRUE(before);
  EXPECT_GE(*before, 250ms);
  ASSERT_EQ(std::system("xdotool mousemove 10 10 mousemove 20 20 >/dev/null 2>&1"), 0);
  std::optional<std::chrono::milliseconds> after = idle.Read();
  ASSERT_TRUE(after);
  EXPECT_LT(*after, *before);
}

TEST_F(X11KioskTest, TheServersOutputIsListedAsTheOneDisplay) {
  X11Displays source;
  std::vector<DisplayInfo> online = source.OnlineDisplays();
  ASSERT_EQ(online.size(), 1u);
  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  int width = DisplayWidth(d, DefaultScreen(d)), height = DisplayHeight(d, DefaultScreen(d));
  XCloseDisplay(d);
  nlohmann::json reply = DisplaysReply(online, std::nullopt);
  EXPECT_EQ(reply["topology"], "single");
  const nlohmann::json& record = reply["displays"][0];
  EXPECT_EQ(record["id"], std::to_string(online[0].id));
  EXPECT_EQ(record["primary"], true);
  EXPECT_EQ(record["active"], true);
  EXPECT_EQ(record["x"], 0);
  EXPECT_EQ(record["width"], width);
  EXPECT_EQ(record["height"], height);
  EXPECT_EQ(record["refresh"], 60) << "Xvfb's modes carry no dot clock";
  EXPECT_EQ(record["number"], 1);
  EXPECT_FALSE(record["modes"].empty());
}

std::string Query() {
  std::string out;
  FILE* pipe = popen("setxkbmap -query", "r");
  char buffer[256];
  while (pipe && fgets(buffer, sizeof buffer, pipe))
    out += buffer;
  if (pipe)
    pclose(pipe);
  return out;
}

TEST_F(X11KioskTest, AKeyboardLayoutIsEnabledSelectedAndReadBack) {
  ASSERT_EQ(std::system("setxkbmap -layout us -variant ''"), 0);
  X11Keyboard keyboard;
  std::vector<std::string> lines;
  auto log = [&](std::string_view t, std::optional<CSLevel>) { lines.emplace_back(t); };
  nlohmann::json before = KeyboardReport(keyboard);
  EXPECT_EQ(before["current"], "us");
  EXPECT_EQ(SetKeyboard(keyboard, "de(nodeadkeys)", log), nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_EQ(keyboard.Enabled(), (std::vector<std::string>{"us", "de(nodeadkeys)"}));
  EXPECT_EQ(keyboard.Current(), "de(nodeadkeys)");
  std::string query = Query();
  EXPECT_NE(query.find("us,de"), std::string::npos) << query;
  EXPECT_NE(query.find(",nodeadkeys"), std::string::npos) << query;
  nlohmann::json after = KeyboardReport(keyboard);
  int selected = 0;
  for (const auto& l : after["layouts"])
    if (l["selected"] == true) {
      ++selected;
      EXPECT_EQ(l["id"], "de(nodeadkeys)");
      EXPECT_EQ(l["enabled"], true);
    }
  EXPECT_EQ(selected, 1);
  // Back to the first layout: already enabled, only selected.
  EXPECT_EQ(SetKeyboard(keyboard, "us", log), nlohmann::json::parse(R"({"ok":true})"));
  EXPECT_EQ(keyboard.Current(), "us");
  EXPECT_EQ(keyboard.Enabled().size(), 2u);
  EXPECT_EQ(lines.back(), "[Terminal] keyboard layout: us");
}

// Two layouts and a third to add; notes any call on the main thread (the catalogue is a large
// file to read and enabling a layout runs setxkbmap).
struct NoteKeyboard : KeyboardLayouts {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::atomic<bool> askedOnMainThread{false};
  std::atomic<int> enables{0};
  std::mutex mutex; // guards enabled and current
  std::vector<std::string> enabled{"us"};
  std::string current = "us";

  void Note() {
    if (std::this_thread::get_id() == mainThread)
      askedOnMainThread = true;
  }
  // The current layout, as the test reads it (not a call to note).
  std::string Selected() {
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  }
  std::vector<KeyboardLayoutInfo> Installed() override {
    Note();
    return {{"us", "English (US)", true}, {"de", "German", true}, {"fr", "French", true}};
  }
  std::vector<std::string> Enabled() override {
    Note();
    std::lock_guard<std::mutex> lock(mutex);
    return enabled;
  }
  std::optional<std::string> Current() override {
    Note();
    std::lock_guard<std::mutex> lock(mutex);
    return current;
  }
  std::optional<std::string> Enable(const std::string& id) override {
    Note();
    std::lock_guard<std::mutex> lock(mutex);
    enabled.push_back(id);
    ++enables;
    return std::nullopt;
  }
  std::optional<std::string> Select(const std::string& id) override {
    Note();
    std::lock_guard<std::mutex> lock(mutex);
    current = id;
    return std::nullopt;
  }
};

// The kiosk helper's socket: each connection's request is answered with the next reply.
class ScriptedHelper {
public:
  ScriptedHelper(const std::string& path, std::vector<nlohmann::json> replies) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    listen(listener_, 4);
    thread_ = std::thread([this, replies] {
      for (const nlohmann::json& reply : replies) {
        int fd = accept(listener_, nullptr, nullptr);
        if (fd < 0)
          return;
        Platform::Ipc::FrameDecoder decoder;
        nlohmann::json request;
        (void)Platform::Ipc::ReadFrame(fd, decoder, &request, std::chrono::seconds(5));
        const std::string payload = reply.dump();
        std::string frame(4, '\0');
        for (int b = 0; b < 4; ++b)
          frame[b] = static_cast<char>((payload.size() >> (8 * b)) & 0xff);
        frame += payload;
        (void)!write(fd, frame.data(), frame.size());
        close(fd);
      }
    });
  }
  ~ScriptedHelper() {
    shutdown(listener_, SHUT_RDWR); // an accept still waiting ends
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }

private:
  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

// The kiosk shell's keyboard layouts (restored at start, listed, set) and the zone list read
// for a new time zone: each away from the main thread, answered on it.
TEST_F(X11KioskTest, KeyboardLayoutsAndTheZoneListAreReadOffTheMainThread) {
  std::string made = (std::filesystem::temp_directory_path() / "qv-kkeys-XXXXXX").string();
  ASSERT_NE(mkdtemp(made.data()), nullptr);
  const std::filesystem::path dir = made;
  std::ofstream(dir / "unit.socket") << "[Socket]\n";
  // The zone list is a regular file: the program reads only regular files (a pipe here is
  // refused without blocking), so this no longer proves on which thread it is read.
  const std::filesystem::path zones = dir / "tzdata.zi";
  std::ofstream(zones) << "Z Europe/Berlin 0:53:28 - LMT 1893 Ap\n"
                          "L Europe/Berlin Arctic/Longyearbyen\n";
  ScriptedHelper helper(
      (dir / "k.sock").string(),
      {{{"ok", true}, {"unlockToken", "t0k"}, {"expiresInSeconds", 600}}, {{"ok", true}}});

  Platform::ManualExecutor main;
  auto pump = [&](const std::function<bool()>& done) {
    for (int i = 0; i < 2000 && !done(); ++i) {
      main.RunPending();
      if (!done())
        usleep(5 * 1000);
    }
    return done();
  };
  auto keyboard = std::make_shared<NoteKeyboard>();
  Platform::MemorySettings stored;
  // The layouts chosen at this terminal, to come back at the kiosk shell's start.
  stored.Set(kKeyboardSettingsKey, {{"enabled", {"us", "de"}}, {"current", "de"}});
  KioskStartup startup{.arguments = {"quorvane", "--kiosk-shell"},
                       .main = &main,
                       .clock = &main.Clock(),
                       .log = [](std::string_view, std::optional<CSLevel>) {},
                       .userName = "QuorvaneKiosk",
                       .settings = &stored,
                       .systemBus = Platform::Testing::UnreachableBus()};
  startup.helper.socketPath = (dir / "k.sock").string();
  startup.helper.unitPaths = {(dir / "unit.socket").string()};
  startup.helper.serverUid = getuid();
  startup.audio = std::make_shared<NoSound>();
  startup.keyboard = keyboard;
  startup.tzdataPath = zones.string();
  startup.logindIdleHint = false;
  startup.networkManager = false;
  startup.bluetooth = false;
  std::unique_ptr<KioskRuntime> rt = StartKiosk(startup);
  ASSERT_TRUE(pump([&] { return keyboard->Selected() == "de"; }));
  EXPECT_EQ(keyboard->enables.load(), 1);

  auto call = [&](const std::string& op, nlohmann::json args) {
    std::optional<nlohmann::json> answer;
    rt->settings->Handle(op, args, [&](std::optional<nlohmann::json> a) {
      answer = a.value_or(nlohmann::json("none"));
    });
    EXPECT_TRUE(pump([&] { return answer.has_value(); })) << op;
    return answer.value_or(nullptr);
  };
  bool unlocked = false;
  rt->settings->Unlock("pw", [&](nlohmann::json a) { unlocked = a.value("ok", false); });
  ASSERT_TRUE(pump([&] { return unlocked; }));
  nlohmann::json layouts = call("keyboard", nlohmann::json::array());
  EXPECT_EQ(layouts["current"], "de") << layouts.dump();
  EXPECT_EQ(layouts["layouts"].size(), 3u) << layouts.dump();
  EXPECT_EQ(call("setKeyboard", nlohmann::json::array({"fr"})), (nlohmann::json{{"ok", true}}));
  EXPECT_EQ(keyboard->Selected(), "fr");
  EXPECT_FALSE(keyboard->askedOnMainThread) << "the layouts were asked on the main thread";

  nlohmann::json zone = call("setTimeZone", nlohmann::json::array({"Arctic/Longyearbyen"}));
  EXPECT_EQ(zone["ok"], true) << zone.dump();
  rt.reset();
  std::filesystem::remove_all(dir);
}

} // namespace

namespace {

// Runs the GTK main loop until `done` holds or about five seconds of iterations have passed.
template <typename Done> bool PumpUntil(Done done) {
  for (int i = 0; i < 500 && !done(); ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (!done())
      usleep(10 * 1000);
  }
  return done();
}

struct TopWindow {
  Window id = 0;
  XWindowAttributes attributes{};
};

// The mapped override-redirect windows on the root (the label panels).
std::vector<TopWindow> MappedPopups(Display* d) {
  std::vector<TopWindow> found;
  Window root = 0, parent = 0, *children = nullptr;
  unsigned int count = 0;
  XSync(d, False);
  if (!XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count))
    return found;
  for (unsigned int i = 0; i < count; ++i) {
    TopWindow w{children[i], {}};
    if (XGetWindowAttributes(d, w.id, &w.attributes) && w.attributes.override_redirect &&
        w.attributes.map_state == IsViewable)
      found.push_back(w);
  }
  if (children)
    XFree(children);
  return found;
}

gboolean CountPress(GtkWidget*, GdkEventButton*, gpointer count) {
  ++*static_cast<int*>(count);
  return TRUE;
}

// The start stands no clock or settings file of the process's own in for one left out: it cannot
// be started without each. (Dependent on the struct, so that a refusal reads as false.)
template <class S>
constexpr bool kStartWithoutBus = requires(Platform::MainExecutor* m, Platform::Clock* c,
                                           Platform::Settings* s) {
  S{.main = m, .clock = c, .log = [](std::string_view, std::optional<CSLevel>) {}, .settings = s};
};
template <class S>
constexpr bool kStartWhole = requires(Platform::MainExecutor* m, Platform::Clock* c,
                                      Platform::Settings* s, Platform::BusSource bus) {
  S{.main = m,
    .clock = c,
    .log = [](std::string_view, std::optional<CSLevel>) {},
    .settings = s,
    .systemBus = bus};
};
static_assert(kStartWhole<KioskStartup>);
static_assert(!kStartWithoutBus<KioskStartup>);

} // namespace

TEST(LabelFontFactorTest, ShorterTextsAreLarger) {
  struct Case {
    const char* text;
    double factor;
  } cases[] = {{"1", 0.6},     {"12", 0.6},      {"1 \u00b7 3", 0.3},          {"123", 0.3},
               {"12345", 0.3}, {"123456", 0.14}, {"1 \u00b7 2 \u00b7 3", 0.14}};
  for (const Case& c : cases)
    EXPECT_DOUBLE_EQ(LabelFontFactor(c.text), c.factor) << c.text;
}

TEST_F(X11KioskTest, ALabelCoversTheMiddleSquareAndTakesNeitherFocusNorClicks) {
  // A full-screen window of the app under it, focused, as the settings page would be.
  GtkWidget* page = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(page), FALSE);
  gtk_window_move(GTK_WINDOW(page), 0, 0);
  gtk_window_set_default_size(GTK_WINDOW(page), 1920, 1080);
  gtk_widget_add_events(page, GDK_BUTTON_PRESS_MASK);
  int presses = 0;
  g_signal_connect(page, "button-press-event", G_CALLBACK(CountPress), &presses);
  gtk_widget_show(page);
  gtk_window_present(GTK_WINDOW(page));
  ASSERT_TRUE(PumpUntil([&] { return gtk_window_is_active(GTK_WINDOW(page)) || !openbox_; }));

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window focusBefore = 0;
  int revert = 0;
  XGetInputFocus(d, &focusBefore, &revert);
  const size_t popupsBefore = MappedPopups(d).size();

  GtkLabelPanels panels;
  Platform::Screen screen;
  screen.frame = {0, 0, 1920, 1080};
  std::unique_ptr<LabelPanel> panel = panels.Show(screen, "1 \u00b7 3");
  ASSERT_TRUE(PumpUntil([&] { return MappedPopups(d).size() == popupsBefore + 1; }));
  std::vector<TopWindow> popups = MappedPopups(d);
  const TopWindow label = popups.back(); // newest on top
  EXPECT_EQ(label.attributes.x, 690);
  EXPECT_EQ(label.attributes.y, 270);
  EXPECT_EQ(label.attributes.width, 540);
  EXPECT_EQ(label.attributes.height, 540);

  Window focusAfter = 0;
  XGetInputFocus(d, &focusAfter, &revert);
  EXPECT_EQ(focusAfter, focusBefore) << "showing the label moved the focus";
  if (openbox_) {
    EXPECT_TRUE(gtk_window_is_active(GTK_WINDOW(page)));
  }

  int rects = -1, ordering = 0;
  XRectangle* input = XShapeGetRectangles(d, label.id, ShapeInput, &rects, &ordering);
  EXPECT_EQ(rects, 0) << "the label has an input area";
  if (input)
    XFree(input);

  // A click in the middle of the label reaches the page under it.
  XTestFakeMotionEvent(d, DefaultScreen(d), 960, 540, CurrentTime);
  XTestFakeButtonEvent(d, 1, True, CurrentTime);
  XTestFakeButtonEvent(d, 1, False, CurrentTime);
  XSync(d, False);
  EXPECT_TRUE(PumpUntil([&] { return presses > 0; })) << "the click did not reach the page";

  panel.reset();
  EXPECT_TRUE(PumpUntil([&] { return MappedPopups(d).size() == popupsBefore; }));
  XCloseDisplay(d);
  gtk_widget_destroy(page);
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}
