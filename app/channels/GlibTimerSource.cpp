#include "app/channels/GlibTimerSource.h"

#include <glib.h>

namespace Quorvane::Channels {

namespace {

struct State {
  std::function<void()> fn;
  bool repeating = false;
  bool alive = true;
  GSource* source = nullptr;
};

gboolean Fire(gpointer data) {
  auto* s = static_cast<State*>(data);
  if (!s->alive)
    return G_SOURCE_REMOVE;
  bool again = s->repeating;
  auto fn = s->fn; // the callback may cancel its own timer
  fn();
  return again && s->alive ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

class GlibTimer final : public Timer {
public:
  explicit GlibTimer(State* s) : state_(s) {}
  ~GlibTimer() override {
    state_->alive = false;
    g_source_destroy(state_->source);
    g_source_unref(state_->source); // frees the state through the destroy notify
  }

private:
  State* state_;
};

} // namespace

std::unique_ptr<Timer> GlibTimerSource::Start(std::chrono::nanoseconds interval, bool repeating,
                                              std::function<void()> fn) {
  auto* state = new State{std::move(fn), repeating, true, nullptr};
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  // 1/60 s rounds down to 16 ms; GLib's timeouts keep their phase, so ticks do not drift.
  GSource* source = g_timeout_source_new(static_cast<guint>(ms > 0 ? ms : 1));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, Fire, state, [](gpointer p) { delete static_cast<State*>(p); });
  state->source = source;
  g_source_attach(source, context_);
  return std::make_unique<GlibTimer>(state);
}

} // namespace Quorvane::Channels
