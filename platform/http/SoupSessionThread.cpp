#include "platform/http/SoupSessionThread.h"

#include <libsoup/soup.h>
#include <pthread.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

namespace Quorvane::Platform {

namespace {
// How long the thread's end waits for what its aborts set off. libsoup may never report a lost
// exchange, and a source ready again each time must not hold the join for good.
constexpr gint64 kDrainLimitUs = 2 * G_USEC_PER_SEC;

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}
} // namespace

SoupSessionThread::SoupSessionThread(std::string caFile)
    : caFile_(std::move(caFile)), context_(g_main_context_new()),
      loop_(g_main_loop_new(context_, FALSE)),
      queue_(GlibWorkQueue::Attach(context_, G_PRIORITY_DEFAULT)) {
  thread_ = std::thread([this] { Run(); });
}

SoupSessionThread::~SoupSessionThread() {
  assert(!IsCurrent());
  Post([this] {
    for (const auto& weak : made_)
      if (auto session = weak.lock())
        session->Abort();
    kept_.clear();
    g_main_loop_quit(loop_);
  });
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

void SoupSessionThread::Run() {
  pthread_setname_np(pthread_self(), "qv-http");
  g_main_context_push_thread_default(context_);
  g_main_loop_run(loop_);
  // A task posted from now on is dropped unrun.
  queue_->Close();
  Drain();
  g_main_context_pop_thread_default(context_);
}

void SoupSessionThread::Drain() {
  // What the aborts set off runs before the context goes: cancelled requests report, and their
  // sessions end. Some reports come from GLib's worker threads (a TLS handshake, a name lookup)
  // a while after the cancel, when nothing here is ready yet: the drain waits for every session
  // made to have ended, not only for what is ready now, or a request cut off mid-handshake would
  // never report and its exchange and session would be left behind.
  const gint64 until = g_get_monotonic_time() + kDrainLimitUs;
  GSource* wake = g_timeout_source_new(static_cast<guint>(kDrainLimitUs / 1000));
  g_source_set_callback(
      wake, [](gpointer) -> gboolean { return G_SOURCE_REMOVE; }, nullptr, nullptr);
  g_source_attach(wake, context_);
  auto sessionLeft = [this] {
    return std::any_of(made_.begin(), made_.end(),
                       [](const std::weak_ptr<KeptSession>& w) { return !w.expired(); });
  };
  while (g_get_monotonic_time() < until && (g_main_context_pending(context_) || sessionLeft()))
    g_main_context_iteration(context_, TRUE);
  g_source_destroy(wake);
  g_source_unref(wake);
}

void SoupSessionThread::Post(std::function<void()> task) {
  queue_->Push(std::move(task));
}

void SoupSessionThread::Forget() {
  ++generation_;
  // Idle connections of the last account close now, not at the next request.
  Post([this] { LetGoIfStale(); });
}

bool SoupSessionThread::IsCurrent() const {
  return thread_.get_id() == std::this_thread::get_id();
}

void SoupSessionThread::LetGoIfStale() {
  assert(IsCurrent());
  uint64_t now = generation_;
  if (now == keptGeneration_)
    return;
  keptGeneration_ = now;
  kept_.clear();
}

bool SoupSessionThread::TrustFileChanged(std::string* error) {
  if (caFile_.empty())
    return false;
  struct stat now {};
  if (::stat(caFile_.c_str(), &now) != 0) {
    *error = std::string("cannot read the trusted certificates: ") + std::strerror(errno);
    return true;
  }
  bool changed = !SameFile(now, trustFile_);
  trustFile_ = now;
  return changed;
}

std::shared_ptr<KeptSession> SoupSessionThread::Session(unsigned ioTimeoutSeconds,
                                                        std::string* error) {
  assert(IsCurrent());
  LetGoIfStale();
  std::string unreadable;
  if (TrustFileChanged(&unreadable)) {
    // Gone or replaced (a lab's, gone with it): the kept sessions trusted what it held.
    kept_.clear();
    if (!unreadable.empty()) {
      trustFile_ = {};
      *error = std::move(unreadable);
      return nullptr;
    }
  }
  for (const Kept& kept : kept_)
    if (kept.ioTimeoutSeconds == ioTimeoutSeconds)
      return kept.session;
  auto session = Make(ioTimeoutSeconds, error);
  if (session)
    kept_.push_back({ioTimeoutSeconds, session});
  return session;
}

std::shared_ptr<KeptSession> SoupSessionThread::Make(unsigned ioTimeoutSeconds,
                                                     std::string* error) {
  GTlsDatabase* database = nullptr;
  if (!caFile_.empty()) {
    GError* gerror = nullptr;
    database = g_tls_file_database_new(caFile_.c_str(), &gerror);
    if (!database) {
      *error = std::string("cannot read the trusted certificates: ") +
               (gerror ? gerror->message : "unknown");
      g_clear_error(&gerror);
      trustFile_ = {};
      return nullptr;
    }
  }
  SoupSession* session = soup_session_new_with_options(
      "timeout", ioTimeoutSeconds, "idle-timeout", kKeepIdleSeconds, "max-conns", kMaxConnections,
      "max-conns-per-host", kMaxConnectionsPerHost, "user-agent", "QuorvaneStream", nullptr);
  if (database) {
    soup_session_set_tls_database(session, database);
    g_object_unref(database);
  }
  auto kept = std::make_shared<KeptSession>(session, context_);
  made_.erase(std::remove_if(made_.begin(), made_.end(),
                             [](const std::weak_ptr<KeptSession>& w) { return w.expired(); }),
              made_.end());
  made_.push_back(kept);
  return kept;
}

} // namespace Quorvane::Platform
