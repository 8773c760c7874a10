/*
 * Runs one PulseAudio connection on a threaded main loop and turns its asynchronous start into
 * blocking calls. Open starts the loop and sleeps until a callback signals; WaitStreamReady does
 * the same for a stream on that connection. OnContextState and OnDeadline run on the loop's
 * thread, and the waits see their results through the context state and timedOut_, under the loop
 * lock. Close undoes it all and may be called repeatedly.
 */
#include "platform/audio/PulseContext.h"

#include <pulse/pulseaudio.h>

namespace Quorvane::Platform {

void PulseContext::OnContextState(pa_context* context, void* data) {
  auto* self = static_cast<PulseContext*>(data);
  pa_context_state_t state = pa_context_get_state(context);
  // Before the first READY a failure is left for Open to return; onLost_ is called only for a
  // connection that had been ready.
  if (state == PA_CONTEXT_READY)
    self->ready_ = true;
  else if (!PA_CONTEXT_IS_GOOD(state) && self->ready_ && self->onLost_)
    self->onLost_();
  self->Signal();
}

void PulseContext::OnDeadline(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* data) {
  auto* self = static_cast<PulseContext*>(data);
  self->timedOut_ = true;
  self->Signal();
}

// Reads the error from context_, so it must be called before Close. A time-out wins over the
// library's error text.
std::string PulseContext::Reason(const char* what) const {
  if (timedOut_)
    return std::string("PulseAudio: ") + what + ": no answer within " +
           std::to_string(options_.startTimeout.count()) + " ms";
  return std::string("PulseAudio: ") + what + ": " + pa_strerror(pa_context_errno(context_));
}

bool PulseContext::Open(std::function<void()> onLost, std::string& error) {
  Close();
  onLost_ = std::move(onLost);
  timedOut_ = false;
  ready_ = false;
  loop_ = pa_threaded_mainloop_new();
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
  context_ = pa_context_new(api, options_.clientName.c_str());
  pa_context_set_state_callback(context_, OnContextState, this);
  // One deadline for the whole start; armed before the loop runs so it cannot be missed.
  struct timeval when {};
  pa_timeval_add(pa_gettimeofday(&when),
                 static_cast<pa_usec_t>(options_.startTimeout.count()) * PA_USEC_PER_MSEC);
  deadline_ = api->time_new(api, &when, OnDeadline, this);
  const char* server = options_.server.empty() ? nullptr : options_.server.c_str();
  // Without autospawn, libpulse does not launch a daemon of its own when none is running.
  if (pa_context_connect(context_, server, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(loop_) < 0) {
    error = Reason("cannot connect");
    Close();
    return false;
  }
  Lock();
  pa_context_state_t state;
  // The state is tested before sleeping, so a change signalled before Lock is not missed. The wait
  // gives up the lock while it sleeps, which lets the callbacks run.
  while ((state = pa_context_get_state(context_)) != PA_CONTEXT_READY &&
         PA_CONTEXT_IS_GOOD(state) && !timedOut_)
    pa_threaded_mainloop_wait(loop_);
  bool ok = state == PA_CONTEXT_READY;
  if (!ok)
    error = Reason("cannot connect");
  Unlock();
  if (!ok)
    Close();
  return ok;
}

bool PulseContext::WaitStreamReady(pa_stream* stream, std::string& error) {
  pa_stream_state_t state;
  while ((state = pa_stream_get_state(stream)) != PA_STREAM_READY) {
    // Tested only while the stream is not ready, so a stream that became ready just as the
    // deadline fired still counts as started.
    if (!PA_STREAM_IS_GOOD(state) || timedOut_) {
      error = Reason("cannot open the stream");
      return false;
    }
    pa_threaded_mainloop_wait(loop_);
  }
  // Started: the deadline has done its work.
  if (deadline_ != nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(deadline_);
    deadline_ = nullptr;
  }
  return true;
}

void PulseContext::ReleaseStream(pa_stream*& stream) {
  if (stream == nullptr)
    return;
  pa_stream_set_state_callback(stream, nullptr, nullptr);
  pa_stream_set_write_callback(stream, nullptr, nullptr);
  pa_stream_set_read_callback(stream, nullptr, nullptr);
  pa_stream_set_moved_callback(stream, nullptr, nullptr);
  pa_stream_disconnect(stream);
  pa_stream_unref(stream);
  stream = nullptr;
}

void PulseContext::Close() {
  if (loop_ == nullptr)
    return;
  Lock();
  if (deadline_ != nullptr) {
    pa_mainloop_api* api = pa_threaded_mainloop_get_api(loop_);
    api->time_free(deadline_);
    deadline_ = nullptr;
  }
  if (context_ != nullptr) {
    pa_context_set_state_callback(context_, nullptr, nullptr);
    pa_context_disconnect(context_);
    pa_context_unref(context_);
    context_ = nullptr;
  }
  // Released before the stop: the loop's thread needs this lock to finish, and joining it with the
  // lock held would deadlock.
  Unlock();
  pa_threaded_mainloop_stop(loop_); // joins the loop's thread
  pa_threaded_mainloop_free(loop_);
  loop_ = nullptr;
  // Cleared only after the join, when no callback can be using it.
  onLost_ = nullptr;
}

void PulseContext::Lock() {
  pa_threaded_mainloop_lock(loop_);
}

void PulseContext::Unlock() {
  pa_threaded_mainloop_unlock(loop_);
}

void PulseContext::Signal() {
  // The 0 means not waiting for the woken thread to acknowledge; a callback that waited here would
  // hold up the loop.
  pa_threaded_mainloop_signal(loop_, 0);
}

} // namespace Quorvane::Platform
