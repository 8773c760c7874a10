/*
 * Records from the default PulseAudio source and hands each fragment to the caller's function.
 * Start opens the connection, sets up the stream under the main loop's lock and waits until it is
 * ready; from then on the read callback delivers on the loop's thread. Stop, a failed Start and
 * the destructor all end in the same teardown.
 */
#include "platform/audio/PulseAudioInput.h"

#include "platform/audio/AudioOutput.h"

#include "platform/audio/PulseContext.h"

#include <pulse/pulseaudio.h>

namespace Quorvane::Platform {

struct PulseAudioInput::Impl {
  explicit Impl(PulseOptions options) : pulse(std::move(options)) {}
  PulseContext pulse;
  std::string deviceName;
  pa_stream* stream = nullptr;
  Deliver deliver;

  static void OnStreamState(pa_stream*, void* data) { static_cast<Impl*>(data)->pulse.Signal(); }
  static void OnRead(pa_stream* s, size_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    const void* bytes = nullptr;
    size_t size = 0;
    while (pa_stream_readable_size(s) > 0) {
      // Size 0 means nothing is buffered, and then there is no fragment to drop. A hole has a size
      // but no bytes, and must still be dropped.
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0)
        return;
      if (bytes != nullptr && self->deliver) { // no bytes: a hole in the recording
        const float* samples = static_cast<const float*>(bytes);
        // Copied because the peeked memory is valid only until the drop.
        self->deliver(std::vector<float>(samples, samples + size / sizeof(float)));
      }
      pa_stream_drop(s);
    }
  }

  void Teardown() {
    if (pulse.IsOpen()) {
      pulse.Lock();
      PulseContext::ReleaseStream(stream);
      // Released before Close, since the thread being joined needs this lock to finish.
      pulse.Unlock();
      pulse.Close(); // joins the loop's thread: no delivery after this
    }
    deliver = nullptr;
  }
};

PulseAudioInput::PulseAudioInput(PulseOptions options)
    : impl_(std::make_unique<Impl>(std::move(options))) {}

PulseAudioInput::~PulseAudioInput() {
  Stop();
}

bool PulseAudioInput::Start(Deliver deliver, std::string& error) {
  Stop();
  Impl& m = *impl_;
  // Set while no loop thread runs, so the read callback needs no extra lock for it.
  m.deliver = std::move(deliver);
  if (!m.pulse.Open(nullptr, error)) {
    m.Teardown();
    return false;
  }
  m.pulse.Lock();
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kAudioRate), 1};
  m.stream = pa_stream_new(m.pulse.Context(), "Microphone", &spec, nullptr);
  bool ok = m.stream != nullptr;
  if (!ok)
    error = "PulseAudio: cannot create the stream";
  if (ok) {
    pa_stream_set_state_callback(m.stream, Impl::OnStreamState, &m);
    pa_stream_set_read_callback(m.stream, Impl::OnRead, &m);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    // 10 ms is 480 frames of 4 bytes, 1920 bytes.
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
    if (pa_stream_connect_record(m.stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) < 0) {
      ok = false;
      error = std::string("PulseAudio: cannot open the stream: ") +
              pa_strerror(pa_context_errno(m.pulse.Context()));
    }
    ok = ok && m.pulse.WaitStreamReady(m.stream, error);
    if (ok) {
      const char* name = pa_stream_get_device_name(m.stream);
      m.deviceName = name != nullptr ? name : "";
    }
  }
  // Teardown takes the lock itself, so it runs only after this.
  m.pulse.Unlock();
  if (!ok)
    m.Teardown();
  return ok;
}

void PulseAudioInput::Stop() {
  impl_->Teardown();
}

std::string PulseAudioInput::DeviceName() const {
  return impl_->deviceName;
}

} // namespace Quorvane::Platform
