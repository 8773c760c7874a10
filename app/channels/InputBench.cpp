// input_bench: the input handler's cost per event on fakes, and on a real GLib main loop the
// delay from an event to its send: for a pointer that keeps moving (one move every 7 ms, the
// batches at most one per 1/60 s) and for lone moves (one every 50 ms).
#include "app/channels/InputHandler.h"
#include "app/channels/testing/FakeInputHost.h"
#include "app/channels/testing/FakeInputLink.h"
#include "app/channels/testing/FakeInputView.h"
#include "app/channels/testing/InputTestRig.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/keyboard/testing/FakeKeyCapture.h"

#include <benchmark/benchmark.h>
#include <glib.h>

#include <algorithm>
#include <map>

namespace Quorvane::Channels {
namespace {

std::unique_ptr<Platform::XkbKeyboardLayout> UsLayout() {
  Platform::KeymapNames names;
  return Platform::XkbKeyboardLayout::FromNames(names);
}

// One input handler wired to fakes, already focused. Members are built in the order they are
// declared and destroyed in reverse: `manual` needs `clock`, `link` needs `linkOwner`, and the
// handler, declared last, goes before everything it points to.
struct Bench {
  explicit Bench(Platform::MainExecutor* executor = nullptr) {
    keyboard = std::make_unique<KeyboardModule>(*layout, false, nullptr);
    // The stream's window must be the key window before FocusGained below, or the handler would
    // not take the keyboard.
    host.key = view.windowId;
    // Without an executor of the caller's the manual one is used, and the benchmarks here do not
    // advance its clock. The log callback is empty, so writing log lines does not count towards
    // the cost.
    InputHandler::Environment env{.view = &view,
                                  .linkIfAny = linkOwner,
                                  .host = &host,
                                  .capture = &capture,
                                  .permissions = &permissions,
                                  .clock = &clock,
                                  .executor = executor ? executor : &manual,
                                  .log = [](std::string_view) {}};
    handler = std::make_unique<InputHandler>(std::move(env), *keyboard);
    handler->FocusGained();
  }
  std::unique_ptr<Platform::XkbKeyboardLayout> layout = UsLayout();
  Platform::FakeClock clock;
  Platform::ManualExecutor manual{clock};
  FakeInputView view;
  std::shared_ptr<FakeInputLink> linkOwner = std::make_shared<FakeInputLink>();
  FakeInputLink& link = *linkOwner;
  FakeInputHost host;
  Platform::FakeKeyCapture capture;
  Testing::RecordingPermissions permissions;
  std::unique_ptr<KeyboardModule> keyboard;
  std::unique_ptr<InputHandler> handler;
};

void BM_PointerMove(benchmark::State& state) {
  Bench b;
  PointerEvent e;
  e.kind = PointerKind::move;
  e.window = b.view.windowId;
  int i = 0;
  for (auto _ : state) {
    // X runs from 100 to 1099 and starts again, so two moves in a row never have the same
    // position.
    e.x = 100 + (i++ % 1000);
    e.y = 200;
    b.handler->LocalMouseEvent(e);
    // Keeps the recorded messages from growing with the iteration count; emptying them is rare
    // enough to add little to the time per event.
    if (b.link.accepted.size() > 1024)
      b.link.accepted.clear();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PointerMove);

void BM_KeyStrokeCharacterMode(benchmark::State& state) {
  Bench b;
  KeyEvent down{KeyEventKind::down, 0, {}, false, b.view.windowId, "a"};
  KeyEvent up{KeyEventKind::up, 0, {}, false, b.view.windowId, "a"};
  for (auto _ : state) {
    b.handler->HandleLocalKeyEvent(down);
    b.handler->HandleLocalKeyEvent(up); // a release flushes at once
    if (b.link.accepted.size() > 1024)
      b.link.accepted.clear();
  }
  // Two events per iteration, so the rate is per key event and not per stroke.
  state.SetItemsProcessed(state.iterations() * 2);
}
BENCHMARK(BM_KeyStrokeCharacterMode);

// Timestamps what the link takes, by the X of each move record.
class TimingLink final : public Stream::LinkInputSender {
public:
  SendResult Send(std::span<const uint8_t> message) override {
    // Taken before the message is decoded, so that the decoding does not count as delay.
    auto now = std::chrono::steady_clock::now();
    auto view = Stream::ReadStreamMessage(message);
    if (view.Ok())
      if (auto records = Stream::ReadInputBody(view->body); records.Ok())
        for (const auto& r : records.Value())
          sent[r.x] = now;
    return SendResult::queued;
  }
  // Keyed by X, which must therefore be different for each event of a run; a second record with
  // the same X would overwrite the first one's time.
  std::map<uint16_t, std::chrono::steady_clock::time_point> sent;
};

// Injects moves from a GLib timer, lets the same loop run the handler's batches, then pairs each
// event with its send by X. The executor is declared before the bench, so it outlives the handler
// that uses it.
void BM_EventToSendDelayOnGlibLoop(benchmark::State& state) {
  for (auto _ : state) {
    Platform::GlibMainExecutor main;
    Bench b(&main);
    auto timing = std::make_shared<TimingLink>();
    TimingLink& link = *timing;
    b.handler->AttachLink(timing);
    // X is scaled to 0..65535 on its way to the machine. A video that many units wide leaves it as
    // it was, so an event's x can be found again in `sent`.
    b.view.video = {0, 0, 65535, 1000};
    b.view.boundsPoints = {0, 0, 65535, 1000};
    const int period = static_cast<int>(state.range(0));
    // About 4.2 s of input for either period: 4200 / 7 = 600 events, 4200 / 50 = 84. The floor of
    // 60 would count only for periods above 70 ms.
    const int kEvents = std::max(60, 4200 / period);
    std::map<uint16_t, std::chrono::steady_clock::time_point> injected;
    int n = 0;
    struct Ctx {
      Bench* b;
      std::map<uint16_t, std::chrono::steady_clock::time_point>* injected;
      int* n;
      int events;
    } ctx{&b, &injected, &n, kEvents};
    // Every 7 ms: out of phase with the 16 ms batch interval, so delays spread over a batch.
    guint source = g_timeout_add(
        static_cast<guint>(period),
        [](gpointer p) -> gboolean {
          auto* c = static_cast<Ctx*>(p);
          PointerEvent e;
          e.kind = PointerKind::move;
          e.window = c->b->view.windowId;
          // Starts at 1 and rises by one, so every event has its own key in both maps.
          e.x = 1 + *c->n;
          e.y = 10;
          (*c->injected)[static_cast<uint16_t>(e.x)] = std::chrono::steady_clock::now();
          c->b->handler->LocalMouseEvent(e);
          return ++*c->n < c->events ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
        },
        &ctx);
    // At most about 20 s, so that a record that never arrives cannot keep the loop going.
    gint64 end = g_get_monotonic_time() + 20 * G_USEC_PER_SEC;
    while ((n < kEvents || link.sent.size() < injected.size()) && g_get_monotonic_time() < end)
      g_main_context_iteration(nullptr, TRUE);
    // After the last event the source has removed itself and its id is no longer valid. Only a run
    // cut short still has it, and it must go before `ctx` leaves the stack.
    if (n < kEvents)
      g_source_remove(source);
    std::vector<double> delays;
    for (const auto& [x, at] : injected)
      if (auto it = link.sent.find(x); it != link.sent.end())
        delays.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    std::sort(delays.begin(), delays.end());
    if (delays.empty()) {
      state.SkipWithError("nothing was sent");
      return;
    }
    // Index into the sorted delays: with 600 of them p50 is the one at 300 and p95 the one at 570.
    state.counters["p50_ms"] = delays[delays.size() / 2];
    state.counters["p95_ms"] = delays[delays.size() * 95 / 100];
    state.counters["events"] = static_cast<double>(delays.size());
  }
}
// One iteration is a whole run of several seconds, so the figures to read are the counters and not
// the time per iteration.
BENCHMARK(BM_EventToSendDelayOnGlibLoop)
    ->ArgName("move_every_ms")
    ->Arg(7)
    ->Arg(50)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

} // namespace
} // namespace Quorvane::Channels

BENCHMARK_MAIN();
