/*
 * Defines two library functions under their own names so that a test can make either hang. Each
 * wrapper packs its arguments into a closure that holds its own references. If its point is
 * stalled, the closure joins the calling thread's list; otherwise that list is started first, then
 * the new call. The switch and the counter are atomics shared by all threads, while each list
 * belongs to one thread and needs no lock.
 */
#include "platform/http/testing/SoupStall.h"

#include <dlfcn.h>
#include <libsoup/soup.h>

#include <atomic>
#include <functional>
#include <vector>

namespace Quorvane::Platform::Testing {
namespace {

std::atomic<SoupStallPoint> stalled{SoupStallPoint::none};
std::atomic<size_t> held{0};

// The calls this thread made while stalled, with the context each was made under.
class HeldCalls {
public:
  HeldCalls() = default;
  HeldCalls(const HeldCalls&) = delete;
  HeldCalls& operator=(const HeldCalls&) = delete;
  ~HeldCalls() { StartAll(); }
  void Hold(std::function<void()> start) {
    calls_.push_back({g_main_context_ref_thread_default(), std::move(start)});
    ++held;
  }
  void StartAll() {
    // Emptied first, so a call held while these start joins a fresh list, not the one being
    // walked.
    auto calls = std::move(calls_);
    calls_.clear();
    for (auto& [context, start] : calls) {
      // GLib delivers an async result to the context that was the thread's default at the start,
      // so the original one must be back in place.
      g_main_context_push_thread_default(context);
      start();
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    }
  }

private:
  struct Call {
    GMainContext* context;
    std::function<void()> start;
  };
  std::vector<Call> calls_;
};

HeldCalls& ThisThread() {
  thread_local HeldCalls calls;
  return calls;
}

template <typename F> F Next(const char* name) {
  // RTLD_NEXT skips this definition; a plain lookup could find the wrapper again and recurse.
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

void StallSoup(SoupStallPoint point) {
  stalled = point;
}

size_t SoupCallsHeld() {
  return held;
}

} // namespace Quorvane::Platform::Testing

using Quorvane::Platform::Testing::SoupStallPoint;
namespace T = Quorvane::Platform::Testing;

extern "C" {

void soup_session_send_async(SoupSession* session, SoupMessage* msg, int io_priority,
                             GCancellable* cancellable, GAsyncReadyCallback callback,
                             gpointer user_data) {
  using Real =
      void (*)(SoupSession*, SoupMessage*, int, GCancellable*, GAsyncReadyCallback, gpointer);
  static const Real real = T::Next<Real>("soup_session_send_async");
  // Captured by value, since a held call starts after the wrapper's arguments are gone.
  auto start = [=] {
    real(session, msg, io_priority, cancellable, callback, user_data);
    g_object_unref(session);
    g_object_unref(msg);
    if (cancellable)
      g_object_unref(cancellable);
  };
  // The caller may drop its own references before a held call starts. Nothing here keeps user_data
  // alive: that stays the caller's duty until the callback.
  g_object_ref(session);
  g_object_ref(msg);
  if (cancellable)
    g_object_ref(cancellable);
  if (T::stalled == SoupStallPoint::send)
    return T::ThisThread().Hold(start);
  T::ThisThread().StartAll();
  start();
}

// Checks only the stall point, not the kind of stream.
void g_input_stream_read_bytes_async(GInputStream* stream, gsize count, int io_priority,
                                     GCancellable* cancellable, GAsyncReadyCallback callback,
                                     gpointer user_data) {
  using Real = void (*)(GInputStream*, gsize, int, GCancellable*, GAsyncReadyCallback, gpointer);
  static const Real real = T::Next<Real>("g_input_stream_read_bytes_async");
  auto start = [=] {
    real(stream, count, io_priority, cancellable, callback, user_data);
    g_object_unref(stream);
    if (cancellable)
      g_object_unref(cancellable);
  };
  g_object_ref(stream);
  if (cancellable)
    g_object_ref(cancellable);
  if (T::stalled == SoupStallPoint::read)
    return T::ThisThread().Hold(start);
  T::ThisThread().StartAll();
  start();
}

} // extern "C"
