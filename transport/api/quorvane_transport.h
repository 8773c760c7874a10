/* Flat C interface of the Quorvane streaming transport.
 *
 * Every function has C linkage and never throws. Texts passed in are NUL-terminated UTF-8; texts
 * passed out are NUL-terminated and owned by the library.
 *
 * How long a text passed out stays valid. A getter called with a null handle answers a constant
 * text (or NULL), valid for ever. Otherwise the text lives in the handle and is valid until the
 * handle is freed or until one of the calls listed for it runs on the same handle, from any
 * thread; a caller that needs it longer copies it first.
 *
 *   text returned by                 rewritten (the earlier pointer invalid) by
 *   ct_client_trace_id               ct_client_trace_id; ct_client_set_trace_id when it answers
 *                                    CT_OK; ct_client_connect when it answers CT_OK
 *   ct_client_last_error             ct_client_last_error; ct_client_connect (either answer);
 *                                    ct_client_prewarm and ct_client_attach_head when they fail
 *   ct_client_last_error_detail      the same calls as ct_client_last_error: ct_client_last_error
 *                                    itself among them, so call it first and then take the detail
 *   ct_client_stun_endpoint          ct_client_stun_endpoint
 *   ct_client_last_rendezvous_url    ct_client_last_rendezvous_url
 *   ct_session_path_kind             ct_session_path_kind
 *   ct_session_endpoint              ct_session_endpoint
 *   ct_session_relay_name            ct_session_relay_name
 *
 * No other call touches these texts. ct_client_stun_endpoint and ct_client_last_rendezvous_url
 * must not run on one client from two threads at once.
 *
 * Threads: any other call may come from any thread, on one handle from several at once (each
 * handle locks its own texts), a free excepted. ct_client_prewarm, ct_client_connect and
 * ct_client_attach_head block on the network, and ct_session_close for up to a second: keep them
 * off a UI loop. Each session runs on an I/O thread of its own; its callbacks arrive there (or on
 * the client's closer thread for an end the service announced), one at a time per session, with no
 * library lock held. The log sink is called from any library thread. */
#ifndef QUORVANE_TRANSPORT_H
#define QUORVANE_TRANSPORT_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define CT_EXPORT __attribute__((visibility("default")))
#else
#define CT_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef int32_t ct_result;
enum {
  CT_OK = 0,
  CT_INVALID_ARG = 1,
  CT_NO_MEMORY = 2,
  CT_NETWORK = 3,
  CT_AUTH = 4,
  CT_CERT = 5,
  CT_TIMEOUT = 6,
  CT_CLOSED = 7,
  CT_BINDING_FAILED = 8,
  CT_RELAY_UNAVAILABLE = 9,
  CT_NO_IDENTITY = 10,
  CT_DCV_SESSION_ACTIVE = 11,
  CT_OTHER = 12,
  CT_SEND_BACKLOG_FULL = 13
};

/* Path preference modes (only the low byte of the 32-bit value is used). */
enum { CT_PATH_AUTO = 0, CT_PATH_DIRECT = 1, CT_PATH_RELAY = 2, CT_PATH_RELAY_TCP = 3 };

typedef struct ct_client ct_client;
typedef struct ct_session ct_session;

typedef struct ct_client_config {
  const char* const* rendezvous_urls; /* in order of preference */
  uint64_t rendezvous_url_count;
  const char* fallback_url;    /* used only when the array yields no usable entry */
  const char* stun_endpoint;   /* host[:port], scheme and path tolerated; port 3478 by default */
  const char* name;            /* "quorvane" when null or empty */
  uint32_t request_timeout_ms; /* 10000 when 0 */
  uint32_t race_budget_ms;     /* 3000 when 0 */
  int32_t path_preference;     /* CT_PATH_* */
} ct_client_config;

/* A published record: it never grows, and no field moves. Later figures come through
 * ct_session_get_extra_stats. */
typedef struct ct_session_stats {
  uint32_t rtt_ms;
  uint32_t min_rtt_ms;
  uint64_t delivery_rate_bps;
  uint64_t max_bandwidth_bps;
  uint64_t cwnd_bytes;
  uint64_t lost_bytes;
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint32_t stats_interval_ms;
  uint32_t path_silent;
  uint64_t failovers;
  uint64_t reserved; /* always 0 */
  uint64_t silent_renewals;
} ct_session_stats;

/* Figures beyond ct_session_stats, in a record that carries its own size and grows only at its
 * end. The caller sets size to the size of the record it was built with (sizeof); the library
 * writes no byte past that, fills each field that fits whole and sets size to the bytes it
 * filled. A field whose end lies past the returned size is one this library does not know and is
 * left as it was. */
typedef struct ct_session_extra_stats {
  uint64_t size;
  uint64_t lost_frames; /* stream frames that went down with a replaced connection without being
                           acknowledged whole, since the session began */
  uint64_t peer_candidates_dropped; /* usable addresses the peer sent for a direct path past the
                                       bound, since the session began */
} ct_session_extra_stats;

/* Session callbacks run on library threads (the session's own, or the client's closer for an end
 * the service announced), one at a time per session. Inside one the application may close or
 * free that session and may free the client; it must not close or free another session handle
 * (that waits for the other session's thread, which may be waiting for this one).
 * Bytes are valid only during the call. */
typedef void (*ct_bytes_callback)(void* context, const uint8_t* bytes, size_t length);
typedef void (*ct_event_callback)(void* context, const char* name, const char* detail);
/* Called from any library thread, possibly at once; texts valid only during the call. */
typedef void (*ct_log_sink)(const char* tag, const char* message);

CT_EXPORT void ct_log_set_sink(ct_log_sink sink);

CT_EXPORT ct_result ct_client_create(const ct_client_config* config, ct_client** out_client);
CT_EXPORT void ct_client_free(ct_client* client);
CT_EXPORT void ct_client_set_path_preference(ct_client* client, int32_t mode);
CT_EXPORT ct_result ct_client_set_trace_id(ct_client* client, const char* trace_id);
CT_EXPORT const char* ct_client_trace_id(ct_client* client);
CT_EXPORT ct_result ct_client_prewarm(ct_client* client);
CT_EXPORT ct_result ct_client_connect(ct_client* client, const char* session_token,
                                      const char* machine_id, ct_session** out_session);
CT_EXPORT ct_result ct_client_attach_head(ct_client* client, const uint8_t parent_session_id[16],
                                          uint32_t head_index, ct_session** out_session);
CT_EXPORT const char* ct_client_stun_endpoint(ct_client* client);
CT_EXPORT const char* ct_client_last_rendezvous_url(ct_client* client);
CT_EXPORT const char* ct_client_last_error(ct_client* client);
CT_EXPORT const char* ct_client_last_error_detail(ct_client* client);

CT_EXPORT const char* ct_session_path_kind(ct_session* session);
CT_EXPORT const char* ct_session_endpoint(ct_session* session);
CT_EXPORT const char* ct_session_relay_name(ct_session* session);
CT_EXPORT ct_result ct_session_copy_id(ct_session* session, uint8_t out_id[16]);
CT_EXPORT ct_result ct_session_id_string(ct_session* session, char out_text[27]);
CT_EXPORT ct_result ct_session_send(ct_session* session, const uint8_t* bytes, size_t length);
/* Queues bytes on the main stream ahead of everything the session holds unsent: the message that
 * must open the connection a renewal brought, sent from the "restored" event (which comes before
 * anything is written to that connection). Not held to the send limit: at most 4096 bytes, else
 * CT_INVALID_ARG; CT_CLOSED as ct_session_send. */
CT_EXPORT ct_result ct_session_send_first(ct_session* session, const uint8_t* bytes, size_t length);
CT_EXPORT ct_result ct_session_wake(ct_session* session);
CT_EXPORT ct_result ct_session_on_recv(ct_session* session, ct_bytes_callback callback,
                                       void* context);
CT_EXPORT ct_result ct_session_on_datagram(ct_session* session, ct_bytes_callback callback,
                                           void* context);
CT_EXPORT ct_result ct_session_on_event(ct_session* session, ct_event_callback callback,
                                        void* context);
CT_EXPORT ct_result ct_session_get_stats(ct_session* session, ct_session_stats* out_stats);
/* CT_INVALID_ARG also when out_stats->size is below 16 (the size and the first figure). */
CT_EXPORT ct_result ct_session_get_extra_stats(ct_session* session,
                                               ct_session_extra_stats* out_stats);
/* Sends what was queued before the close, waiting up to a second for the peer to acknowledge
 * every byte, then closes. CT_TIMEOUT: closed, but bytes queued before the close were not
 * delivered (the peer did not acknowledge them in time, or no connection was up to carry them).
 * A second call answers as the first. Called inside one of the session's own callbacks it
 * finishes after the callback and answers CT_OK; a later call from another thread answers for
 * the close. */
CT_EXPORT ct_result ct_session_close(ct_session* session);
CT_EXPORT void ct_session_free(ct_session* session);

#ifdef __cplusplus
}
#endif

#endif /* QUORVANE_TRANSPORT_H */
