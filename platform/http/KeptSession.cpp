#include "platform/http/KeptSession.h"

#include <libsoup/soup.h>

#include <cassert>

namespace Quorvane::Platform {

KeptSession::~KeptSession() {
  // The last holder may be an exchange ending inside one of this session's callbacks, with libsoup
  // still on the stack: the session ends in a task of its own, after that callback has returned.
  GSource* later = g_idle_source_new();
  g_source_set_priority(later, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      later,
      [](gpointer data) -> gboolean {
        auto* session = static_cast<SoupSession*>(data);
        soup_session_abort(session);
        g_object_unref(session);
        return G_SOURCE_REMOVE;
      },
      session_, nullptr);
  g_source_attach(later, context_);
  g_source_unref(later);
}

void KeptSession::Abort() {
  assert(g_main_context_is_owner(context_));
  soup_session_abort(session_);
}

} // namespace Quorvane::Platform
