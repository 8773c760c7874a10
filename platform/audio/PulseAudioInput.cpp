#include "platform/audio/PulseAudioInput.h"

#include "platform/audio/AudioOutput.h"

#include <pulse/pulseaudio.h>

namespace Quorvane::Platform {

struct PulseAudioInput::Impl {
  std::string clientName;
  std::string deviceName;
  pa_threaded_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;
  Deliver deliver;

  static void Signal(void* data) { pa_threaded_mainloop_signal(static_cast<Impl*>(data)->loop, 0); }
  static void OnContextState(pa_context*, void* data) { Signal(data); }
  static void OnStreamState(pa_stream*, void* data) { Signal(data); }
  static void OnRead(pa_stream* s, size_t, void* data) {
    auto* self = static_cast<Impl*>(data);
    const void* bytes = nullptr;
    size_t size = 0;
    while (pa_stream_readable_size(s) > 0) {
      if (pa_stream_peek(s, &bytes, &size) < 0 || size == 0)
        return;
      if (bytes != nullptr && self->deliver) { // no bytes: a hole in the recording
        const float* samples = static_cast<const float*>(bytes);
        self->deliver(std::vector<float>(samples, samples + size / sizeof(float)));
      }
      pa_stream_drop(s);
    }
  }

  void teardown() {
    if (loop == nullptr)
      return;
    pa_threaded_mainloop_lock(loop);
    if (stream != nullptr) {
      pa_stream_set_read_callback(stream, nullptr, nullptr);
      pa_stream_set_state_callback(stream, nullptr, nullptr);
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
    pa_threaded_mainloop_stop(loop); // joins the loop's thread: no delivery after this
    pa_threaded_mainloop_free(loop);
    loop = nullptr;
    deliver = nullptr;
  }
};

PulseAudioInput::PulseAudioInput(std::string clientName) : impl_(std::make_unique<Impl>()) {
  impl_->clientName = std::move(clientName);
}

PulseAudioInput::~PulseAudioInput() {
  Stop();
}

bool PulseAudioInput::Start(Deliver deliver, std::string& error) {
  Stop();
  Impl& m = *impl_;
  m.deliver = std::move(deliver);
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
  pa_context_state_t cs;
  while ((cs = pa_context_get_state(m.context)) != PA_CONTEXT_READY && PA_CONTEXT_IS_GOOD(cs))
    pa_threaded_mainloop_wait(m.loop);
  bool ok = cs == PA_CONTEXT_READY;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, static_cast<uint32_t>(kAudioRate), 1};
  if (ok) {
    m.stream = pa_stream_new(m.context, "Microphone", &spec, nullptr);
    ok = m.stream != nullptr;
  }
  if (ok) {
    pa_stream_set_state_callback(m.stream, Impl::OnStreamState, &m);
    pa_stream_set_read_callback(m.stream, Impl::OnRead, &m);
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(pa_usec_to_bytes(10000, &spec));
    ok = pa_stream_connect_record(m.stream, nullptr, &attr, PA_STREAM_ADJUST_LATENCY) >= 0;
    pa_stream_state_t ss;
    while (ok && (ss = pa_stream_get_state(m.stream)) != PA_STREAM_READY) {
      if (!PA_STREAM_IS_GOOD(ss)) {
        ok = false;
        break;
      }
      pa_threaded_mainloop_wait(m.loop);
    }
    if (ok) {
      const char* name = pa_stream_get_device_name(m.stream);
      m.deviceName = name != nullptr ? name : "";
    }
  }
  if (!ok)
    error = std::string("PulseAudio: ") + pa_strerror(pa_context_errno(m.context));
  pa_threaded_mainloop_unlock(m.loop);
  if (!ok)
    m.teardown();
  return ok;
}

void PulseAudioInput::Stop() {
  impl_->teardown();
}

std::string PulseAudioInput::DeviceName() const {
  return impl_->deviceName;
}

} // namespace Quorvane::Platform
