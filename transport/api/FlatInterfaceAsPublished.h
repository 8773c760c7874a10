/* The transport's flat C interface as a program built on its own would declare it: written from
 * the interface's published description, not from the library's header, so that the program
 * built against it finds out when the library's records or calls have drifted from what was
 * promised. Nothing of the library is included here. */
#ifndef FLAT_INTERFACE_AS_PUBLISHED_H
#define FLAT_INTERFACE_AS_PUBLISHED_H

#include <stddef.h>
#include <stdint.h>

typedef int32_t ct_result; /* 0 ok, 1 invalid_arg, ..., 7 closed, ..., 13 send_backlog_full */

typedef struct ct_client ct_client;
typedef struct ct_session ct_session;

/* Read only during ct_client_create. */
typedef struct ct_client_config {
  const char* const* rendezvous_urls;
  uint64_t rendezvous_url_count;
  const char* fallback_url;
  const char* stun_endpoint;
  const char* name;
  uint32_t request_timeout_ms;
  uint32_t race_budget_ms;
  int32_t path_preference; /* only the low byte: 0 auto, 1 direct, 2 relay, 3 relay-tcp */
} ct_client_config;

/* Filled by ct_session_get_stats; never grows. */
typedef struct ct_session_stats {
  uint32_t rtt_ms;
  uint32_t min_rtt_ms;
  uint64_t delivery_rate_bps;
  uint64_t max_bandwidth_bps;
  uint64_t cwnd_bytes;
  uint64_t lost_bytes;
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint32_t stats_interval_ms; /* 1000 while the path is silent, else 5000 */
  uint32_t path_silent;       /* 1 or 0 */
  uint64_t failovers;
  uint64_t reserved; /* always 0 */
  uint64_t silent_renewals;
} ct_session_stats;

/* Filled by ct_session_get_extra_stats; carries its own size and grows only at its end. The
 * caller sets size; the library writes no byte past it and sets it to the bytes it filled. */
typedef struct ct_session_extra_stats {
  uint64_t size;
  uint64_t lost_frames;
  uint64_t peer_candidates_dropped;
} ct_session_extra_stats;

typedef void (*ct_bytes_callback)(void* context, const uint8_t* bytes, size_t length);
typedef void (*ct_event_callback)(void* context, const char* name, const char* detail);
typedef void (*ct_log_sink)(const char* tag, const char* message);

void ct_log_set_sink(ct_log_sink sink);

ct_result ct_client_create(const ct_client_config* config, ct_client** out_client);
void ct_client_free(ct_client* client);
void ct_client_set_path_preference(ct_client* client, int32_t mode);
ct_result ct_client_set_trace_id(ct_client* client, const char* trace_id);
const char* ct_client_trace_id(ct_client* client);
ct_result ct_client_prewarm(ct_client* client);
ct_result ct_client_connect(ct_client* client, const char* session_token, const char* machine_id,
                            ct_session** out_session);
ct_result ct_client_attach_head(ct_client* client, const uint8_t parent_session_id[16],
                                uint32_t head_index, ct_session** out_session);
const char* ct_client_stun_endpoint(ct_client* client);
const char* ct_client_last_rendezvous_url(ct_client* client);
const char* ct_client_last_error(ct_client* client);
const char* ct_client_last_error_detail(ct_client* client);

const char* ct_session_path_kind(ct_session* session);
const char* ct_session_endpoint(ct_session* session);
const char* ct_session_relay_name(ct_session* session);
ct_result ct_session_copy_id(ct_session* session, uint8_t out_id[16]);
ct_result ct_session_id_string(ct_session* session, char out_text[27]);
ct_result ct_session_send(ct_session* session, const uint8_t* bytes, size_t length);
ct_result ct_session_wake(ct_session* session);
ct_result ct_session_on_recv(ct_session* session, ct_bytes_callback callback, void* context);
ct_result ct_session_on_datagram(ct_session* session, ct_bytes_callback callback, void* context);
ct_result ct_session_on_event(ct_session* session, ct_event_callback callback, void* context);
ct_result ct_session_get_stats(ct_session* session, ct_session_stats* out_stats);
ct_result ct_session_get_extra_stats(ct_session* session, ct_session_extra_stats* out_stats);
ct_result ct_session_close(ct_session* session);
void ct_session_free(ct_session* session);

#endif /* FLAT_INTERFACE_AS_PUBLISHED_H */
