/*
 * Public methods here reach the server by the same path: connect or reuse the connection, send one
 * asynchronous request with a pointer to a local struct, then turn the private main loop until the
 * callback marks that struct done. The volume and mute readers go through Sink, which SetVolume
 * also uses to learn the channel count. Because callbacks write into the caller's stack, a wait
 * that fails drops the whole connection, and the next call connects afresh. Failures come back as
 * false, an empty list or nullopt, without a reason.
 */
#include "app/kiosk/PulseAudioSystem.h"

#include <pulse/pulseaudio.h>

#include <cmath>

namespace Quorvane::Kiosk {
namespace {

struct SinkState {
  bool found = false;
  std::vector<double> volumes;
  pa_channel_map map{};
  bool muted = false;
};

struct ListState {
  bool done = false;
  bool output = true;
  std::vector<AudioDeviceInfo> devices;
};

struct Success {
  bool done = false;
  bool ok = false;
};

// Shared callback for the setters. ok carries the server's verdict and done ends the wait, so a
// refusal is told apart from silence until Succeeded merges both into false.
void OnSuccess(pa_context*, int ok, void* data) {
  auto* s = static_cast<Success*>(data);
  s->ok = ok != 0;
  s->done = true;
}

} // namespace

struct PulseAudioSystem::Impl {
  std::string server;
  std::chrono::milliseconds timeout;
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Impl() { Disconnect(); }

  // Called on failures, before a new connection and from the destructor. The context goes first
  // because it runs on the loop's API, and both pointers are nulled so a repeated call does
  // nothing.
  void Disconnect() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
      context = nullptr;
    }
    if (loop) {
      pa_mainloop_free(loop);
      loop = nullptr;
    }
  }

  // Runs the loop until `done` holds; false at the time-out or when the connection broke.
  template <typename Done> bool RunUntil(Done done) {
    // The deadline belongs to one wait. A call that has to connect first gets a second one for its
    // request, so it can take up to twice the time-out.
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0)
        return false;
      // Each poll is capped at 100000 microseconds: with 5 s left it still sleeps 100 ms at most,
      // then done and the deadline are checked again. The cap also keeps the value within int.
      if (pa_mainloop_prepare(loop, static_cast<int>(std::min<int64_t>(left.count(), 100000))) <
              0 ||
          pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
        return false;
    }
    return true;
  }

  bool Connect() {
    if (context && pa_context_get_state(context) == PA_CONTEXT_READY)
      return true;
    // A context that is present but no longer ready cannot be revived, so its remains are released
    // before a new loop and context are made.
    Disconnect();
    loop = pa_mainloop_new();
    context = pa_context_new(pa_mainloop_get_api(loop), "Quorvane terminal settings");
    // With no autospawn, a server that is not running makes the connection fail instead of being
    // started by this program.
    if (!context || pa_context_connect(context, server.empty() ? nullptr : server.c_str(),
                                       PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
      Disconnect();
      return false;
    }
    // Stops on failure as well as on ready, so a refused connection is reported at once rather
    // than at the time-out. That is why the state is tested again below.
    bool ready = RunUntil([this] {
      pa_context_state_t state = pa_context_get_state(context);
      return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
    });
    if (!ready || pa_context_get_state(context) != PA_CONTEXT_READY) {
      Disconnect();
      return false;
    }
    return true;
  }

  // Waits for an operation the server answers through a callback that sets `done`.
  template <typename Done> bool Wait(pa_operation* op, Done done) {
    if (!op)
      return false;
    bool ok = RunUntil(done);
    if (!ok)
      pa_operation_cancel(op);
    pa_operation_unref(op);
    if (!ok)
      Disconnect(); // a late answer must not land in a finished call's state
    return ok;
  }

  bool Succeeded(pa_operation* op, Success& s) {
    return Wait(op, [&] { return s.done; }) && s.ok;
  }

  // Looks up one sink by name; nullopt covers no connection, no answer in time and an unknown
  // name. After a value is returned the context is still connected, which SetVolume relies on.
  std::optional<SinkState> Sink(const std::string& name) {
    if (!Connect())
      return std::nullopt;
    struct Q {
      SinkState state;
      bool done = false;
    } q;
    pa_operation* op = pa_context_get_sink_info_by_name(
        context, name.c_str(),
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* q = static_cast<Q*>(data);
          // The callback runs once per sink and once more with eol set, and info is valid only in
          // the first kind. An unknown name brings just the closing call, so found stays false.
          if (eol) {
            q->done = true;
            return;
          }
          q->state.found = true;
          q->state.map = info->channel_map;
          // PA_VOLUME_NORM is 100 percent, 65536: a channel at 32768 reads 0.5. A sink boosted
          // above normal reads more than 1.
          for (unsigned c = 0; c < info->volume.channels; ++c)
            q->state.volumes.push_back(static_cast<double>(info->volume.values[c]) /
                                       PA_VOLUME_NORM);
          q->state.muted = info->mute != 0;
        },
        &q);
    if (!Wait(op, [&] { return q.done; }) || !q.state.found)
      return std::nullopt;
    return q.state;
  }
};

PulseAudioSystem::PulseAudioSystem(std::string server, std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>()) {
  impl_->server = std::move(server);
  impl_->timeout = timeout;
}

// Defined here because unique_ptr needs the complete Impl to delete it; ~Impl then closes the
// connection.
PulseAudioSystem::~PulseAudioSystem() = default;

std::vector<AudioDeviceInfo> PulseAudioSystem::Devices(bool output) {
  if (!impl_->Connect())
    return {};
  ListState list;
  list.output = output;
  pa_operation* op = nullptr;
  if (output) {
    op = pa_context_get_sink_info_list(
        impl_->context,
        [](pa_context*, const pa_sink_info* info, int eol, void* data) {
          auto* l = static_cast<ListState*>(data);
          if (eol) {
            l->done = true;
            return;
          }
          if (info->name)
            l->devices.push_back({info->name, info->description ? info->description : ""});
        },
        &list);
  } else {
    op = pa_context_get_source_info_list(
        impl_->context,
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          auto* l = static_cast<ListState*>(data);
          if (eol) {
            l->done = true;
            return;
          }
          // A sink's monitor is how the server taps an output, not a device to speak into.
          if (info->name && info->monitor_of_sink == PA_INVALID_INDEX)
            l->devices.push_back({info->name, info->description ? info->description : ""});
        },
        &list);
  }
  // A list cut short by the time-out is discarded, so an empty result can mean either no devices
  // or no answer.
  if (!impl_->Wait(op, [&] { return list.done; }))
    return {};
  return list.devices;
}

std::optional<std::string> PulseAudioSystem::DefaultDevice(bool output) {
  if (!impl_->Connect())
    return std::nullopt;
  struct Q {
    bool output;
    bool done = false;
    std::optional<std::string> name;
  } q{output, false, std::nullopt};
  pa_operation* op = pa_context_get_server_info(
      impl_->context,
      [](pa_context*, const pa_server_info* info, void* data) {
        auto* q = static_cast<Q*>(data);
        const char* name = q->output ? info->default_sink_name : info->default_source_name;
        // A missing or empty name leaves the optional unset, so having no default device looks the
        // same to the caller as a failed query.
        if (name && *name)
          q->name = name;
        q->done = true;
      },
      &q);
  if (!impl_->Wait(op, [&] { return q.done; }))
    return std::nullopt;
  return q.name;
}

bool PulseAudioSystem::SetDefaultDevice(bool output, const std::string& id) {
  if (!impl_->Connect())
    return false;
  Success s;
  pa_operation* op = output
                         ? pa_context_set_default_sink(impl_->context, id.c_str(), OnSuccess, &s)
                         : pa_context_set_default_source(impl_->context, id.c_str(), OnSuccess, &s);
  return impl_->Succeeded(op, s);
}

std::vector<double> PulseAudioSystem::ChannelVolumes(const std::string& output) {
  std::optional<SinkState> sink = impl_->Sink(output);
  return sink ? sink->volumes : std::vector<double>{};
}

bool PulseAudioSystem::SetVolume(const std::string& output, double fraction) {
  std::optional<SinkState> sink = impl_->Sink(output);
  // Written as a negated range test so that NaN is refused too, since comparisons with it are
  // false.
  if (!sink || sink->volumes.empty() || !(fraction >= 0 && fraction <= 1))
    return false;
  pa_cvolume volume;
  // Gives all channels the same level, so a left/right balance set earlier is lost. The count must
  // match the sink's own, hence the lookup first. A fraction of 0.5 becomes 32768.
  pa_cvolume_set(&volume, static_cast<unsigned>(sink->volumes.size()),
                 static_cast<pa_volume_t>(std::lround(fraction * PA_VOLUME_NORM)));
  Success s;
  return impl_->Succeeded(
      pa_context_set_sink_volume_by_name(impl_->context, output.c_str(), &volume, OnSuccess, &s),
      s);
}

std::optional<bool> PulseAudioSystem::Muted(const std::string& output) {
  std::optional<SinkState> sink = impl_->Sink(output);
  if (!sink)
    return std::nullopt;
  return sink->muted;
}

bool PulseAudioSystem::SetMuted(const std::string& output, bool muted) {
  if (!impl_->Connect())
    return false;
  Success s;
  return impl_->Succeeded(pa_context_set_sink_mute_by_name(impl_->context, output.c_str(),
                                                           muted ? 1 : 0, OnSuccess, &s),
                          s);
}

} // namespace Quorvane::Kiosk
