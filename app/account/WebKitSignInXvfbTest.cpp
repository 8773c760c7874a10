// The sign-in window under Xvfb against the lab's identity provider: the page is loaded over the
// lab's certificate (trusted for 127.0.0.1 only), an account is chosen by the page's script, the
// redirect is caught and the code exchanged with the proof key.
#include "app/account/MicrosoftSignIn.h"
#include "app/account/WebKitSignInPresenter.h"
#include "lab/accounts/LabIdentityProvider.h"
#include "lab/pki/LabPki.h"
#include "platform/testing/XvfbDisplay.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace Quorvane::Account {
namespace {

using Lab::LabIdentityProvider;
using Kind = MicrosoftAuthError::Kind;

// Each test gets its own provider, HTTP client, presenter and sign-in, while the certificates are
// made once for the suite. Page, window and callbacks all advance on the GLib loop, so a test has
// to spin it to see any progress.
class SignInWindow : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    std::string error;
    ASSERT_TRUE(Platform::Testing::XvfbDisplay::Ensure(&error)) << error;
    // The process id in the name keeps test processes running side by side out of each other's
    // files.
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("signin-window-" + std::to_string(::getpid())));
    std::filesystem::create_directories(*dir_);
    files_ = new Lab::LoopbackPki::Files(Lab::MakeLoopbackPki().WriteFiles(*dir_));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete files_;
    delete dir_;
  }
  void SetUp() override {
    idp = std::make_unique<LabIdentityProvider>(
        LabIdentityProvider::Options{files_->serverPem, files_->serverKeyPem, "lab-client"});
    std::string error;
    ASSERT_TRUE(idp->Start(&error)) << error;
    idp->AddAccount({"ms-1", "ann@corp.example", "Ann Example"});
    // The empty name is deliberate: the account test expects the email to stand in for it.
    idp->AddAccount({"ms-2", "bob@corp.example", ""});
    // Counted from zero, so 1 picks the second account, Bob.
    idp->ChooseAutomatically(1);
    // The HTTP client trusts the lab's authority, while the window below is given only the
    // server's certificate for one host. The two trusts are separate, and a test can change one
    // alone.
    http = std::make_unique<Platform::SoupHttpClient>(
        Platform::SoupHttpClient::Options{files_->caPem.string()});
    WebKitSignInPresenter::Options options;
    options.trustedCertificateForHost = std::make_pair(files_->serverPem.string(), "127.0.0.1");
    presenter = std::make_unique<WebKitSignInPresenter>(options);
    signIn = std::make_unique<MicrosoftSignIn>(SignInEnvironment(*presenter));
  }
  // The environment holds plain pointers to fixture members and to `shown`, so the sign-in built
  // from it must be destroyed before them.
  MicrosoftSignIn::Environment SignInEnvironment(SignInPresenter& shown) {
    MicrosoftSignIn::Environment env{
        .main = &main,
        .worker = &worker,
        .http = http.get(),
        .presenter = &shown,
        .log = [this](std::string_view line) { lines.emplace_back(line); }};
    // Read from the running provider, so Start() has to come first.
    env.endpoints.loginOrigin = idp->Origin();
    env.endpoints.graphOrigin = idp->Origin();
    env.endpoints.clientId = "lab-client";
    env.endpoints.fixedHosts = {"127.0.0.1"};
    return env;
  }
  void TearDown() override {
    // The sign-in points at the presenter and so goes first. The spin, whose condition is never
    // true, then gives windows closed by Close() the idle turn that frees them, before the
    // provider stops.
    signIn.reset();
    presenter.reset();
    Spin([] { return false; }, 200);
    idp->Stop();
  }
  // Runs the GLib loop until `done` or the limit (a guard against a hang, not a timing).
  static bool Spin(const std::function<bool()>& done, int limitMs = 30000) {
    // Milliseconds to the microseconds of the monotonic clock: a limit of 200 gives an end 200000
    // later.
    gint64 end = g_get_monotonic_time() + gint64(limitMs) * 1000;
    while (!done() && g_get_monotonic_time() < end)
      if (!g_main_context_iteration(nullptr, FALSE))
        g_usleep(1000);
    // Asked once more, so that a result from the last iteration still counts.
    return done();
  }
  MicrosoftSignIn::Result Run() {
    std::optional<MicrosoftSignIn::Result> result;
    signIn->SignIn([&](MicrosoftSignIn::Result r) { result = std::move(r); });
    EXPECT_TRUE(Spin([&] { return result.has_value(); }));
    // After a timeout a made-up error takes the place of the missing result, so the test goes on
    // to fail in its own checks instead of reading an empty optional.
    return result ? *result : MicrosoftSignIn::Result(MicrosoftAuthError{Kind::cancelled, "hang"});
  }
  // The sign-in window's page view, once the window is up.
  static WebKitWebView* SignInView() {
    WebKitWebView* found = nullptr;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w && !found; w = w->next) {
      const char* title = gtk_window_get_title(GTK_WINDOW(w->data));
      GtkWidget* child = gtk_bin_get_child(GTK_BIN(w->data));
      // The title must match the one Open() sets. Hidden windows are skipped because a closed one
      // stays in the list until its idle turn.
      if (title && std::string(title) == "Sign in to Quorvane" && child &&
          WEBKIT_IS_WEB_VIEW(child) && gtk_widget_get_visible(GTK_WIDGET(w->data)))
        found = WEBKIT_WEB_VIEW(child);
    }
    // Frees the list only; the windows in it belong to GTK.
    g_list_free(windows);
    return found;
  }
  bool Logged(const std::string& line) const {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline Lab::LoopbackPki::Files* files_ = nullptr;
  Platform::GlibMainExecutor main;
  Platform::ThreadSerialQueue worker{"signin-test"};
  std::unique_ptr<LabIdentityProvider> idp;
  std::unique_ptr<Platform::SoupHttpClient> http;
  std::unique_ptr<WebKitSignInPresenter> presenter;
  std::vector<std::string> lines;
  // Declared last and so destroyed first, ahead of the objects its environment points to.
  std::unique_ptr<MicrosoftSignIn> signIn;
};

// The lab's trust: a page whose certificate the named authority signed loads; one it did not
// sign fails as any untrusted page does, and no code is taken from it.
TEST_F(SignInWindow, TrustsThePageOnlyWhenTheNamedAuthoritySignedIt) {
  const auto other = *dir_ / "other";
  std::filesystem::create_directories(other);
  // A second, unrelated authority, written to its own directory so that it does not overwrite the
  // suite's files.
  const auto otherCa = Lab::MakeLoopbackPki("Someone Else").WriteFiles(other).caPem;
  struct Case {
    std::filesystem::path authority;
    bool signsIn;
  };
  for (const auto& c : {Case{files_->caPem, true}, Case{otherCa, false}}) {
    SCOPED_TRACE(c.authority.string());
    // The old sign-in still points at the presenter that is about to be replaced.
    signIn.reset();
    WebKitSignInPresenter::Options options;
    // Only the authority is set, not the fixture's exception for one certificate, so the page's
    // fate rests on the check in OnTlsErrors. The HTTP client trusts the lab's authority in both
    // cases, which leaves the window's trust as the one difference.
    options.trustedAuthorityFile = c.authority.string();
    presenter = std::make_unique<WebKitSignInPresenter>(options);
    signIn = std::make_unique<MicrosoftSignIn>(SignInEnvironment(*presenter));
    auto result = Run();
    EXPECT_EQ(std::holds_alternative<MicrosoftIdentity>(result), c.signsIn);
    if (!c.signsIn) {
      EXPECT_EQ(std::get<MicrosoftAuthError>(result).kind, Kind::authorizationFailed);
    }
    Spin([] { return false; }, 200); // the closed window goes at an idle turn
  }
  // Both cases share one provider, so the count covers the whole loop: one token from the first
  // case, none from the second.
  EXPECT_EQ(idp->TokensIssued(), 1u);
}

TEST_F(SignInWindow, ChoosesAnAccountAndExchangesTheCode) {
  auto result = Run();
  ASSERT_TRUE(std::holds_alternative<MicrosoftIdentity>(result))
      << std::get<MicrosoftAuthError>(result).Description();
  auto identity = std::get<MicrosoftIdentity>(result);
  EXPECT_EQ(identity.email, "bob@corp.example");
  EXPECT_EQ(identity.displayName, "bob@corp.example");
  EXPECT_EQ(identity.id, "ms-2");
  EXPECT_EQ(identity.accessToken, idp->LastAccessToken());
  EXPECT_FALSE(presenter->IsOpen());
  EXPECT_TRUE(Logged("[Auth] authorization code received"));
  // The token endpoint checked the verifier against the challenge the page was given.
  auto token = idp->Https().Requests("/common/oauth2/v2.0/token");
  ASSERT_EQ(token.size(), 1u);
  EXPECT_EQ(token[0].status, 200);
}

// Three sign-ins run one after the other on the same objects, which also shows that an ended
// sign-in leaves them usable.
TEST_F(SignInWindow, ScriptedPageEndings) {
  idp->SetPageScript(LabIdentityProvider::PageScript::errorRedirect);
  auto refused = Run();
  ASSERT_TRUE(std::holds_alternative<MicrosoftAuthError>(refused));
  EXPECT_EQ(std::get<MicrosoftAuthError>(refused).Description(), "The user said no.");

  idp->SetPageScript(LabIdentityProvider::PageScript::wrongState);
  auto mismatch = Run();
  ASSERT_TRUE(std::holds_alternative<MicrosoftAuthError>(mismatch));
  EXPECT_EQ(std::get<MicrosoftAuthError>(mismatch).kind, Kind::stateMismatch);
  // Checked before the next part, which does reach the token endpoint: neither a refusal nor a
  // wrong state may lead to an exchange.
  EXPECT_EQ(idp->TokensIssued(), 0u);

  // Back to the ordinary page, so that a code is issued and the failure comes from the token
  // answer alone.
  idp->SetPageScript(LabIdentityProvider::PageScript::list);
  idp->SetTokenScript(LabIdentityProvider::TokenScript::emptyToken);
  auto empty = Run();
  ASSERT_TRUE(std::holds_alternative<MicrosoftAuthError>(empty));
  EXPECT_EQ(std::get<MicrosoftAuthError>(empty).kind, Kind::tokenExchangeFailed);
}

// The page's process ends under the open window, which then shows nothing more: the sign-in ends
// with an error and the window closes, rather than wait on a blank page.
TEST_F(SignInWindow, APageWhoseProcessEndsEndsTheSignInWithAnError) {
  idp->ChooseAutomatically(std::nullopt); // the page waits for a person's choice
  std::optional<MicrosoftSignIn::Result> result;
  signIn->SignIn([&](MicrosoftSignIn::Result r) { result = std::move(r); });
  WebKitWebView* view = nullptr;
  // Waits until the window is up, the provider was asked for the page and loading has ended.
  // Ending the process earlier could show up as a failed load and not test the handler for an
  // ended process.
  ASSERT_TRUE(Spin([&] {
    view = SignInView();
    return view && !idp->Https().Requests("/common/oauth2/v2.0/authorize").empty() &&
           !webkit_web_view_is_loading(view);
  }));
  ASSERT_FALSE(result) << "the sign-in ended before its page's process did";
  webkit_web_view_terminate_web_process(view);
  ASSERT_TRUE(Spin([&] { return result.has_value(); })) << "the sign-in waits on a blank page";
  ASSERT_TRUE(std::holds_alternative<MicrosoftAuthError>(*result));
  EXPECT_EQ(std::get<MicrosoftAuthError>(*result).kind, Kind::authorizationFailed);
  EXPECT_EQ(std::get<MicrosoftAuthError>(*result).Description(),
            "The sign-in page stopped: its process ended.");
  EXPECT_FALSE(presenter->IsOpen());
  EXPECT_EQ(idp->TokensIssued(), 0u);
}

TEST_F(SignInWindow, KioskRefusesAFrameOffTheList) {
  // Same server and port under another name. It is the host that is off the list, and a request
  // that got through would show up in the provider's record.
  std::string offList = "https://localhost:" + std::to_string(idp->Https().Port()) + "/off-list";
  idp->SetPageScript(LabIdentityProvider::PageScript::offListFrame, offList);
  signIn->SetKioskExtraHosts(std::vector<std::string>{"corp.example"});
  auto result = Run();
  // Only the frame is refused; the sign-in around it still completes.
  EXPECT_TRUE(std::holds_alternative<MicrosoftIdentity>(result));
  EXPECT_TRUE(Logged("[Auth] kiosk: sign-in window refused localhost"));
  EXPECT_TRUE(idp->Https().Requests("/off-list").empty());
}

TEST_F(SignInWindow, AHangingPageIsCancelledByTheNextSignIn) {
  idp->SetPageScript(LabIdentityProvider::PageScript::hang);
  std::optional<MicrosoftSignIn::Result> first;
  signIn->SignIn([&](MicrosoftSignIn::Result r) { first = std::move(r); });
  // The first page must really be under way before the second sign-in starts, or nothing would be
  // hanging to cancel.
  Spin([&] { return !idp->Https().Requests("/common/oauth2/v2.0/authorize").empty(); });
  idp->SetPageScript(LabIdentityProvider::PageScript::list);
  auto second = Run();
  // The first callback must have run by the time the second sign-in ends: a replaced sign-in is
  // answered as cancelled, not dropped.
  ASSERT_TRUE(first);
  EXPECT_EQ(std::get<MicrosoftAuthError>(*first).kind, Kind::cancelled);
  EXPECT_TRUE(std::holds_alternative<MicrosoftIdentity>(second));
}

} // namespace
} // namespace Quorvane::Account
