// The program's kiosk side on a real X server: who starts locked, the lockdown following the
// helper's status (a helper socket served by this test), power requests answered on the main
// thread from a worker, and the menu reveal and the shell's kiosk calls over the program's own
// stream window in kiosk full screen.

#include "app/entry/ProgramKiosk.h"
#include "app/entry/ProgramServices.h"
#include "app/entry/ProgramWindows.h"
#include "app/entry/ProgramWindowsTestNeighbours.h"
#include "app/kiosk/KioskMenuReveal.h"
#include "app/shell/Bridge.h"
#include "app/support/UpdateController.h"

#include "app/kiosk/TerminalAudio.h"
#include "app/windows/GtkWindowSystem.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/http/HttpClient.h"
#include "platform/http/testing/FakeHttpClient.h"
#include "platform/ipc/IpcFrame.h"
#include "platform/screen/ScreenProvider.h"
#include "platform/settings/Settings.h"
#include "platform/testing/GivenBus.h"
#include "platform/testing/MainLoopWait.h"
#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

namespace Quorvane::Entry {
namespace {

using nlohmann::json;
namespace Ipc = Platform::Ipc;

using Platform::Testing::RunUntil;

// An audio system with no devices: it answers with empty lists, nullopt or false, so what the
// audio operations reply comes from their own defaults.
// EveryTerminalOperationIsServedAndTheAppSideOnesAnswer reads that as empty outputs and inputs,
// volume 0 and not muted. Devices is the call that notes which thread asked. mainThread is taken
// at construction, so the object has to be made on the main thread, as MakeKiosk does.
struct NoSound : Kiosk::AudioSystem {
  // Whether any call came on the main thread, the one that made it (a sound server may take
  // seconds to answer).
  const std::thread::id mainThread = std::this_thread::get_id();
  // Atomic because Devices may set it on a worker while the test reads it on the main thread. It
  // is set and not cleared, so one call on the main thread is enough to show.
  std::atomic<bool> askedOnMainThread{false};
  std::vector<Kiosk::AudioDeviceInfo> Devices(bool) override {
    if (std::this_thread::get_id() == mainThread)
      askedOnMainThread = true;
    return {};
  }
  std::optional<std::string> DefaultDevice(bool) override { return std::nullopt; }
  bool SetDefaultDevice(bool, const std::string&) override { return false; }
  std::vector<double> ChannelVolumes(const std::string&) override { return {}; }
  bool SetVolume(const std::string&, double) override { return false; }
  std::optional<bool> Muted(const std::string&) override { return std::nullopt; }
  bool SetMuted(const std::string&, bool) override { return false; }
};

// A helper socket that answers every request with `reply`, one connection at a time.
class FakeHelper {
public:
  // Binds and listens at once, so a client can connect and queue in the backlog before an answerer
  // runs. A failure leaves listener_ at -1, which Listening() reports and MakeKiosk asserts on.
  explicit FakeHelper(const std::filesystem::path& dir) : path_((dir / "k.sock").string()) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address was zeroed above and the copy stops one byte short of the field, so the path
    // stays terminated whatever its length.
    std::strncpy(address.sun_path, path_.c_str(), sizeof address.sun_path - 1);
    // bind fails on a path that already exists, so a socket file left there goes first.
    unlink(path_.c_str());
    if (bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener_, 4) != 0) {
      close(listener_);
      listener_ = -1;
    }
  }
  // The thread polls and accepts on listener_, so the descriptor is closed only after Stop has
  // joined it; closed sooner, its number could be reused under the thread. The path is unlinked
  // last, which is why a second helper on the same path may be made only once this one is gone.
  ~FakeHelper() {
    if (listener_ >= 0)
      shutdown(listener_, SHUT_RDWR);
    Stop();
    if (listener_ >= 0)
      close(listener_);
    unlink(path_.c_str());
  }
  // Answers the next `count` requests with `reply`.
  // A request the program makes beyond the count (a status read at an activation) stays queued for
  // the next answerer: the count only says when this answerer may end.
  void Answer(json reply, int count) {
    // One answerer at a time: assigning to a std::thread that is still joinable would terminate
    // the program, and two answerers would compete for the same connections.
    Stop();
    // The reply and the count are captured by value because the thread outlives this call.
    thread_ = std::thread([this, reply, count] {
      for (int i = 0; i < count; ++i) {
        int fd = AcceptUnlessStopped();
        // Stopped, or the listener failed: the answerer ends with part of its count unused.
        if (fd < 0)
          return;
        Ipc::FrameDecoder decoder;
        json request;
        // The request is read whole before the reply goes out. One that doesn't arrive within five
        // seconds gets its connection closed without a reply, and still uses up one of the count.
        if (Ipc::ReadFrame(fd, decoder, &request, std::chrono::seconds(5)) == Ipc::IoResult::kOk) {
          const std::string payload = reply.dump();
          // A frame is the payload's length in four bytes, lowest byte first, then the JSON text.
          // {"ok":true} is 11 bytes long and goes out after 0b 00 00 00; a payload of 300 bytes
          // (0x012c) would follow 2c 01 00 00.
          std::string frame(4, '\0');
          const uint32_t n = static_cast<uint32_t>(payload.size());
          for (int b = 0; b < 4; ++b)
            frame[b] = static_cast<char>((n >> (8 * b)) & 0xff);
          frame += payload;
          (void)!write(fd, frame.data(), frame.size());
        }
        close(fd);
      }
    });
  }
  // Answers every request with `answer(request)` until the next answerer or the end, and keeps
  // the "cmd" of each request (read through Commands()).
  void Serve(std::function<json(const json& request)> answer) {
    // The loop below has no count, so it ends through Stop (from the next answerer or the
    // destructor) or through a failing listener.
    Stop();
    thread_ = std::thread([this, answer] {
      for (;;) {
        int fd = AcceptUnlessStopped();
        if (fd < 0)
          return;
        Ipc::FrameDecoder decoder;
        json request;
        if (Ipc::ReadFrame(fd, decoder, &request, std::chrono::seconds(5)) == Ipc::IoResult::kOk) {
          {
            // The command is kept before the reply is written, so a caller that has its answer
            // finds the command in Commands() already. The bridge test compares the list right
            // after each reply and depends on this order. The lock is let go before `answer` runs.
            std::lock_guard<std::mutex> hold(commandsLock_);
            commands_.push_back(request.value("cmd", ""));
          }
          WriteReply(fd, answer(request));
        }
        close(fd);
      }
    });
  }
  // Gives back a copy made under the lock, so the caller can go through it while the serving
  // thread appends.
  std::vector<std::string> Commands() {
    std::lock_guard<std::mutex> hold(commandsLock_);
    return commands_;
  }
  // Takes two requests, the second only once `second` is set, answers the second and then,
  // once `older` is set, the first: an older answer that arrives last.
  void AnswerNewerFirst(json older, json newer, std::atomic<bool>* firstRead,
                        std::atomic<bool>* second, std::atomic<bool>* releaseOlder) {
    // The thread keeps pointers to the caller's three flags, so they have to outlive it. Its waits
    // also watch stop_, so Stop can join it even when a flag is never set.
    Stop();
    thread_ = std::thread([this, older, newer, firstRead, second, releaseOlder] {
      int fds[2] = {-1, -1};
      for (int i = 0; i < 2; ++i) {
        // The second connection is not accepted before `second` is set; until then it waits in the
        // listener's backlog. The first request is taken at once.
        while (i == 1 && !second->load() && !stop_.load())
          usleep(1000);
        fds[i] = AcceptUnlessStopped();
        if (fds[i] < 0)
          break;
        Ipc::FrameDecoder decoder;
        json request;
        (void)Ipc::ReadFrame(fds[i], decoder, &request, std::chrono::seconds(5));
        // Tells the test that the first request has reached the helper, so a request the test
        // makes from here on is the newer one.
        if (i == 0)
          firstRead->store(true);
      }
      // Index 1 is the newer request and is answered first; index 0 is held back until
      // `releaseOlder`. Both connections stay open meanwhile, so each client call is still waiting
      // for its own answer.
      for (int i : {1, 0}) {
        while (i == 0 && !releaseOlder->load() && !stop_.load())
          usleep(1000);
        // A connection that was not accepted, because of a stop or a failed accept, is still -1
        // and has nothing to answer or close.
        if (fds[i] < 0)
          continue;
        WriteReply(fds[i], i == 1 ? newer : older);
        close(fds[i]);
      }
    });
  }
  // Writes `reply` in the same framing as Answer: a four-byte length, lowest byte first, then the
  // JSON text. Closing the descriptor is left to the caller.
  static void WriteReply(int fd, const json& reply) {
    const std::string payload = reply.dump();
    std::string frame(4, '\0');
    const uint32_t n = static_cast<uint32_t>(payload.size());
    for (int b = 0; b < 4; ++b)
      frame[b] = static_cast<char>((n >> (8 * b)) & 0xff);
    frame += payload;
    (void)!write(fd, frame.data(), frame.size());
  }
  const std::string& Path() const { return path_; }
  bool Listening() const { return listener_ >= 0; }

private:
  // Ends the answerer still waiting for requests that may never come (fewer than it was told to
  // expect), so that a test moving on to its next answer cannot wait on it for good.
  void Stop() {
    // The flag is cleared only after the join. Cleared sooner, the old thread could miss it and go
    // on waiting; left set, the next answerer would end at its first accept.
    stop_ = true;
    if (thread_.joinable())
      thread_.join();
    stop_ = false;
  }
  // Waits for a connection in steps of 20 ms, so a stop is noticed within about that time instead
  // of blocking in accept. A timeout or an interrupted poll goes round again; a stop, another poll
  // error or an event without POLLIN gives -1, on which the answerers stop accepting.
  int AcceptUnlessStopped() {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      const int ready = poll(&p, 1, 20);
      if (ready > 0)
        return (p.revents & POLLIN) != 0 ? accept(listener_, nullptr, nullptr) : -1;
      if (ready < 0 && errno != EINTR)
        return -1;
    }
    return -1;
  }

  std::string path_;
  int listener_ = -1;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex commandsLock_; // the serving thread writes, the test reads
  std::vector<std::string> commands_;
};

// Holds one kiosk side with the pieces it runs on: a helper on a private socket, settings in
// memory, a sound system without devices and a recorded power request. A test calls MakeKiosk
// first, then MakeWindows when it needs the stream window, which takes its presentation and
// lockdown from that kiosk. `lines` gathers the log of the kiosk side, the windows and the update
// controller together.
class ProgramKioskTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string why;
    // GTK needs a display, so without an X server the test is skipped. TearDown runs even then,
    // with dir_ empty and the pointers null, hence its checks.
    if (!Platform::Testing::XvfbDisplay::Ensure(&why))
      GTEST_SKIP() << why;
    std::string dir = (std::filesystem::temp_directory_path() / "qv-pkiosk-XXXXXX").string();
    // mkdtemp writes the made name over the X's, so it needs the string's own buffer and not a
    // constant.
    dir_ = mkdtemp(dir.data());
    // Just the path: the file is written by MakeKiosk when the helper is to count as installed.
    unit_ = dir_ / "quorvane-kioskd.socket";
  }
  // Takes the parts down against the way they were joined. The kiosk lets go of the windows first;
  // the window drops its raw pointer to `program` before that goes; the kiosk follows `program`,
  // which was given its presentation and lockdown. The update controller goes after the kiosk,
  // whose terminal operations were given a reference to it, and the helper goes once its client is
  // gone.
  void TearDown() override {
    if (kiosk)
      kiosk->DetachWindows();
    if (program)
      program->Shutdown();
    if (window)
      window->SetHooks(nullptr);
    program.reset();
    window.reset();
    kiosk.reset();
    updates_.controller.reset(); // before the queues it posts to
    updates_.videoWatch.reset();
    updates_.ownedTimers.reset();
    updates_.ownedWorker.reset();
    helper.reset();
    // The condition never holds, so this simply runs the main loop for a short fixed time: work
    // already posted to it gets to run while the fixture's members still exist.
    RunUntil([] { return false; }, 0.05);
    if (!dir_.empty())
      std::filesystem::remove_all(dir_);
  }

  // The kiosk side as `user` launched with `arguments`; the helper counts as installed when
  // `installed`, answering on this test's socket.
  void MakeKiosk(const std::string& user, std::vector<std::string> arguments, bool installed) {
    // The old helper goes before the new one is made, as both use the same path: a plain
    // assignment would build the new one first, and the old destructor would then unlink the new
    // socket's file.
    helper.reset();
    helper = std::make_unique<FakeHelper>(dir_);
    ASSERT_TRUE(helper->Listening());
    // The unit file is the difference between installed and not installed; the socket listens in
    // both cases. It is not removed here, so a test that makes several kiosks removes it between
    // them if it must not carry over.
    if (installed)
      std::ofstream(unit_) << "[Socket]\n";
    ProgramKiosk::Environment env{
        .startup = {.arguments = std::move(arguments),
                    .main = &main,
                    .clock = kioskClock,
                    .log = [this](std::string_view line,
                                  std::optional<CSLevel>) { lines.emplace_back(line); },
                    .userName = user,
                    .settings = &settings,
                    .systemBus = Platform::Testing::UnreachableBus()},
        .requestPower = [this](bool restart) -> std::optional<std::string> {
          // This runs on the kiosk's worker thread. The test reads what it records after the
          // answer has come back, and sets powerError before it asks.
          powerOnMainThread = g_main_context_is_owner(g_main_context_default());
          powerRequests.push_back(restart ? "restart" : "shutdown");
          return powerError;
        }};
    // Points the helper client at this test's socket and unit file instead of the system's. The
    // expected server uid is this process's own, since the process itself is the other end of the
    // socket.
    env.startup.helper.socketPath = helper->Path();
    env.startup.helper.unitPaths = {unit_.string()};
    env.startup.helper.serverUid = getuid();
    // The fixture keeps a share of the sound system, so a test can look at its flag after the
    // kiosk has used it.
    sound = std::make_shared<NoSound>();
    env.startup.audio = sound;
    env.startup.logindIdleHint = false; // logind's mock runs in the kiosk tests' own program
    kiosk = std::make_unique<ProgramKiosk>(std::move(env));
  }

  // The program's stream window and its stream windows, attached to the kiosk side.
  void MakeWindows() {
    // Needs MakeKiosk to have run. The kiosk is attached after `program` exists and before the
    // window is shown.
    window =
        StreamWindow::Create({.main = &main,
                              .clock = &Platform::SystemClock::Shared(),
                              .settings = &settings,
                              .log = [this](std::string_view line) { lines.emplace_back(line); },
                              .closeRequested = [] { return false; },
                              .firstFrame = [] {}});
    // The neighbours fill in the rest of what ProgramWindows needs. The presentation, the lockdown
    // and the full-screen callback are then set to the real kiosk's, so window and kiosk act on
    // the same state in both directions. `inputHold` is the fixture's own, which lets a test take
    // and release a hold by hand.
    auto env =
        neighbours.Unwatched(main, Platform::SystemClock::Shared(), settings, screens, inputHold,
                             window, [this](std::string_view line) { lines.emplace_back(line); });
    env.presentation = &kiosk->Presentation();
    env.lockdown = &kiosk->Lockdown();
    env.kioskWindowChanged = [this](Windows::WindowRef w, bool entered) {
      kiosk->KioskFullScreenChanged(w, entered);
    };
    program = std::make_unique<ProgramWindows>(std::move(env));
    // The window gets a plain pointer to `program`, which TearDown clears again before `program`
    // is destroyed.
    window->SetHooks(program.get());
    kiosk->AttachProgramWindows(*program);
    window->Show();
    // At the screen's origin, the window's coordinates and the screen's coincide, so the pointer
    // positions used by the tests, such as (40, 40), fall on it.
    gtk_window_move(GTK_WINDOW(window->Widget()), 0, 0);
    // Mapping is finished by the X server's events, so the main loop has to run before the window
    // can be relied on to be on the screen.
    ASSERT_TRUE(RunUntil([&] { return gtk_widget_get_mapped(window->Widget()); }));
  }

  // The app update controller as the program makes it (made on first use, gone before the kiosk).
  Support::UpdateController& Updates() {
    // Later calls give the same controller, so a test can compare a terminal reply with the status
    // of the very object that served it.
    if (!updates_.controller) {
      Support::UpdateServiceConfig service;
      service.currentVersion = kClientBuildVersion;
      updates_ =
          MakeProgramUpdates({.main = &main,
                              .clock = &Platform::SystemClock::Shared(),
                              .settings = &settings,
                              .http = &updateHttp_, // no routes: every check finds no service
                              .service = service,
                              .installRoot = dir_ / "updates",
                              .showMessage = [](const std::string&) {},
                              .relaunch = [](const std::filesystem::path&) {},
                              .log = [this](std::string_view line) { lines.emplace_back(line); }});
    }
    return *updates_.controller;
  }

  // Asks for the helper's status and runs the main loop until the callback comes; false when it
  // doesn't come in time. True means that the read is over, not that the helper gave a usable
  // status: a refused or malformed reply completes it too.
  bool Refresh() {
    bool done = false;
    kiosk->RefreshHelperStatus([&] { done = true; });
    return RunUntil([&] { return done; });
  }

  std::filesystem::path dir_, unit_;
  Platform::FakeHttpClient updateHttp_;
  ProgramUpdates updates_;
  Platform::GlibMainExecutor main;
  Platform::MemorySettings settings;
  Platform::GdkScreenProvider screens;
  std::vector<std::string> lines;
  std::vector<std::string> powerRequests;
  // What the next power request answers: nullopt for taken, a text for the reason it was not.
  std::optional<std::string> powerError;
  // Starts true, so a test that finds it false knows the power request ran and wrote it.
  bool powerOnMainThread = true;
  std::shared_ptr<NoSound> sound;
  std::unique_ptr<FakeHelper> helper;
  std::unique_ptr<ProgramKiosk> kiosk;
  // Read when MakeKiosk builds the environment, so a test that wants a clock of its own sets this
  // before calling it.
  Platform::Clock* kioskClock = &Platform::SystemClock::Shared();
  Platform::LocalInputHold inputHold;
  Quorvane::Entry::ProgramWindowsNeighbours neighbours;
  std::shared_ptr<StreamWindow> window;
  std::unique_ptr<ProgramWindows> program;
};

// Locking at launch takes both the kiosk account and the --kiosk-shell argument; either alone
// starts unlocked. After that the helper's answers move the lockdown for the kiosk account and
// leave another user's launch unlocked. The second case, for example, starts unlocked and stays so
// when the helper says the session is on, while the third starts unlocked and becomes locked.
TEST_F(ProgramKioskTest, OnlyTheKioskAccountsShellStartsLockedAndTheHelperHasTheLastWord) {
  struct Case {
    const char* user;
    std::vector<std::string> arguments;
    bool lockedAtStart;
  } cases[] = {
      {"alice", {"quorvane"}, false},
      {"alice", {"quorvane", "--kiosk-shell"}, false},
      {"QuorvaneKiosk", {"quorvane"}, false},
      {"QuorvaneKiosk", {"quorvane", "--kiosk-shell"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.user) + " " + c.arguments.back());
    ASSERT_NO_FATAL_FAILURE(MakeKiosk(c.user, c.arguments, true));
    EXPECT_EQ(kiosk->LockdownOn(), c.lockedAtStart);
    EXPECT_EQ(kiosk->IsKioskMode(), c.lockedAtStart);
    // Cleared so that the count below is of the refusal alone: a refused action writes one line to
    // the log, an allowed one none.
    lines.clear();
    EXPECT_EQ(kiosk->Refuses("quit"), c.lockedAtStart);
    EXPECT_EQ(lines.size(), c.lockedAtStart ? 1u : 0u);

    // The helper says the kiosk session is on (a later launch, not as the shell) or off
    // (maintenance): the lockdown follows it, for the kiosk account only.
    helper->Answer(json{{"ok", true}, {"kioskSession", true}, {"provisioned", true}}, 1);
    ASSERT_TRUE(Refresh());
    const bool kioskUser = std::string(c.user) == "QuorvaneKiosk";
    EXPECT_EQ(kiosk->LockdownOn(), kioskUser);
    // What the helper says of provisioning is reported for each account, the lockdown only
    // followed for one.
    EXPECT_TRUE(kiosk->HelperProvisioned());
    helper->Answer(json{{"ok", true}, {"kioskSession", false}}, 1);
    ASSERT_TRUE(Refresh());
    EXPECT_FALSE(kiosk->LockdownOn());
    EXPECT_FALSE(kiosk->IsKioskMode());
    // A helper that stops answering, or is still starting, keeps the last status it gave.
    helper->Answer(json{{"ok", true}, {"kioskSession", true}, {"provisioned", true}}, 1);
    // The session is put back on first, so that keeping the last status can be told from falling
    // back to off.
    ASSERT_TRUE(Refresh());
    // Neither reply is a status: one is no object, the other says that the helper is still
    // starting. Compare the refusal further down, which also has "ok" false: the error text
    // decides whether the old status is kept or dropped.
    for (const json& reply : {json::array({1}), json{{"ok", false}, {"error", "starting"}}}) {
      helper->Answer(reply, 1);
      ASSERT_TRUE(Refresh());
      EXPECT_EQ(kiosk->LockdownOn(), kioskUser) << reply;
      EXPECT_EQ(kiosk->IsKioskMode(), kioskUser) << reply;
    }
    // One that refuses this caller outright has answered: no kiosk session, even for the kiosk
    // account's shell.
    helper->Answer(json{{"ok", false}, {"error", "not_permitted"}}, 1);
    ASSERT_TRUE(Refresh());
    EXPECT_FALSE(kiosk->LockdownOn());
    EXPECT_FALSE(kiosk->IsKioskMode());
    // The status before had "provisioned" true, so this shows that the refusal replaced the whole
    // status and not just its session.
    EXPECT_FALSE(kiosk->HelperProvisioned());
    // The next case starts from nothing: no kiosk with a remembered status, and no unit file until
    // MakeKiosk writes it again.
    kiosk.reset();
    std::filesystem::remove(unit_);
  }
}

TEST_F(ProgramKioskTest, WithoutTheHelperTheLaunchDecidesAndRestartIsNotAccepted) {
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("QuorvaneKiosk", {"quorvane", "--kiosk-shell"}, false));
  ASSERT_TRUE(Refresh());
  EXPECT_TRUE(kiosk->LockdownOn());
  EXPECT_FALSE(kiosk->HelperProvisioned());
  std::optional<bool> accepted;
  kiosk->RestartNow([&](bool ok) { accepted = ok; });
  // Checked without running the main loop: with no helper installed, the refusal has to come
  // before RestartNow returns.
  EXPECT_EQ(accepted, false);
}

// Only a reply with "ok" as the boolean true may count as an acceptance. Text such as "true", the
// number 2, null and an object are refused, as are replies that are no object at all. The kiosk
// shell launch starts locked, so a status wrongly read from any of these could show as an unlock.
TEST_F(ProgramKioskTest, HelperAnswersOfTheWrongShapeNeitherUnlockNorCountAsAccepted) {
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("QuorvaneKiosk", {"quorvane", "--kiosk-shell"}, true));
  const json garbage[] = {json::array({1}),      json("ok"),          json{{"ok", "true"}},
                          json{{"ok", nullptr}}, json{{"ok", false}}, json{{"ok", {{"a", 1}}}},
                          json{{"ok", 2}},       json{{"ok", "yes"}}};
  for (const json& reply : garbage) {
    SCOPED_TRACE(reply.dump());
    // Two answers per reply: one for the status read and one for the restart request.
    helper->Answer(reply, 2);
    ASSERT_TRUE(Refresh());
    EXPECT_TRUE(kiosk->LockdownOn()) << "no status read: the kiosk shell stays locked";
    std::optional<bool> accepted;
    kiosk->RestartNow([&](bool ok) { accepted = ok; });
    ASSERT_TRUE(RunUntil([&] { return accepted.has_value(); }));
    EXPECT_EQ(accepted, false);
  }
  // The same request with a proper reply is accepted, which shows that the refusals above came
  // from the replies and not from a broken connection.
  helper->Answer(json{{"ok", true}}, 1);
  std::optional<bool> accepted;
  kiosk->RestartNow([&](bool ok) { accepted = ok; });
  ASSERT_TRUE(RunUntil([&] { return accepted.has_value(); }));
  EXPECT_EQ(accepted, true);
}

TEST_F(ProgramKioskTest, AnOlderStatusAnswerArrivingLastDoesNotUndoANewerOne) {
  // A later launch of the kiosk account (not the shell): the helper's word decides.
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("QuorvaneKiosk", {"quorvane"}, true));
  std::atomic<bool> firstRead{false}, second{false}, releaseOlder{false};
  helper->AnswerNewerFirst(json{{"ok", true}, {"kioskSession", false}},
                           json{{"ok", true}, {"kioskSession", true}}, &firstRead, &second,
                           &releaseOlder);
  int done = 0;
  kiosk->RefreshHelperStatus([&] { ++done; });
  // Without this wait the two requests could reach the helper in either order, and "older" would
  // mean nothing.
  ASSERT_TRUE(RunUntil([&] { return firstRead.load(); }));
  kiosk->RefreshHelperStatus([&] { ++done; });
  second = true;
  // The older answer is still held back, so the one callback counted here belongs to the newer
  // request. The launch itself started unlocked, so a lockdown found on afterwards can come only
  // from that answer.
  const bool newerTaken = RunUntil([&] { return done == 1; });
  // Set before the result is asserted, so the held connection is let go even when the newer answer
  // failed to come.
  releaseOlder = true;
  ASSERT_TRUE(newerTaken);
  EXPECT_TRUE(kiosk->LockdownOn()) << "the newer answer: locked";
  // The overtaken read still calls its callback: a caller waiting on it is not left hanging,
  // although its status is discarded.
  ASSERT_TRUE(RunUntil([&] { return done == 2; }));
  EXPECT_TRUE(kiosk->LockdownOn()) << "the older answer came last and must not unlock";
  EXPECT_TRUE(kiosk->IsKioskMode());
}

TEST_F(ProgramKioskTest, PowerRequestsRunOffTheMainThreadAndAnswerOnIt) {
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("QuorvaneKiosk", {"quorvane", "--kiosk-shell"}, false));
  struct Case {
    bool restart;
    std::optional<std::string> error;
  } cases[] = {{true, std::nullopt}, {false, "Access denied"}};
  for (const Case& c : cases) {
    powerError = c.error;
    bool answered = false;
    bool answeredOnMain = false;
    // Begins as a text neither case expects, so an answer of nullopt can be told from no value
    // having been passed on.
    std::optional<std::string> got = "unset";
    kiosk->SendPowerEvent(c.restart, [&](std::optional<std::string> error) {
      answered = true;
      // A thread owns the default context while it iterates it, so this is true when the answer is
      // delivered from the main loop that RunUntil is running.
      answeredOnMain = g_main_context_is_owner(g_main_context_default());
      got = error;
    });
    ASSERT_TRUE(RunUntil([&] { return answered; }));
    EXPECT_TRUE(answeredOnMain);
    EXPECT_FALSE(powerOnMainThread) << "logind may take seconds: never on the main thread";
    EXPECT_EQ(got, c.error);
  }
  // Both requests arrived, once each and in order, with the flag turned into the right kind of
  // request.
  EXPECT_EQ(powerRequests, (std::vector<std::string>{"restart", "shutdown"}));
}

// Left out, each would be the system's own behind the caller's back (logind's power-off, the
// system bus, the system clock, the app's settings file) or a start with nowhere to run or report:
// the kiosk side cannot be made without it. (Dependent on the struct, so that a refusal reads as
// false.)
template <class E>
constexpr bool kKioskWithoutPower = requires(Platform::MainExecutor* m, Platform::Clock* c,
                                             Platform::Settings* s, Platform::BusSource bus) {
  // The environment with its requestPower left out. That member has no default, so the braces
  // don't form a valid E and the requires expression is false instead of a compile error.
  E{.startup = {.main = m,
                .clock = c,
                .log = [](std::string_view, std::optional<CSLevel>) {},
                .settings = s,
                .systemBus = bus}};
};
// The same environment with requestPower given. It has to be valid, or the refusal above could
// come from some other member and prove nothing about the power request.
template <class E>
constexpr bool kKioskWhole = requires(Platform::MainExecutor* m, Platform::Clock* c,
                                      Platform::Settings* s, Platform::BusSource bus) {
  E{.startup = {.main = m,
                .clock = c,
                .log = [](std::string_view, std::optional<CSLevel>) {},
                .settings = s,
                .systemBus = bus},
    .requestPower = [](bool) -> std::optional<std::string> { return std::nullopt; }};
};
// The two go together: one member more or less is the whole difference between an environment that
// can be made and one that can't.
static_assert(kKioskWhole<ProgramKiosk::Environment>);
static_assert(!kKioskWithoutPower<ProgramKiosk::Environment>);

TEST_F(ProgramKioskTest, TheMenuRevealAndTheShellsKioskCallsReachTheStreamWindow) {
  // An ordinary user's launch, so the reveal and the window calls are shown to work without the
  // lockdown.
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("alice", {"quorvane"}, false));
  ASSERT_NO_FATAL_FAILURE(MakeWindows());
  ASSERT_NE(kiosk->Reveal(), nullptr);
  EXPECT_FALSE(kiosk->StreamWindowInKioskFullscreen());
  EXPECT_FALSE(kiosk->MinimiseAllStreamWindows()) << "no kiosk window: nothing minimised";

  program->ToggleFullScreen();
  ASSERT_TRUE(kiosk->StreamWindowInKioskFullscreen());
  // Registered once the window covers its screen.
  EXPECT_TRUE(RunUntil([&] { return kiosk->Reveal()->TimerRunning(); }))
      << "the full-screen window was registered";
  auto& windows = program->WindowSystem();
  const Windows::WindowRef surface = windows.RefOf(GTK_WINDOW(window->Widget()));
  // Guards the comparison below, which would say little with an empty reference.
  ASSERT_NE(surface, 0u);
  // The menu tab is clicked with the pointer over the window's screen: that window's menu shows.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // Warping is a request to the X server. The loop after it waits until the server reports the new
  // position, since the reveal picks its window by where the pointer is.
  gdk_device_warp(gdk_seat_get_pointer(seat), gdk_screen_get_default(), 40, 40);
  ASSERT_TRUE(RunUntil([&] {
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return x == 40 && y == 40;
  }));
  kiosk->RevealMenu();
  EXPECT_EQ(kiosk->Reveal()->Revealed(), surface);

  // The checks that follow don't run the main loop: leaving full screen has to reach the reveal,
  // through KioskFullScreenChanged, before this call returns.
  kiosk->ExitStreamKioskFullscreen();
  EXPECT_FALSE(kiosk->StreamWindowInKioskFullscreen());
  EXPECT_FALSE(kiosk->Reveal()->Revealed()) << "a window leaving full screen leaves the reveal";
  EXPECT_FALSE(kiosk->Reveal()->TimerRunning());
}

TEST_F(ProgramKioskTest, TheRevealedMenuStaysWhileTheStreamsOwnMenuHoldsTheInput) {
  Platform::FakeClock clock;
  // Set before MakeKiosk, which hands it to the kiosk. Time for the reveal then moves only by
  // Advance, while the stream windows keep the system clock.
  kioskClock = &clock;
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("alice", {"quorvane"}, false));
  ASSERT_NO_FATAL_FAILURE(MakeWindows());
  program->ToggleFullScreen();
  ASSERT_TRUE(RunUntil([&] { return kiosk->Reveal()->TimerRunning(); }));
  const Windows::WindowRef surface = program->WindowSystem().RefOf(GTK_WINDOW(window->Widget()));
  // The pointer rests on the window, well below its menu strip: only a hold keeps the menus.
  GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
  // Half the window's height, far from the strip at the top: a window 600 high gives 300. The
  // window sits at the origin, so this is the screen's y as well.
  const int below = gtk_widget_get_allocated_height(window->Widget()) / 2;
  gdk_device_warp(gdk_seat_get_pointer(seat), gdk_screen_get_default(), 40, below);
  ASSERT_TRUE(RunUntil([&] {
    int x = 0, y = 0;
    gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return x == 40 && y == below;
  }));
  auto& reveal = *kiosk->Reveal();
  // One second beyond each limit, taken from the reveal's own constants, so the test keeps its
  // meaning when these change.
  const auto pastClickGuard = Kiosk::KioskMenuReveal::kPostClickGuard + std::chrono::seconds(1);
  const auto pastHideDelay = Kiosk::KioskMenuReveal::kHideDelay + std::chrono::seconds(1);
  // Both ways of holding the input go through the same steps; the member pointer picks which hold
  // is taken and released.
  const struct {
    const char* holder;
    void (Platform::LocalInputHold::*set)(bool);
  } holders[] = {{"the settings panel's focus", &Platform::LocalInputHold::SetPanelFocus},
                 {"an overlay's hover (the menu tab)", &Platform::LocalInputHold::SetOverlayHover}};
  for (const auto& h : holders) {
    SCOPED_TRACE(h.holder);
    // Needed on each turn, because the turn before ended with the menus hidden.
    kiosk->RevealMenu();
    ASSERT_EQ(reveal.Revealed(), surface);
    (inputHold.*h.set)(true);
    // First past the time after a click in which the menus stay anyway, then past the hide delay.
    // With both over and the pointer far from the strip, the hold is the one thing left that keeps
    // the menus shown.
    clock.Advance(pastClickGuard);
    reveal.Tick();
    clock.Advance(pastHideDelay);
    reveal.Tick();
    EXPECT_EQ(reveal.Revealed(), surface) << "the menus hid under the menu in use";

    (inputHold.*h.set)(false);
    // A tick right at the release, then one after the whole hide delay. The time that passed under
    // the hold is not relied on: the delay is run again in full after it.
    reveal.Tick();
    clock.Advance(pastHideDelay);
    reveal.Tick();
    EXPECT_FALSE(reveal.Revealed()) << "once let go, the pointer's distance hides the menus";
  }
}

TEST_F(ProgramKioskTest, TerminalSettingsFollowTheHelpersKioskSession) {
  // The kiosk account started again outside the shell: the helper says its session is on.
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("QuorvaneKiosk", {"quorvane"}, true));
  Shell::MethodRegistry registry;
  kiosk->RegisterTerminal(registry, {Updates(), [] { return std::string(); }});
  // Asks through the registry as the shell's page would, running the main loop until the answer
  // comes. Anything other than a JSON result becomes null, so the comparison fails with a readable
  // value instead of an exception.
  auto status = [&] {
    std::optional<Shell::BridgeResult> result;
    registry.Dispatch("terminal.status", json::array(),
                      [&](Shell::BridgeResult r) { result = std::move(r); });
    EXPECT_TRUE(RunUntil([&] { return result.has_value(); }));
    return result && std::holds_alternative<json>(*result) ? std::get<json>(*result) : json();
  };
  // The helper has not been read yet and this launch is not the shell, so the gate is still shut.
  EXPECT_EQ(status(), (json{{"ok", false}, {"error", "not_kiosk"}}));
  // Here the session is the number 1, which counts as on, unlike "ok", which has to be a boolean.
  helper->Answer(json{{"ok", true}, {"kioskSession", 1}}, 1);
  ASSERT_TRUE(Refresh());
  // The gate is open but nothing is unlocked: the status can be read without an unlock and shows
  // no time left.
  EXPECT_EQ(status(), (json{{"unlocked", false}, {"expiresInSeconds", 0}}));
  // Another user's launch never has them, whatever the helper says.
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("alice", {"quorvane", "--kiosk-shell"}, true));
  kiosk->RegisterTerminal(registry, {Updates(), [] { return std::string(); }});
  helper->Answer(json{{"ok", true}, {"kioskSession", 1}}, 1);
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(status(), (json{{"ok", false}, {"error", "not_kiosk"}}));
}

TEST_F(ProgramKioskTest, EveryTerminalOperationIsServedAndTheAppSideOnesAnswer) {
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("QuorvaneKiosk", {"quorvane", "--kiosk-shell"}, true));
  Shell::MethodRegistry registry;
  kiosk->RegisterTerminal(registry, {Updates(), [] { return std::string("S-CODE"); }});
  // The gated operations as the terminal settings page knows them.
  const std::vector<std::string> operations = {"signOutForMaintenance",
                                               "displays",
                                               "setDisplay",
                                               "setLayout",
                                               "setOrientation",
                                               "setTopology",
                                               "identify",
                                               "detect",
                                               "keepDisplay",
                                               "revertDisplay",
                                               "wifi",
                                               "wifiConnect",
                                               "wifiDisconnect",
                                               "network",
                                               "setNetwork",
                                               "audio",
                                               "setAudio",
                                               "time",
                                               "setTimeZone",
                                               "set24Hour",
                                               "syncTime",
                                               "power",
                                               "setPower",
                                               "keyboard",
                                               "setKeyboard",
                                               "proxy",
                                               "setProxy",
                                               "bluetooth",
                                               "bluetoothPair",
                                               "bluetoothRemove",
                                               "updates",
                                               "checkUpdate",
                                               "installUpdate",
                                               "osUpdates",
                                               "osCheckUpdates",
                                               "osInstallUpdates",
                                               "diagnostics"};
  EXPECT_EQ(Kiosk::TerminalSettings::Operations(), operations);
  for (const auto& op : operations)
    EXPECT_TRUE(kiosk->Runtime().settings->Serves(op)) << op;

  auto call = [&](const std::string& method, json args) {
    std::optional<Shell::BridgeResult> result;
    registry.Dispatch(method, args, [&](Shell::BridgeResult r) { result = std::move(r); });
    EXPECT_TRUE(RunUntil([&] { return result.has_value(); })) << method;
    return result && std::holds_alternative<json>(*result) ? std::get<json>(*result) : json();
  };
  // Unlocking asks the helper, which grants a token for 600 seconds. The gated calls that follow
  // rely on it.
  helper->Answer(json{{"ok", true}, {"unlockToken", "t0k"}, {"expiresInSeconds", 600}}, 1);
  ASSERT_EQ(call("terminal.unlock", json::array({"pw"}))["ok"], true);
  // Both sides come from the same controller, so the reply has to be its status unchanged.
  EXPECT_EQ(call("terminal.updates", json::array()), Updates().TerminalStatus());
  EXPECT_EQ(call("terminal.audio", json::array()), (json{{"ok", true},
                                                         {"outputs", json::array()},
                                                         {"inputs", json::array()},
                                                         {"volume", 0},
                                                         {"muted", false}}));
  EXPECT_FALSE(sound->askedOnMainThread) << "the sound server is asked on its own worker";
  // The clock's facts (timedated, every zone's names) are gathered on their own worker and
  // answered with the helper's last sync.
  helper->Answer(json{{"ok", true}, {"lastSync", "2026-12-01T10:00:00Z"}}, 1);
  json time = call("terminal.time", json::array());
  EXPECT_EQ(time["ok"], true) << time.dump();
  EXPECT_EQ(time["lastSync"], "2026-12-01T10:00:00Z");
  // The zones come from the system the test runs on, so only a plausible number is asked for and
  // no particular names.
  EXPECT_TRUE(time["timeZones"].is_array() && time["timeZones"].size() > 100);
  lines.clear();
  EXPECT_EQ(call("terminal.detect", json::array()), (json{{"ok", true}}));
  ASSERT_FALSE(lines.empty());
  // rfind with position 0 looks at the start of the line alone: a test for the prefix, leaving the
  // display list after it open.
  EXPECT_EQ(lines.back().rfind("[Terminal] displays detected: ", 0), 0u) << lines.back();

  // The gate follows the helper's word on the kiosk session: off in maintenance.
  helper->Answer(json{{"ok", true}, {"kioskSession", 0}, {"maintenance", true}}, 1);
  // The unlock granted above has not run out, yet the status is refused: the session gate comes
  // before the unlock.
  ASSERT_TRUE(Refresh());
  EXPECT_EQ(call("terminal.status", json::array()), (json{{"ok", false}, {"error", "not_kiosk"}}));

  // The helper client writes its own failures into the app's log.
  helper.reset(); // the socket goes
  lines.clear();
  ASSERT_TRUE(Refresh());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "[Kiosk] helper gave no answer to status"),
            lines.end());
}

TEST_F(ProgramKioskTest, EveryGatedOperationAnswersThroughTheBridgeWhileUnlocked) {
  ASSERT_NO_FATAL_FAILURE(MakeKiosk("QuorvaneKiosk", {"quorvane", "--kiosk-shell"}, true));
  Shell::MethodRegistry registry;
  kiosk->RegisterTerminal(registry, {Updates(), [] { return std::string("S-CODE"); }});
  // A helper that grants the unlock and accepts everything else, naming the command it took.
  helper->Serve([](const json& request) {
    const std::string cmd = request.value("cmd", "");
    if (cmd == "unlock")
      return json{{"ok", true}, {"unlockToken", "t0k"}, {"expiresInSeconds", 600}};
    return json{{"ok", true}, {"cmd", cmd}};
  });
  auto call = [&](const std::string& method, json args) {
    std::optional<Shell::BridgeResult> result;
    registry.Dispatch(method, args, [&](Shell::BridgeResult r) { result = std::move(r); });
    // A longer wait than elsewhere: some of these operations ask the machine's own services or the
    // network, which can be slow to answer or fail.
    EXPECT_TRUE(RunUntil([&] { return result.has_value(); }, 60)) << method;
    return result && std::holds_alternative<json>(*result) ? std::get<json>(*result) : json();
  };
  ASSERT_EQ(call("terminal.unlock", json::array({"pw"}))["ok"], true);

  const json okOnly = {{"ok", true}};
  const json unsupported = {{"ok", false}, {"error", "unsupported"}};
  // One call and what it must lead to. Fields after helperCmd may be left out. Where the reply
  // depends on the machine, as for "keyboard" or "wifiConnect", the row fixes no reply and the
  // general checks in the loop apply.
  struct Row {
    std::string op;
    json args;
    std::string helperCmd;             // what reaches the helper; empty: nothing does
    std::optional<json> reply = {};    // the whole reply, when it is fixed
    std::vector<std::string> has = {}; // keys the reply carries otherwise
    json values = json::object();      // and values it holds under some of them
  };
  // In the operations' order, the maintenance sign-out (which locks) last.
  const std::vector<Row> rows = {
      {"displays", json::array(), "", {}, {"topology", "displays"}},
      {"setDisplay", json::array({json::object()}), ""},
      {"setLayout", json::array({json::object()}), ""},
      {"setOrientation", json::array(), ""},
      {"setTopology", json::array({""}), ""},
      {"identify", json::array(), "", okOnly},
      {"detect", json::array(), "", okOnly},
      {"keepDisplay", json::array(), "", okOnly},
      {"revertDisplay", json::array(), "", okOnly},
      {"wifi", json::array(), "", {}, {"available", "networks"}},
      {"wifiConnect", json::array({"", ""}), ""},
      {"wifiDisconnect", json::array(), ""},
      {"network", json::array(), "", {}, {"adapters"}},
      {"setNetwork", json::array({{{"adapter", "eth0"}, {"mode", "dhcp"}}}), "net.set", okOnly},
      {"audio", json::array(), "", {}, {"outputs", "inputs", "volume", "muted"}},
      {"setAudio", json::array({json::object()}), "", okOnly},
      {"time", json::array(), "time.get", {}, {"lastSync", "use24Hour"}},
      {"setTimeZone", json::array({"Europe/Paris"}), "time.zone",
       json{{"ok", true}, {"cmd", "time.zone"}}},
      {"set24Hour", json::array({true}), "", okOnly},
      // The choice is what the clock reply reads back.
      {"time", json::array(), "time.get", {}, {}, {{"use24Hour", true}}},
      {"syncTime", json::array(), "time.sync", json{{"ok", true}, {"cmd", "time.sync"}}},
      {"power", json::array(), "power.get", json{{"ok", true}, {"cmd", "power.get"}}},
      {"setPower", json::array({{{"sleepMinutes", 10}}}), "power.set",
       json{{"ok", true}, {"cmd", "power.set"}}},
      {"keyboard", json::array(), ""},
      {"setKeyboard", json::array({""}), ""},
      {"proxy", json::array(), "", {}, {"mode", "pacUrl", "server", "bypass"}},
      {"setProxy", json::array({{{"mode", "none"}}}), "proxy.set",
       json{{"ok", true}, {"cmd", "proxy.set"}}},
      {"bluetooth", json::array(), ""},
      {"bluetoothPair", json::array({""}), ""},
      {"bluetoothRemove", json::array(), "", unsupported},
      {"updates", json::array(), "", Updates().TerminalStatus()},
      {"checkUpdate", json::array(), ""},
      {"installUpdate", json::array(), "", json{{"ok", false}, {"error", "no_update"}}},
      {"osUpdates", json::array(), "os.updates", json{{"ok", true}, {"cmd", "os.updates"}}},
      {"osCheckUpdates", json::array(), "os.updates", json{{"ok", true}, {"cmd", "os.updates"}}},
      {"osInstallUpdates", json::array(), "os.install", json{{"ok", true}, {"cmd", "os.install"}}},
      {"diagnostics", json::array(), "", {}, {"checks", "supportCode"}},
      {"signOutForMaintenance", json::array(), "maintenance", okOnly},
  };
  // A set, because "time" is called twice: once before and once after the 24-hour choice.
  std::set<std::string> covered;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.op);
    covered.insert(row.op);
    // Taken just before the call, so that only this row's commands are compared. At setNetwork the
    // list is {"unlock"}, size 1; afterwards it is {"unlock", "net.set"}, and the part from index
    // 1 on is {"net.set"}.
    const size_t sentBefore = helper->Commands().size();
    const json reply = call("terminal." + row.op, row.args);
    ASSERT_TRUE(reply.is_object()) << reply.dump();
    // bluetoothRemove is the one row whose expected reply is "unsupported"; from another operation
    // that answer would mean that nothing serves it.
    if (row.op != "bluetoothRemove") {
      EXPECT_NE(reply.value("error", ""), "unsupported") << reply.dump();
    }
    // The unlock has to last through the rows, which is why the sign-out that ends it stands last.
    EXPECT_NE(reply.value("error", ""), "not_unlocked") << reply.dump();
    if (row.reply) {
      EXPECT_EQ(reply, *row.reply);
    }
    for (const std::string& key : row.has)
      EXPECT_TRUE(reply.contains(key)) << key << " in " << reply.dump();
    // A missing key reads as null here and so fails the comparison instead of throwing.
    for (const auto& [key, value] : row.values.items())
      EXPECT_EQ(reply.value(key, json()), value) << key << " in " << reply.dump();
    const auto sent = helper->Commands();
    // Compared as a whole list: an operation that asks the helper twice fails, as does one that
    // asks it when its row names no command.
    const std::vector<std::string> fresh(sent.begin() + sentBefore, sent.end());
    EXPECT_EQ(fresh, row.helperCmd.empty() ? std::vector<std::string>{}
                                           : std::vector<std::string>{row.helperCmd});
  }
  const auto& operations = Kiosk::TerminalSettings::Operations();
  // Ties the rows to the real list of operations, so a new one can't be added without a row here.
  EXPECT_EQ(covered, std::set<std::string>(operations.begin(), operations.end()));
  // The accepted sign-out ended the unlock.
  EXPECT_EQ(call("terminal.status", json::array()),
            (json{{"unlocked", false}, {"expiresInSeconds", 0}}));
}

} // namespace
} // namespace Quorvane::Entry
