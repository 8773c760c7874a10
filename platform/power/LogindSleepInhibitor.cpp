/*
 * Takes logind's idle block without waiting and keeps it as an open descriptor. Acquire notes the
 * wish and starts a chain of callbacks: OnBus receives the connection, AskLogind sends the call,
 * OnInhibit receives the descriptor. Release withdraws the wish and closes what is held, so the
 * callbacks check the wish again before they go on or keep anything.
 */
#include "platform/power/LogindSleepInhibitor.h"

#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

namespace Quorvane::Platform {

struct LogindSleepInhibitor::State {
  ~State() {
    if (fd >= 0)
      close(fd);
    if (bus)
      g_object_unref(bus);
  }
  BusSource source;
  GDBusConnection* bus = nullptr; // owned reference, once reached
  Base::LogSink log;
  int fd = -1;
  bool wanted = false;  // acquired and not released since
  bool pending = false; // a bus or an Inhibit answer is on its way
  bool unavailableLogged = false;
};

namespace {

using State = LogindSleepInhibitor::State;

// The flag is never cleared, so a later failure stays silent even if a block was held in between.
void Unavailable(State& state, GError* error) {
  if (state.unavailableLogged)
    return;
  // Without logind the stream still runs; the machine may idle-suspend during it.
  state.unavailableLogged = true;
  std::string line = "[Power] idle inhibitor not available: ";
  line += error ? error->message : "no descriptor in the answer";
  if (state.log)
    state.log(line);
}

// Cancellation comes from the inhibitor's own end, so the callbacks do not log it as a failure.
bool Cancelled(GError* error) {
  return error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
}

void OnInhibit(GObject* source, GAsyncResult* result, gpointer data) {
  // Takes back the shared_ptr allocated in AskLogind; it keeps the state alive until this callback
  // returns, even with the inhibitor gone.
  std::unique_ptr<std::shared_ptr<State>> holder(static_cast<std::shared_ptr<State>*>(data));
  State& state = **holder;
  GError* error = nullptr;
  GUnixFDList* fds = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source), &fds,
                                                                    result, &error);
  // Cleared on failure as well; left set, it would make later Acquires return without asking.
  state.pending = false;
  int fd = -1;
  if (reply && fds) {
    gint32 index = -1;
    g_variant_get(reply, "(h)", &index);
    // This is a duplicate that we must close ourselves; dropping the list closes only the list's
    // own copy.
    fd = g_unix_fd_list_get(fds, index, nullptr);
  }
  if (reply)
    g_variant_unref(reply);
  if (fds)
    g_object_unref(fds);
  // Acquire, Release, Acquire before the answer sends one call: pending stops the second, and its
  // answer is kept here because wanted is true again.
  if (fd >= 0 && state.wanted && state.fd < 0)
    state.fd = fd;
  else if (fd >= 0)
    close(fd); // released meanwhile: the block goes at once
  else if (!Cancelled(error))
    Unavailable(state, error);
  if (error)
    g_error_free(error);
}

void AskLogind(std::shared_ptr<State> state, GCancellable* cancel) {
  GDBusConnection* bus = state->bus;
  // Without an answer in 5000 ms the call finishes with an error, which reaches OnInhibit like a
  // refusal.
  g_dbus_connection_call_with_unix_fd_list(
      bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
      "Inhibit", g_variant_new("(ssss)", "idle", "Quorvane", "Streaming", "block"),
      G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, cancel, &OnInhibit,
      new std::shared_ptr<State>(std::move(state)));
}

struct BusAnswer {
  std::shared_ptr<State> state;
  GCancellable* cancel; // owned reference
};

void OnBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<BusAnswer> answer(static_cast<BusAnswer*>(data));
  State& state = *answer->state;
  GError* error = nullptr;
  GDBusConnection* bus = state.source.finish(result, &error);
  if (bus && !state.bus)
    state.bus = bus;
  else if (bus)
    g_object_unref(bus);
  // pending stays set as the bus answer turns into the Inhibit call, so an Acquire in between
  // starts no second request.
  if (state.bus && state.wanted && !g_cancellable_is_cancelled(answer->cancel)) {
    AskLogind(answer->state, answer->cancel);
  } else {
    // After a Release the connection is still kept, and the next Acquire asks logind directly.
    state.pending = false;
    if (!state.bus && !Cancelled(error))
      Unavailable(state, error);
  }
  g_object_unref(answer->cancel);
  if (error)
    g_error_free(error);
}

} // namespace

LogindSleepInhibitor::LogindSleepInhibitor(Required<BusSource> bus, Base::LogSink log)
    : state_(std::make_shared<State>()), cancel_(g_cancellable_new()) {
  state_->source = bus.Get();
  state_->log = std::move(log);
}

LogindSleepInhibitor::~LogindSleepInhibitor() {
  Release();
  // An answer still on its way finds nothing wanted and lets go of what it brings.
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
}

void LogindSleepInhibitor::Acquire() {
  state_->wanted = true;
  if (state_->fd >= 0 || state_->pending)
    return;
  state_->pending = true;
  if (state_->bus) {
    AskLogind(state_, cancel_);
    return;
  }
  // The answer carries its own reference to the cancellable, since the destructor gives up the
  // inhibitor's while the answer may still be on its way.
  state_->source.reach(cancel_, &OnBus,
                       new BusAnswer{state_, G_CANCELLABLE(g_object_ref(cancel_))});
}

void LogindSleepInhibitor::Release() {
  state_->wanted = false;
  if (state_->fd < 0)
    return;
  close(state_->fd);
  state_->fd = -1;
}

bool LogindSleepInhibitor::Held() const {
  return state_->fd >= 0;
}

} // namespace Quorvane::Platform
