// Page messages answered after they came, in real WebKitGTK under Xvfb. WebKit makes a JavaScript
// context for each message's value and lets it go once the message has been handed over; a reply
// answered later (on the main thread, on another thread, or dropped there) must neither keep that
// context alive nor be the one to tear it down, and must still reach the page.
#include "platform/webview/WebView.h"

#include "platform/testing/XvfbDisplay.h"

#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <thread>

using namespace Quorvane::Platform;
using Json = nlohmann::json;

namespace {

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

// The page's script, run to its result (JSON), or the error it threw.
Json RunScript(WebKitView& view, const std::string& body) {
  bool finished = false;
  Json out;
  view.CallAsync(body, [&](std::optional<std::string> json, std::optional<std::string> error) {
    out = error ? Json{{"threw", *error}} : Json::parse(json.value_or("null"));
    finished = true;
  });
  EXPECT_TRUE(Spin([&] { return finished; }, std::chrono::seconds(30))) << body;
  return out;
}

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
  ASSERT_TRUE(Spin([&] { return loaded; }, std::chrono::seconds(30)));

  ContextWatch watch;
  RunScript(view, R"JS(
    window.results = [];
    for (const i of [0, 1, 2])
      window.webkit.messageHandlers.t.postMessage({method: 'park', i}).then(
          v => results.push({i, value: v}), e => results.push({i, error: e.message}));
    return true;)JS");
  ASSERT_TRUE(Spin([&] { return parked.size() == 3; }, std::chrono::seconds(30)));
  ASSERT_TRUE(watch.captured);

  // WebKit lets the message's context go once it has handed the message over: a parked reply
  // must not keep it, or answering it later would tear it down inside the reply.
  EXPECT_TRUE(Spin([&] { return watch.Released(); }, std::chrono::seconds(30)))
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
      std::chrono::seconds(30)));
  std::map<int, Json> byIndex;
  for (const auto& r : results)
    byIndex[r["i"].get<int>()] = r;
  EXPECT_EQ(byIndex[0]["value"], Json::parse(R"({"late":0,"list":[1,{"a":"b"}]})"));
  EXPECT_EQ(byIndex[1]["value"], Json::parse(R"({"late":1})"));
  EXPECT_EQ(byIndex[2]["error"], ScriptReply::kDroppedError);
  gtk_widget_destroy(window);
}

} // namespace
