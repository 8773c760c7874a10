#include "platform/audio/PulseAudioOutput.h"

#include "platform/audio/PulseContext.h"
#include "platform/core/Mutex.h"

#include <pulse/pulseaudio.h>

#include <atomic>

namespace Quorvane::Platform {

struct PulseAudioOutput::Impl {
  explicit Impl(PulseOptions options) : pulse(std::move(options)) {}
  PulseContext pulse;
  pa_stream* stream = nullptr;
  std::unique_ptr<SampleSchedule> schedule;
  std::atomic<bool> running{false};
  Mutex handlerMutex; // leaf lock
  std::function<void()> handler QV_GUARDED_BY(handlerMutex);

  void Changed() {
    std::function<void()> h;
    {
      MutexLock lock(handlerMutex);
      h = handler;
    }
    if (h)
      h();
  }

  void Lost() {
    if (running.exchange(false))
      Changed(); // the sink went away, or the server
  }
  static void OnStreamState(pa_stream* s, void* data) {
    auto* self = static_cast<Impl*>(data);
    pa_stream_state_t state = pa_stream_get_state(s);
    if (state == PA_STREAM_FAILED || state == PA_STREAM_TERMINATED)
      self->Lost();
    self->pulse.Signal();
  }
  static void OnMoved(pa_stream*, void* data) { static_cast<Impl*>(data)->Changed(); }
  static void OnWrite(pa_stream* s, size_t bytes, void* data) {
    auto* self = static_cast<Impl*>(data);
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(self->schedule->Channels());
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

  void Teardown() {
    running = false;
    if (pulse.IsOpen()) {
      pulse.Lock();
      PulseContext::ReleaseStream(stream);
      pulse.Unlock();
      pulse.Close();
    }
    schedule.reset();
  }
};

PulseAudioOutput::PulseAudioOutput(PulseOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PulseAudioOutput::~PulseAudioOutput() {
  Stop();
}

bool PulseAudioOutput::Start(int channels, std::string& error) {
  Stop();
  Impl& m = *impl_;
  m.schedule = std::make_unique<SampleSchedule>(channels);
  if (!m.pulse.Open([&m] { m.Lost(); }, error)) {
    m.Teardown();
    return false;
  }
  m.pulse.Lock();
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kAudioRate),
                      static_cast<uint8_t>(channels)};
  m.stream = pa_stream_new(m.pulse.Context(), "Machine sound", &spec, nullptr);
  bool ok = m.stream != nullptr;
  if (!ok)
    error = "PulseAudio: cannot create the stream";
  if (ok) {
    pa_stream_set_state_callback(m.stream, Impl::OnStreamState, &m);
    pa_stream_set_write_callback(m.stream, Impl::OnWrite, &m);
    pa_stream_set_moved_callback(m.stream, Impl::OnMoved, &m);
    // A small server-side buffer: 20 ms ahead of the output keeps added latency low.
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(20000, &spec));
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(5000, &spec));
    attr.fragsize = static_cast<uint32_t>(-1);
    if (pa_stream_connect_playback(m.stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY, nullptr,
                                   nullptr) < 0) {
      ok = false;
      error = std::string("PulseAudio: cannot open the stream: ") +
              pa_strerror(pa_context_errno(m.pulse.Context()));
    }
    ok = ok && m.pulse.WaitStreamReady(m.stream, error);
  }
  if (ok)
    m.running = true;
  m.pulse.Unlock();
  if (!ok)
    m.Teardown();
  return ok;
}

void PulseAudioOutput::Stop() {
  impl_->Teardown();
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
  MutexLock lock(impl_->handlerMutex);
  impl_->handler = std::move(handler);
}

std::optional<uint32_t> PulseAudioOutput::StreamIndex() const {
  if (!impl_->pulse.IsOpen() || impl_->stream == nullptr)
    return std::nullopt;
  impl_->pulse.Lock();
  uint32_t index = pa_stream_get_index(impl_->stream);
  impl_->pulse.Unlock();
  return index;
}

} // namespace Quorvane::Platform
