#include "app/channels/GlibTimerSource.h"

#include <glib.h>

namespace Quorvane::Channels {

namespace {

struct State {
  std::function<void()> fn;
  bool repeating = false;
  bool alive = true;
};
using Shared = std::shared_ptr<State>;

gboolean Fire(gpointer data) {
  // A copy: the callback may destroy its own timer, and with it the source's reference.
  Shared s = *static_cast<Shared*>(data);
  if (!s->alive)
    return G_SOURCE_REMOVE;
  auto fn = s->fn;
  fn();
  return s->repeating && s->alive ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

class GlibTimer final : public Timer {
public:
  GlibTimer(Shared s, GSource* source) : state_(std::move(s)), source_(source) {}
  ~GlibTimer() override {
    state_->alive = false;
    g_source_destroy(source_);
    g_source_unref(source_);
  }

private:
  Shared state_;
  GSource* source_;
};

} // namespace

std::unique_ptr<Timer> GlibTimerSource::Start(std::chrono::nanoseconds interval, bool repeating,
                                              std::function<void()> fn) {
  auto state = std::make_shared<State>(State{std::move(fn), repeating, true});
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(interval).count();
  // 1/60 s rounds down to 16 ms; GLib's timeouts keep their phase, so ticks do not drift.
  GSource* source = g_timeout_source_new(static_cast<guint>(ms > 0 ? ms : 1));
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, Fire, new Shared(state),
                        [](gpointer p) { delete static_cast<Shared*>(p); });
  g_source_attach(source, context_);
  return std::make_unique<GlibTimer>(std::move(state), source);
}

} // namespace Quorvane::Channels
