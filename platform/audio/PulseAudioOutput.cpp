#include "platform/audio/PulseAudioOutput.h"

#include "platform/audio/PulseContext.h"
#include "platform/core/Mutex.h"

#include <pulse/pulseaudio.h>

#include <algorithm>
#include <atomic>

namespace Quorvane::Platform {

namespace {

// With an adjusted latency the server splits tlength: about half beyond 2 × minreq goes to the
// sink's own buffer, the rest stays queued for the stream. Both settings keep the sink's share
// at 5 ms, so a switch changes only how much the server queues for us and how often it asks.
//   low: 20 ms ahead, refilled every 5 ms (about 200 requests a second);
//   relaxed: 30 ms ahead, refilled every 10 ms (about 100).
pa_buffer_attr BufferAttr(AudioLatency latency, const pa_sample_spec& spec) {
  const bool relaxed = latency == AudioLatency::relaxed;
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<uint32_t>(-1);
  attr.tlength = static_cast<uint32_t>(pa_usec_to_bytes(relaxed ? 30000 : 20000, &spec));
  attr.prebuf = static_cast<uint32_t>(-1);
  attr.minreq = static_cast<uint32_t>(pa_usec_to_bytes(relaxed ? 10000 : 5000, &spec));
  attr.fragsize = static_cast<uint32_t>(-1);
  return attr;
}

} // namespace

size_t RelaxedWriteBytes(size_t requested, size_t target, size_t floor, size_t scheduled) {
  const size_t queued = target > requested ? target - requested : 0;
  const size_t needed = floor > queued ? floor - queued : 0;
  return std::min(requested, std::max(needed, scheduled));
}

struct PulseAudioOutput::Impl {
  explicit Impl(PulseOptions options) : pulse(std::move(options)) {}
  PulseContext pulse;
  pa_stream* stream = nullptr;
  std::unique_ptr<SampleSchedule> schedule;
  std::atomic<bool> running{false};
  Mutex handlerMutex; // leaf lock
  std::function<void()> handler QV_GUARDED_BY(handlerMutex);
  AudioLatency latency = AudioLatency::low; // the caller's thread
  pa_sample_spec spec{};
  // Under the main loop's lock: the caller asked for the relaxed latency (written from the
  // caller's thread with the lock held), and the write callback hands over only what is
  // scheduled (see Wanted).
  bool relaxedWanted = false;
  bool holdingBack = false;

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
  // What to hand the server of the `requested` bytes. At the low latency all of it, silence where
  // nothing is scheduled. From the switch to relaxed on, only what is scheduled, as long as the
  // server keeps its start threshold (the attributes it applied say which): the larger target
  // would otherwise be met with silence at once, a gap in the sound. Back at low, what the server
  // asked for while relaxed and was held back is still owed; written at once it would be silence
  // too, so the holding back ends only once the server runs at low again and a request is met
  // in full from what is scheduled.
  size_t Wanted(pa_stream* s, size_t requested, size_t frameBytes) {
    const pa_buffer_attr* applied = pa_stream_get_buffer_attr(s);
    if (!holdingBack || applied == nullptr)
      return requested;
    const size_t bytes = RelaxedWriteBytes(requested, applied->tlength, applied->prebuf,
                                           static_cast<size_t>(schedule->Ahead()) * frameBytes);
    const pa_buffer_attr relaxed = BufferAttr(AudioLatency::relaxed, spec);
    if (!relaxedWanted && applied->minreq < relaxed.minreq && bytes == requested)
      holdingBack = false;
    return bytes;
  }

  static void OnWrite(pa_stream* s, size_t requested, void* data) {
    auto* self = static_cast<Impl*>(data);
    const size_t frameBytes = sizeof(float) * static_cast<size_t>(self->schedule->Channels());
    size_t bytes = self->Wanted(s, requested, frameBytes);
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
  m.spec = spec;
  m.relaxedWanted = m.latency == AudioLatency::relaxed;
  m.holdingBack = m.relaxedWanted;
  m.stream = pa_stream_new(m.pulse.Context(), "Machine sound", &spec, nullptr);
  bool ok = m.stream != nullptr;
  if (!ok)
    error = "PulseAudio: cannot create the stream";
  if (ok) {
    pa_stream_set_state_callback(m.stream, Impl::OnStreamState, &m);
    pa_stream_set_write_callback(m.stream, Impl::OnWrite, &m);
    pa_stream_set_moved_callback(m.stream, Impl::OnMoved, &m);
    const pa_buffer_attr attr = BufferAttr(m.latency, spec);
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

void PulseAudioOutput::SetLatency(AudioLatency latency) {
  Impl& m = *impl_;
  if (latency == m.latency)
    return;
  m.latency = latency;
  if (!m.pulse.IsOpen() || m.stream == nullptr)
    return;
  m.pulse.Lock();
  m.relaxedWanted = latency == AudioLatency::relaxed;
  m.holdingBack = m.holdingBack || m.relaxedWanted;
  const pa_buffer_attr attr = BufferAttr(latency, m.spec);
  if (pa_operation* op = pa_stream_set_buffer_attr(m.stream, &attr, nullptr, nullptr))
    pa_operation_unref(op);
  m.pulse.Unlock();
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
