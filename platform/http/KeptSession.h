#pragma once
// A libsoup session and the main context it belongs to.
//
// Threads: made, used and let go on the thread that runs its context only (SoupSessionThread).

typedef struct _GMainContext GMainContext;
typedef struct _SoupSession SoupSession;

namespace Quorvane::Platform {

// Held by its thread's table and by every exchange on it. Its last holder lets go on that thread,
// and the session is aborted and freed by a task there.
class KeptSession {
public:
  KeptSession(SoupSession* session, GMainContext* context) : session_(session), context_(context) {}
  ~KeptSession();
  KeptSession(const KeptSession&) = delete;
  KeptSession& operator=(const KeptSession&) = delete;
  SoupSession* Get() const { return session_; }
  // Cancels every request on it and closes its connections (at its thread's end).
  void Abort();

private:
  SoupSession* session_; // owned
  GMainContext* context_;
};

} // namespace Quorvane::Platform
