#pragma once
// The connection that every PulseAudio stream of ours sits on: a threaded main loop and a context
// on it, set up the same way for playback and recording. Starting is bounded by a time-out the
// caller gives: a server that accepts the connection and never answers (a wedged daemon, a stale
// socket of a frozen session) fails the start instead of hanging the caller's queue.
//
// Threads: Open, WaitStreamReady and Close from the owner's thread, one at a time; the loop's
// own thread runs every PulseAudio callback. Lock/Unlock bracket any use of the context or a
// stream from the owner's thread (WaitStreamReady expects the lock held).

#include <chrono>
#include <functional>
#include <string>

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;
struct pa_time_event;
struct pa_mainloop_api;
struct timeval;

namespace Quorvane::Platform {

struct PulseOptions {
  std::string clientName = "Quorvane Stream";
  // Server address as libpulse takes it ("unix:/run/…/native"); empty for the user's default.
  std::string server;
  // How long connecting and opening the stream may take together.
  std::chrono::milliseconds startTimeout{5000};
};

class PulseContext {
public:
  explicit PulseContext(PulseOptions options) : options_(std::move(options)) {}
  ~PulseContext() { Close(); }
  PulseContext(const PulseContext&) = delete;
  PulseContext& operator=(const PulseContext&) = delete;

  // Connects and waits until the context is ready; false with a reason on failure or time-out.
  // `onLost` runs on the loop's thread, lock held, when a ready context fails or ends.
  bool Open(std::function<void()> onLost, std::string& error);
  // Lock held: waits until `stream` is ready, has failed, or the start time-out has passed.
  bool WaitStreamReady(pa_stream* stream, std::string& error);
  // Lock held: disconnects and releases the stream, its callbacks cleared first.
  static void ReleaseStream(pa_stream*& stream);
  // Disconnects and joins the loop's thread: no callback runs after it returns.
  void Close();

  void Lock();
  void Unlock();
  void Signal(); // from a callback: wakes a waiting Open or WaitStreamReady
  pa_context* Context() const { return context_; }
  bool IsOpen() const { return loop_ != nullptr; }

private:
  static void OnContextState(pa_context* context, void* data);
  static void OnDeadline(pa_mainloop_api*, pa_time_event*, const timeval*, void*);
  std::string Reason(const char* what) const;

  PulseOptions options_;
  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_time_event* deadline_ = nullptr;
  bool timedOut_ = false; // loop lock held
  bool ready_ = false;    // loop lock held
  std::function<void()> onLost_;
};

} // namespace Quorvane::Platform
