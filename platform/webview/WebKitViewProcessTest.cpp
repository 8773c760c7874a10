// A page whose process ends, in real WebKitGTK under Xvfb. Left alone, the view shows nothing
// more and every call into the page fails at once; the view loads its page again in a new
// process, and gives up on one whose process keeps ending before the page has loaded.
#include "platform/webview/WebView.h"

#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

using namespace Quorvane::Platform;
using Json = nlohmann::json;

namespace {

// Bounds the waits only; a passing test never sleeps it out.
constexpr std::chrono::seconds kEndPatience{120};

bool SpinUntil(const std::function<bool()>& done) {
  const auto end = std::chrono::steady_clock::now() + kEndPatience;
  guint tick = g_timeout_add(
      50, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  while (!done() && std::chrono::steady_clock::now() < end)
    g_main_context_iteration(nullptr, TRUE);
  g_source_remove(tick);
  return done();
}

// A shown view on a page that answers its messages with what they carried.
struct EndingPage {
  struct Ended {
    std::string reason;
    bool loadingAgain = false;
  };
  explicit EndingPage(bool load = true) {
    WebView::Config config;
    config.messageHandlerName = "t";
    auto& d = config.delegate;
    d.onMessage = [](std::optional<std::string> body, std::unique_ptr<ScriptReply> reply) {
      reply->Result(body.value_or("null"));
    };
    d.onLoadFinished = [this] { loads++; };
    d.onLoadFailed = [this](const std::string&, const std::string& error) {
      failures.push_back(error);
    };
    d.onPageProcessEnded = [this](const std::string& reason, bool loadingAgain) {
      ended.push_back({reason, loadingAgain});
    };
    view = std::make_unique<WebKitView>(main, std::move(config));
    window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_container_add(GTK_CONTAINER(window), view->Widget());
    gtk_widget_show_all(window);
    if (!load)
      return;
    view->LoadUri(kUri);
    EXPECT_TRUE(SpinUntil([&] { return loads == 1; }));
  }
  static constexpr const char* kUri = "data:text/html,<html><body>ending</body></html>";
  ~EndingPage() {
    view.reset();
    gtk_widget_destroy(window);
  }
  void EndProcess() { webkit_web_view_terminate_web_process(WEBKIT_WEB_VIEW(view->Widget())); }
  // The page's script run to its result, or {"threw": error}.
  Json Run(const std::string& body) {
    std::optional<Json> out;
    view->CallAsync(body,
                    [&out](std::optional<std::string> json, std::optional<std::string> error) {
                      out = error ? Json{{"threw", *error}} : Json::parse(json.value_or("null"));
                    });
    EXPECT_TRUE(SpinUntil([&] { return out.has_value(); })) << body;
    return out.value_or(Json());
  }

  GlibMainExecutor main;
  std::unique_ptr<WebKitView> view;
  GtkWidget* window = nullptr;
  int loads = 0;
  std::vector<Ended> ended;
  std::vector<std::string> failures;
};

TEST(WebKitViewPageProcess, APageWhoseProcessEndsIsLoadedAgainAndAnswersAsBefore) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  EndingPage page;
  ASSERT_EQ(page.Run("window.mark = 1; return 'marked';"), "marked");
  page.EndProcess();
  ASSERT_TRUE(SpinUntil([&] { return page.loads == 2; })) << "the page was not loaded again";
  ASSERT_EQ(page.ended.size(), 1u);
  EXPECT_EQ(page.ended[0].reason, "was ended");
  EXPECT_TRUE(page.ended[0].loadingAgain);
  EXPECT_TRUE(page.failures.empty());
  // A new page in a new process: what the old one held is gone, and its messages are answered.
  EXPECT_EQ(page.Run("return typeof window.mark;"), "undefined");
  EXPECT_EQ(page.Run("return await window.webkit.messageHandlers.t.postMessage({n: 7});"),
            (Json{{"n", 7}}));
  // Each end is counted from the last load: the page loaded, so it is loaded again once more.
  page.EndProcess();
  ASSERT_TRUE(SpinUntil([&] { return page.loads == 3; }));
  EXPECT_TRUE(page.ended.back().loadingAgain);
}

// The first page's process ends before anything of it has been shown: there is no page to load
// again yet, and the one asked for is loaded all the same.
TEST(WebKitViewPageProcess, AProcessEndingBeforeTheFirstPageCommitsStillLoadsThePage) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  EndingPage page(false);
  auto* view = WEBKIT_WEB_VIEW(page.view->Widget());
  bool ended = false;
  const gulong hook = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer once) {
        if (event == WEBKIT_LOAD_STARTED && !std::exchange(*static_cast<bool*>(once), true))
          webkit_web_view_terminate_web_process(v);
      }),
      &ended);
  page.view->LoadUri(EndingPage::kUri);
  EXPECT_TRUE(SpinUntil([&] { return page.loads == 1 || !page.failures.empty(); }))
      << "the page neither loaded nor failed";
  g_signal_handler_disconnect(view, hook);
  ASSERT_TRUE(ended);
  EXPECT_EQ(page.loads, 1);
  EXPECT_EQ(page.failures, std::vector<std::string>{});
  EXPECT_EQ(page.Run("return await window.webkit.messageHandlers.t.postMessage({n: 1});"),
            (Json{{"n", 1}}));
}

// A page that commits and never finishes loading: its picture is asked of a listener that never
// answers.
struct HangingPage {
  HangingPage() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&address), size), 0);
    EXPECT_EQ(listen(listener, 16), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&address), &size), 0);
    uri = "data:text/html,<html><body><img src='http://127.0.0.1:" +
          std::to_string(ntohs(address.sin_port)) + "/never.png'></body></html>";
  }
  ~HangingPage() { close(listener); }
  int listener = -1;
  std::string uri;
};

TEST(WebKitViewPageProcess, APageWhoseProcessKeepsEndingBeforeItLoadsIsGivenUp) {
  std::string error;
  ASSERT_TRUE(Testing::XvfbDisplay::Ensure(&error)) << error;
  EndingPage page;
  HangingPage hanging;
  // Every process the page is loaded in ends once the page has committed, never having loaded.
  auto* view = WEBKIT_WEB_VIEW(page.view->Widget());
  const gulong hook = g_signal_connect(
      view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer) {
        if (event == WEBKIT_LOAD_COMMITTED)
          webkit_web_view_terminate_web_process(v);
      }),
      nullptr);
  page.view->LoadUri(hanging.uri);
  ASSERT_TRUE(SpinUntil([&] { return !page.failures.empty(); }));
  g_signal_handler_disconnect(view, hook);
  ASSERT_EQ(page.ended.size(), static_cast<size_t>(WebKitView::kMaxEndsBeforeLoad));
  EXPECT_FALSE(page.ended.back().loadingAgain);
  EXPECT_EQ(page.failures[0], "the page's process ended 3 times before the page could load");
  // Given up means given up: nothing is loading after. (A load started again would show here at
  // once; its end or its commit would come only long after any wait a test could tie to it.)
  EXPECT_FALSE(webkit_web_view_is_loading(view)) << "the page was loaded again after giving up";
  EXPECT_EQ(page.ended.size(), static_cast<size_t>(WebKitView::kMaxEndsBeforeLoad));
  EXPECT_EQ(page.loads, 1);
}

} // namespace
