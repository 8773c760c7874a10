#pragma once
// A web view that shows the app's own pages: pages come through a private URL scheme, a script
// runs at document start in the top frame, the page posts messages to one named handler and
// gets one reply per message, and the app pushes events by evaluating scripts. Page values cross
// as JSON text.
//
// Threads: main thread only (the GTK main loop); every callback runs there. A ScriptReply alone
// may be answered or dropped on any thread: the answer reaches the page through the main thread.

#include "platform/core/MainExecutor.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

typedef struct _GtkWidget GtkWidget;

namespace Quorvane::Platform {

// The answer to one page message. Exactly one of Result/Error reaches the page; later calls do
// nothing, and a reply dropped unanswered answers an error, so no page promise is left waiting.
class ScriptReply {
public:
  // (result JSON text, error text): exactly one is present.
  using Send = std::function<void(std::optional<std::string>, std::optional<std::string>)>;
  static constexpr const char* kDroppedError = "The request was dropped without a reply";
  // The page asked more than a view keeps waiting at once; the call fails at once.
  static constexpr const char* kTooManyWaiting = "Too many requests are waiting for an answer";

  explicit ScriptReply(Send send) : send_(std::move(send)) {}
  ScriptReply(const ScriptReply&) = delete;
  ScriptReply& operator=(const ScriptReply&) = delete;
  ~ScriptReply() {
    if (send_)
      Error(kDroppedError);
  }

  void Result(std::string json) { Answer(std::move(json), std::nullopt); }
  void Error(std::string text) { Answer(std::nullopt, std::move(text)); }
  bool Answered() const { return !send_; }

private:
  void Answer(std::optional<std::string> result, std::optional<std::string> error) {
    if (!send_)
      return;
    auto send = std::move(send_);
    send_ = nullptr;
    send(std::move(result), std::move(error));
  }
  Send send_;
};

// What the scheme handler answers for one request.
struct SchemeResponse {
  enum class Failure { none, fileDoesNotExist, badServerResponse };
  Failure failure = Failure::none;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers; // Content-Type first
  static SchemeResponse Fail(Failure why) {
    SchemeResponse r;
    r.failure = why;
    return r;
  }
};
using SchemeHandler = std::function<SchemeResponse(const std::string& uri)>;

struct NavigationRequest {
  std::string uri;
  bool userGesture = false; // a click or key press led to it
};

class WebView {
public:
  struct Delegate {
    // Page message body as JSON text (none when it cannot be written as JSON) and its reply.
    std::function<void(std::optional<std::string>, std::unique_ptr<ScriptReply>)> onMessage;
    // Navigation of any frame: true lets it go on. None: everything is allowed.
    std::function<bool(const NavigationRequest&)> decideNavigation;
    // window.open and target links; the view never creates a second view.
    std::function<void(const NavigationRequest&)> onNewWindow;
    // A response: true lets it go on (its MIME type, whether the view can show it).
    std::function<bool(const std::string& uri, bool canShow)> decideResponse;
    std::function<void(const std::string& uri, const std::string& error)> onLoadFailed;
    std::function<void()> onLoadFinished;
    // The process drawing the page ended (it crashed, ran out of its memory, or was ended): what
    // it was, and whether the view is loading the page again (it gives up on a page whose process
    // keeps ending before the page has loaded, and says so through onLoadFailed).
    std::function<void(const std::string& reason, bool loadingAgain)> onPageProcessEnded;
    // An <input type=file>: answer the chosen file paths (empty: none) exactly once.
    std::function<void(bool multiple, std::function<void(std::vector<std::string>)>)> onFileChooser;
  };
  struct Config {
    std::string userScript;         // injected at document start, top frame only
    std::string messageHandlerName; // window.webkit.messageHandlers.<name>
    Delegate delegate;
  };

  virtual ~WebView() = default;
  virtual void LoadUri(const std::string& uri) = 0;
  virtual std::string CurrentUri() const = 0;
  // Evaluates the script in the page; `done` gets the error text when it threw or failed.
  virtual void Evaluate(const std::string& script,
                        std::function<void(std::optional<std::string> error)> done) = 0;
};

// WebKitGTK 4.1. All views share one web context, on which the private scheme is registered
// (as secure) once, before the first view is made. A view with a message handler injects a small
// script of its own ahead of `userScript`: an answer given after the handler returned reaches the
// page through it, and the page's postMessage promise settles as if WebKit had carried it.
class WebKitView final : public WebView {
public:
  static void RegisterScheme(const std::string& scheme, SchemeHandler handler);
  // Process-wide, before the first view: pages are drawn by the processor, not through GL. Where
  // GL is only a software rasteriser, WebKit's GPU drawing through it costs more processor than
  // drawing without it, and that rasteriser has taken a page's process down.
  static void DrawPagesWithoutGpu();
  static bool PagesDrawnWithoutGpu();
  // A page's process that ends this many times before its page has loaded again is not started
  // once more.
  static constexpr int kMaxEndsBeforeLoad = 3;
  // `main` runs the GTK loop the view lives on; replies answered elsewhere are posted to it.
  WebKitView(MainExecutor& main, Config config);
  ~WebKitView() override;
  void LoadUri(const std::string& uri) override;
  std::string CurrentUri() const override;
  void Evaluate(const std::string& script,
                std::function<void(std::optional<std::string> error)> done) override;
  GtkWidget* Widget() const;
  // Runs `body` as the body of an async function and hands back its awaited result as JSON text
  // (tests and tools drive pages with it); `error` when it threw or rejected.
  void CallAsync(
      const std::string& body,
      std::function<void(std::optional<std::string> json, std::optional<std::string> error)> done);
  // The view stops drawing its own background, so the window colour shows behind the page.
  void SetTransparentBackground();

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace Quorvane::Platform
