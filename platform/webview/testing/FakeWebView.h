/*
 * Stands in for a web view with no page behind it. Loads and scripts pile up in public vectors,
 * and Evaluate runs its callback before returning, with whatever evaluateError holds. Post goes
 * the other way: it hands a body to the configured handler with a ScriptReply that writes into a
 * shared Answer.
 */
#pragma once

#include "platform/webview/WebView.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Platform {

// For tests of what drives a view: records loads and scripts, and lets the test post messages.
class FakeWebView final : public WebView {
public:
  explicit FakeWebView(Config config) : config_(std::move(config)) {}
  void LoadUri(const std::string& uri) override {
    loads.push_back(uri);
    currentUri = uri;
  }
  std::string CurrentUri() const override { return currentUri; }
  void Evaluate(const std::string& script,
                std::function<void(std::optional<std::string>)> done) override {
    scripts.push_back(script);
    if (done)
      done(evaluateError);
  }
  // Posts a page message; the returned pair receives the reply.
  struct Answer {
    // Turns true as well when the handler drops the reply, since ScriptReply's destructor then
    // answers kDroppedError.
    bool answered = false;
    std::optional<std::string> result, error;
  };
  std::shared_ptr<Answer> Post(std::optional<std::string> bodyJson) {
    auto answer = std::make_shared<Answer>();
    // The delegate must have onMessage set. The lambda shares ownership of the answer, so a
    // handler may reply after Post has returned.
    config_.delegate.onMessage(std::move(bodyJson),
                               std::make_unique<ScriptReply>([answer](auto result, auto error) {
                                 answer->answered = true;
                                 answer->result = std::move(result);
                                 answer->error = std::move(error);
                               }));
    return answer;
  }
  const Config& GetConfig() const { return config_; }

  std::vector<std::string> loads, scripts;
  std::string currentUri;
  std::optional<std::string> evaluateError;

private:
  Config config_;
};

} // namespace Quorvane::Platform
