// A kiosk terminal streaming, through the graph BuildProgramGraph makes beside the lab build of
// the kiosk helper daemon (started as systemd starts it, as root) and the lab machine: the kiosk
// session's end ends the stream and closes its windows before the page leaves the kiosk view.
// Root only, as the daemon is; under an Xvfb, a private session bus with a keyring and a private
// PulseAudio.
#include "app/entry/testing/ProgramGraphKioskLabFixture.h"
#include "lab/up/LabWorld.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
// After gtest: Xlib defines macros (None, Bool) that collide with its names.
#include <gtk/gtk.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <sstream>
#include <sys/mount.h>

// libxkbcommon-x11 copies the server's atom names with strndup; strict string checks read past
// their ends (the names are not NUL-terminated), a false report inside the library.
extern "C" __attribute__((visibility("default"), used)) const char* __asan_default_suppressions() {
  return "interceptor_via_lib:libxkbcommon-x11.so\n";
}

namespace Quorvane::Entry {
namespace {

using nlohmann::json;
using Kind = Stream::ConnectionState::Kind;
using Kiosk::Testing::ReadText;
using Kiosk::Testing::WriteText;
using Platform::Testing::RunUntil;
using Testing::ProgramGraphKioskLab;

// A kiosk terminal streaming: the helper paired and provisioned, its kiosk account made this
// test's own user (the helper tells each caller whether it is the kiosk account by its uid, and
// the program takes itself for the kiosk account by its user's name), and the lab machine on
// loopback for the session.
class ProgramGraphKioskSessionLab : public ProgramGraphKioskLab {
protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(StartHelperAndFolders());
    if (IsSkipped())
      return;
    ASSERT_NO_FATAL_FAILURE(PairAndProvision());
    ASSERT_NO_FATAL_FAILURE(MakeTheKioskAccountOurs());
    ASSERT_NO_FATAL_FAILURE(NameThisUserTheKioskAccount());
    // Not a first run: the settings panel does not open over the stream at the first picture.
    Platform::JsonFileSettings::Shared().Set("quorvane.ui.walkthroughSeen", true);
    Lab::LabWorldOptions options;
    options.stream = shared_;
    world_ = std::make_unique<Lab::LabWorld>(std::move(options));
    ASSERT_TRUE(world_->Start().IsOk());
    json config = json::parse(world_->ConfigJson());
    config["authOrigin"] = portal_->BaseUrl();
    config["kioskHelper"] = HelperConfig();
    const auto file = std::filesystem::path(dir_) / "lab.json";
    std::ofstream(file) << config.dump();
    ::setenv("SSL_CERT_FILE", world_->CaFile().c_str(), 1);
    ASSERT_NO_FATAL_FAILURE(BuildGraph(config, {"quorvane", "--lab-config", file.string()}));
    ASSERT_TRUE(P().kiosk->IsKioskUser());
    // The program decides who it runs as once, at start: with the view of the accounts lifted
    // now, the rest of the run holds it to that (read again at each look, the client view would
    // leave the kiosk while the lockdown stayed).
    ASSERT_EQ(::umount2("/etc", MNT_DETACH), 0) << std::strerror(errno);
    accountsShown_ = false;
    ASSERT_NE(Kiosk::CurrentUserName(), "QuorvaneKiosk");
  }
  void TearDown() override {
    ShutDownGraph();
    world_.reset();
    ::unsetenv("SSL_CERT_FILE");
    if (accountsShown_)
      ::umount2("/etc", MNT_DETACH);
    ProgramGraphKioskLab::TearDown();
  }

  // As the Terminal tab pairs, straight to the helper: the portal's administrator claims the code
  // and the helper makes the kiosk account.
  void PairAndProvision() {
    json begin = Call({{"cmd", "pair.begin"}});
    ASSERT_EQ(begin["ok"], true) << begin << HelperLog();
    token_ = portal_->Claim(begin["code"], {{"exitPassword", "Kiosk Exit"}});
    json check = Call({{"cmd", "pair.check"}, {"code", begin["code"]}});
    ASSERT_EQ(check["provisioned"], true) << check << HelperLog();
    ASSERT_NE(KioskUid(), 0u) << HelperLog();
  }
  // The account the helper made, given this process's uid in the lab root's account files (its
  // home with it), and the helper started anew as the service manager would, reading them.
  void MakeTheKioskAccountOurs() {
    const std::string uid = std::to_string(::getuid());
    std::istringstream in(ReadText(root_ / "etc/passwd"));
    std::string line, out;
    while (std::getline(in, line)) {
      if (line.rfind("QuorvaneKiosk:", 0) == 0) {
        const auto from = line.find(':', line.find(':') + 1) + 1;
        line = line.substr(0, from) + uid + line.substr(line.find(':', from));
      }
      out += line + "\n";
    }
    WriteText(root_ / "etc/passwd", out);
    const auto home = root_ / "home/QuorvaneKiosk";
    ASSERT_EQ(::lchown(home.c_str(), ::getuid(), uid_t(-1)), 0);
    for (const auto& entry : std::filesystem::recursive_directory_iterator(home))
      ASSERT_EQ(::lchown(entry.path().c_str(), ::getuid(), uid_t(-1)), 0) << entry.path();
    RestartHelperOnNewSocket();
    ASSERT_TRUE(HelperReady()) << HelperLog();
    json status = Call({{"cmd", "status"}});
    ASSERT_EQ(status["kioskSession"], 1) << status << HelperLog();
  }
  // This process's user named as the kiosk account is on a terminal, in this thread's own view
  // of /etc (a mount namespace of its own: the computer's accounts are left alone). The view is
  // a layer over the whole folder holding only its passwd: a file mounted over /etc/passwd alone
  // is lifted whenever anything on the computer adds or removes an account (the new file is
  // renamed over the old), as the helper's own tests, the install's and the USB server's do. The
  // graph's main thread is this one.
  void NameThisUserTheKioskAccount() {
    const auto layer = std::filesystem::path(dir_) / "etc-layer";
    const auto work = std::filesystem::path(dir_) / "etc-work";
    std::filesystem::create_directories(layer);
    std::filesystem::create_directories(work);
    WriteText(layer / "passwd", "QuorvaneKiosk:x:" + std::to_string(::getuid()) + ":" +
                                    std::to_string(::getgid()) + ":Quorvane:/root:/bin/bash\n" +
                                    ReadText("/etc/passwd"));
    ASSERT_EQ(::unshare(CLONE_NEWNS), 0) << std::strerror(errno);
    ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0)
        << std::strerror(errno);
    const std::string options =
        "lowerdir=/etc,upperdir=" + layer.string() + ",workdir=" + work.string();
    ASSERT_EQ(::mount("overlay", "/etc", "overlay", 0, options.c_str()), 0) << std::strerror(errno);
    accountsShown_ = true;
    ASSERT_EQ(Kiosk::CurrentUserName(), "QuorvaneKiosk");
  }

  ProgramGraph::Parts& P() { return graph_->GetParts(); }
  void Connect() {
    P().manager->ConnectViaBroker(world_->MachineId(), world_->SessionToken(),
                                  {world_->RendezvousUrl()}, "trace-kiosk-graph");
    ASSERT_TRUE(
        RunUntil([&] { return P().manager->GetConnectionState().kind == Kind::connected; }, 60));
  }
  // The windows on screen other than the product window.
  std::vector<GtkWidget*> StreamWindowsShown() {
    std::vector<GtkWidget*> shown;
    GList* all = gtk_window_list_toplevels();
    for (GList* it = all; it; it = it->next) {
      auto* widget = GTK_WIDGET(it->data);
      if (widget != P().productWindow->Window() && gtk_widget_get_visible(widget))
        shown.push_back(widget);
    }
    g_list_free(all);
    return shown;
  }
  // What the product page heard from the shell since it was last asked, in order: each event is
  // recorded in the page as it arrives (in its session storage, should the page load anew), and
  // read back as the value the page throws (its evaluation answers nothing else). Listened for
  // once the page has loaded its bridge.
  bool ListenOnThePage() {
    return Evaluate("(function () { const api = window.quorvane; const emit = api.__emit;"
                    " sessionStorage.setItem('heard', '[]');"
                    " api.__emit = function (name, payload) {"
                    "   const heard = JSON.parse(sessionStorage.getItem('heard') || '[]');"
                    "   heard.push([name, payload]);"
                    "   sessionStorage.setItem('heard', JSON.stringify(heard));"
                    "   return emit.apply(this, arguments); };"
                    "})();")
        .empty();
  }
  json Heard() {
    const auto text = Evaluate("throw '\\n' + sessionStorage.getItem('heard');");
    const auto from = text.find("\n");
    if (from == std::string::npos)
      return nullptr;
    return json::parse(text.substr(from + 1), nullptr, false);
  }
  std::string Evaluate(const std::string& script) {
    std::optional<std::optional<std::string>> answer;
    P().productWindow->Evaluate(script, [&](std::optional<std::string> error) { answer = error; });
    EXPECT_TRUE(RunUntil([&] { return answer.has_value(); }, 30)) << script;
    return answer && *answer ? **answer : "";
  }

  std::shared_ptr<Lab::StreamMachineShared> shared_ = std::make_shared<Lab::StreamMachineShared>();
  std::unique_ptr<Lab::LabWorld> world_;
  std::string token_;
  bool accountsShown_ = false; // the view of /etc naming this user the kiosk account
};

// The portal revokes a terminal while someone streams on it: the helper tears the kiosk down and
// no longer names this user as the kiosk account, and the program, at its next look at the
// helper, ends the session and closes its windows before the page leaves the kiosk view for the
// sign-in page, so that whoever sits down next neither sees nor controls the machine.
TEST_F(ProgramGraphKioskSessionLab, TheKioskSessionsEndEndsTheStreamBeforeTheSignInPageShows) {
  ASSERT_TRUE(RunUntil([&] { return P().productWindow->IsKiosk(); }, 60))
      << "the program never took the helper's word for a kiosk session" << HelperLog();
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(RunUntil([&] { return P().session->VideoVisible().Get(); }, 60))
      << "the session's first picture was never shown";
  const auto streamWindows = StreamWindowsShown();
  ASSERT_NE(std::find(streamWindows.begin(), streamWindows.end(), P().window->Widget()),
            streamWindows.end())
      << "the stream window is not on screen";
  ASSERT_TRUE(RunUntil([&] { return ListenOnThePage(); }, 60)) << "the page never loaded";
  ASSERT_EQ(Heard(), json::array()) << "the page's events cannot be heard";
  const size_t closes = shared_->record->LinesOf("closed").size();

  portal_->Revoke(token_);
  // The helper learns at its next check-in (every 30 s), the program at its next look at the
  // helper (every 30 s in a kiosk session).
  ASSERT_TRUE(RunUntil([&] { return !P().productWindow->IsKiosk(); }, 150))
      << "the program stayed in the kiosk view" << HelperLog();
  EXPECT_NE(HelperLog().find("tearing down (the portal revoked this device)"), std::string::npos)
      << HelperLog();

  EXPECT_TRUE(RunUntil([&] { return shared_->record->LinesOf("closed").size() > closes; }, 30))
      << "the machine never saw the client close";
  EXPECT_EQ(P().manager->GetConnectionState().kind, Kind::disconnected);
  GList* all = gtk_window_list_toplevels();
  for (GtkWidget* window : streamWindows)
    if (g_list_find(all, window))
      EXPECT_FALSE(gtk_widget_get_visible(window)) << "a stream window is still on screen";
  g_list_free(all);

  // The page heard the session end, as the kiosk's end, before the view that leaves the kiosk.
  const json heard = Heard();
  ASSERT_TRUE(heard.is_array()) << heard;
  std::optional<size_t> ended, left;
  for (size_t i = 0; i < heard.size(); ++i) {
    const json& name = heard[i][0];
    if (name == "sessionEnded" && !ended)
      ended = i;
    if (name == "clientView" && heard[i][1].value("view", "") != "kiosk" && !left)
      left = i;
  }
  ASSERT_TRUE(ended) << "the page was never told the session ended: " << heard;
  EXPECT_EQ(heard[*ended][1]["code"], "kiosk_ended") << heard;
  ASSERT_TRUE(left) << "the page never left the kiosk view: " << heard;
  EXPECT_LT(*ended, *left) << "the page left the kiosk view before the session ended: " << heard;
  json view = Page("view.current");
  EXPECT_EQ(view["view"], "standard") << view;
  EXPECT_EQ(view["isKiosk"], false) << view;
}

} // namespace
} // namespace Quorvane::Entry
