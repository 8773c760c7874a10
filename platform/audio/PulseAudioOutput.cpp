#include "platform/audio/PulseAudioOutput.h"

#include <pulse/pulseaudio.h>

#include <atomic>

namespace Quorvane::Platform {

struct PulseAudioOutput::Impl {
  std::string clientName;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  std::unique_ptr<SampleSchedule> schedule;
  std::atomic<bool> running{false};
  std::mutex handlerMutex; // guards handler; leaf lock
  std::function<void()> handler;

  void changed() {
    std::function<void()> h;
    {
      std::lock_guard lock(handlerMutex);
      h = handler;
    }
    if (h)
      h();
  }

  static void OnContextState(pa_context* c, void* data) {
    auto* self = static_cast<Impl*>(data);
    pa_context_state_t state = pa_context_get_state(c);
    if ((state == PA_CONTEXT_FAILED || state == PA_CONTEXT_TERMINATED) &&
        self->running.exchange(false))
      self->changed();
    pa_threaded_mainloop_signal(self->loop, 0);
  }
  static void OnStreamState(pa_stream* s, void* data) {
    auto* self = static_cast<Impl*>(data);
    pa_stream_state_t state = pa_stream_get_state(s);
    if ((state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED) &&
        self->running.exchange(false))
      self->changed(); // the sink went away, or the server
    pa_threaded_mainloop_signal(self->loop, 0);
  }
  static void OnMoved(pa_stream*, void* data) { static_cast<Impl*>(data)->changed(); }
  static void OnWrite(pa_stream* s, size_t bytes, void* data) {
    auto* self = static_cast<Impl*>(data);
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(self->schedule->channels());
    while (bytes >= frameBytes) {
      void* buffer = nullptr;
      size_t size = bytes;
      if (pa_stream_begin_write(s, &buffer, &size) < 0 || buffer == nullptr)
        return;
      size_t frames = std::min(size, bytes) / frameBytes;
      if (frames == 0) {
        pa_stream_cancel_write(s);
        return;
      }
      self->schedule->Pull(static_cast<float*>(buffer), frames);
      pa_stream_write(s, buffer, frames * frameBytes, nullptr, 0, PA_SEEK_RELATIVE);
      bytes -= frames * frameBytes;
    }
  }

  void teardown() {
    running = false;
    if (loop != nullptr) {
      pa_threaded_mainloop_lock(loop);
      if (stream != nullptr) {
        pa_stream_set_state_callback(stream, nullptr, nullptr);
        pa_stream_set_write_callback(stream, nullptr, nullptr);
        pa_stream_set_moved_callback(stream, nullptr, nullptr);
        pa_stream_disconnect(stream);
        pa_stream_unref(stream);
        stream = nullptr;
      }
      if (context != nullptr) {
        pa_context_set_state_callback(context, nullptr, nullptr);
        pa_context_disconnect(context);
        pa_context_unref(context);
        context = nullptr;
      }
      pa_threaded_mainloop_unlock(loop);
      pa_threaded_mainloop_stop(loop);
      pa_threaded_mainloop_free(loop);
      loop = nullptr;
    }
    schedule.reset();
  }
};

PulseAudioOutput::PulseAudioOutput(std::string clientName) : impl_(std::make_unique<Impl>()) {
  impl_->clientName = std::move(clientName);
}

PulseAudioOutput::~PulseAudioOutput() {
  Stop();
}

bool PulseAudioOutput::Start(int channels, std::string& error) {
  Stop();
  Impl& m = *impl_;
  m.schedule = std::make_unique<SampleSchedule>(channels);
  m.loop = pa_threaded_mainloop_new();
  m.context = pa_context_new(pa_threaded_mainloop_get_api(m.loop), m.clientName.c_str());
  pa_context_set_state_callback(m.context, Impl::OnContextState, &m);
  if (pa_context_connect(m.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0 ||
      pa_threaded_mainloop_start(m.loop) < 0) {
    error = std::string("PulseAudio: ") + pa_strerror(pa_context_errno(m.context));
    m.teardown();
    return false;
  }
  pa_threaded_mainloop_lock(m.loop);
  pa_context_state_t state;
  while ((state = pa_context_get_state(m.context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(state))
    pa_threaded_mainloop_wait(m.loop);
  bool ok = state == PA_CONTEXT_READY;
  if (ok) {
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kAudioRate),
                        static_cast<uint8_t>(channels)};
    m.stream = pa_stream_new(m.context, "Machine sound", &spec, nullptr);
    ok = m.stream != nullptr;
  }
  if (ok) {
    pa_stream_set_state_callback(m.stream, Impl::OnStreamState, &m);
    pa_stream_set_write_callback(m.stream, Impl::OnWrite, &m);
    pa_stream_set_moved_callback(m.stream, Impl::OnMoved, &m);
    // A small server-side buffer: 20 ms ahead of the output keeps added latency low.
    pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kAudioRate),
                        static_cast<uint8_t>(channels)};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(5000, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    ok = pa_stream_connect_playback(m.stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                    nullptr) >= 0;
    pa_stream_state_t s;
    while (ok && (s = pa_stream_get_state(m.stream)) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(s)) {
        ok = false;
        break;
      }
      pa_threaded_mainloop_wait(m.loop);
    }
  }
  if (!ok)
    error = std::string("PulseAudio: ") + pa_strerror(pa_context_errno(m.context));
  else
    m.running = true;
  pa_threaded_mainloop_unlock(m.loop);
  if (!ok)
    m.teardown();
  return ok;
}

void PulseAudioOutput::Stop() {
  impl_->teardown();
}

bool PulseAudioOutput::Running() const {
  return impl_->running.load();
}

std::optional<int64_t> PulseAudioOutput::RenderPosition() const {
  if (!impl_->schedule)
    return std::nullopt;
  return impl_->schedule->Position();
}

void PulseAudioOutput::Schedule(int64_t sampleTime, std::vector<float> interleaved) {
  if (impl_->schedule)
    impl_->schedule->Schedule(sampleTime, std::move(interleaved));
}

void PulseAudioOutput::SetConfigurationChangeHandler(std::function<void()> handler) {
  std::lock_guard lock(impl_->handlerMutex);
  impl_->handler = std::move(handler);
}

std::optional<uint32_t> PulseAudioOutput::StreamIndex() const {
  if (impl_->loop == nullptr || impl_->stream == nullptr)
    return std::nullopt;
  pa_threaded_mainloop_lock(impl_->loop);
  uint32_t index = pa_stream_get_index(impl_->stream);
  pa_threaded_mainloop_unlock(impl_->loop);
  return index;
}

} // namespace Quorvane::Platform
