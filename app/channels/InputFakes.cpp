/*
 * Keeps what the code under test sends and runs its timers on a clock that moves only when told.
 * Start files an entry that the returned timer shares, Advance fires the entries that fall due,
 * and destroying the timer marks its entry dead.
 */
#include "app/channels/InputFakes.h"

#include <algorithm>

namespace Quorvane::Channels {

SendResult FakeInputLink::Send(std::vector<uint8_t> message) {
  ++attempts;
  SendResult result = fallback;
  if (!script.empty()) {
    result = script.front();
    script.pop_front();
  }
  // A message with any other answer is dropped, though it still counts as an attempt.
  if (result == SendResult::queued)
    accepted.push_back(std::move(message));
  return result;
}

std::vector<QuorvaneInputEvent> FakeInputLink::Records() const {
  std::vector<QuorvaneInputEvent> out;
  for (const auto& msg : accepted) {
    auto view = Stream::ReadStreamMessage(msg);
    // Unreadable messages are skipped without a word, so a test sees them only as absent records.
    if (!view.ok())
      continue;
    auto records = Stream::ReadInputBody(view->body);
    if (records.ok())
      out.insert(out.end(), records.value().begin(), records.value().end());
  }
  return out;
}

struct ManualTimerSource::Entry {
  std::chrono::steady_clock::time_point due;
  std::chrono::nanoseconds interval;
  bool repeating = false;
  bool alive = true;
  std::function<void()> fn;
};

namespace {
class ManualTimer final : public Timer {
public:
  explicit ManualTimer(std::shared_ptr<ManualTimerSource::Entry> e) : entry_(std::move(e)) {}
  ~ManualTimer() override { entry_->alive = false; }

private:
  std::shared_ptr<ManualTimerSource::Entry> entry_;
};
} // namespace

std::unique_ptr<Timer> ManualTimerSource::Start(std::chrono::nanoseconds interval, bool repeating,
                                                std::function<void()> fn) {
  auto e = std::make_shared<Entry>();
  e->due = clock_.MonotonicNow() + interval;
  e->interval = interval;
  e->repeating = repeating;
  e->fn = std::move(fn);
  entries_[nextId_++] = e;
  return std::make_unique<ManualTimer>(e);
}

// Fires timers in order of due time, with the clock set to each one's moment. A repeating 10 ms
// timer started at 0 and advanced by 25 ms fires at 10 and 20, and the clock ends at 25.
void ManualTimerSource::Advance(std::chrono::nanoseconds by) {
  auto end = clock_.MonotonicNow() + by;
  for (;;) {
    std::erase_if(entries_, [](const auto& kv) { return !kv.second->alive; });
    std::shared_ptr<Entry> next;
    for (auto& [id, e] : entries_)
      if (e->due <= end && (!next || e->due < next->due))
        next = e;
    if (!next)
      break;
    // A callback may itself have moved the clock past this timer, and the clock must not go back.
    if (next->due > clock_.MonotonicNow())
      clock_.Advance(next->due - clock_.MonotonicNow());
    // Settled before the callback runs. The step of at least 1 ns lets a repeating timer with
    // interval zero still reach `end`.
    if (next->repeating)
      next->due += std::max(next->interval, std::chrono::nanoseconds(1));
    else
      next->alive = false;
    auto fn = next->fn; // the callback may cancel or start timers
    fn();
  }
  if (end > clock_.MonotonicNow())
    clock_.Advance(end - clock_.MonotonicNow());
}

// Cancelled entries stay in the map until the next Advance, so only live ones are counted.
size_t ManualTimerSource::ActiveTimers() const {
  return static_cast<size_t>(
      std::count_if(entries_.begin(), entries_.end(), [](auto& kv) { return kv.second->alive; }));
}

std::string FakeInputHost::windowIdentifier(WindowId w) const {
  auto it = identifiers.find(w);
  return it == identifiers.end() ? std::string() : it->second;
}

} // namespace Quorvane::Channels
