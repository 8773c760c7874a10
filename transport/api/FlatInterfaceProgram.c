/* A C program written against the transport's flat interface as published (its own copy of the
 * declarations), calling every function against a lab machine. Records the library fills sit on
 * the stack on their own, where AddressSanitizer sees a write past them, and again in front of
 * guard bytes, which show such a write without it. Every field the library fills must hold a
 * value that only that field can hold, so a field read or written at another offset shows.
 *
 * The lab's whereabouts come from the environment: QV_LAB_RENDEZVOUS_URL, QV_LAB_STUN_ENDPOINT,
 * QV_LAB_MACHINE_ID and QV_LAB_SESSION_TOKEN (SSL_CERT_FILE names the lab's CA). Exit status 0
 * when every check held. */
#define _POSIX_C_SOURCE 200809L

#include "transport/api/FlatInterfaceAsPublished.h"

#include <errno.h>
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

_Static_assert(sizeof(void*) == 8, "the published records are laid out for 64-bit Linux");
/* Five 8-byte members fill bytes 0 to 39 and two 4-byte times end at 48, where path_preference
   starts. It ends at 52, and 8-byte alignment pads the record to 56. */
_Static_assert(sizeof(ct_client_config) == 56, "ct_client_config as published");
_Static_assert(offsetof(ct_client_config, path_preference) == 48, "ct_client_config as published");
/* Two 4-byte times, six 8-byte figures and two more 4-byte fields make 64 bytes. The last three
   8-byte fields then start at 64, 72 and 80, which gives 88 in all. */
_Static_assert(sizeof(ct_session_stats) == 88, "ct_session_stats as published");
_Static_assert(offsetof(ct_session_stats, silent_renewals) == 80, "ct_session_stats as published");
_Static_assert(sizeof(ct_session_extra_stats) == 24, "ct_session_extra_stats as published");

enum { kOk = 0, kInvalidArg = 1, kClosed = 7 };
/* The fill is neither zero nor a small number, so a stray zero or a small count written over it
   shows as a change. */
enum { kGuardBytes = 64, kGuardFill = 0xA5, kWaitMs = 20000 };

/* Plain ints are enough because CHECK runs on the main thread only; the callbacks do not use it.
   The address of checks also serves below as a handle value that is not null. */
static int checks;
static int failures;

/* A failed check is counted and printed, and the program goes on, so code that needs the checked
   value must test it again itself. The condition is evaluated once, the message arguments only on
   failure. The do-while makes it one statement, usable under an if without braces. */
#define CHECK(cond, ...)                                                                           \
  do {                                                                                             \
    ++checks;                                                                                      \
    if (!(cond)) {                                                                                 \
      ++failures;                                                                                  \
      fprintf(stderr, "%s:%d: FAILED %s: ", __FILE__, __LINE__, #cond);                            \
      fprintf(stderr, __VA_ARGS__);                                                                \
      fputc('\n', stderr);                                                                         \
    }                                                                                              \
  } while (0)

/* An empty variable counts as unset. Status 2 keeps a missing setup apart from status 1, which
   main returns for failed checks. */
static const char* env(const char* name) {
  const char* value = getenv(name);
  if (value == NULL || *value == '\0') {
    fprintf(stderr, "%s is not set\n", name);
    exit(2);
  }
  return value;
}

/* Null equals nothing here, not even another null, so a null text from the library becomes a
   failed check instead of a crash in strcmp. */
static int streq(const char* a, const char* b) {
  return a != NULL && b != NULL && strcmp(a, b) == 0;
}

/* ---- what the library hands back, on its threads ---- */

static atomic_ulong log_lines;

/* Atomic because the lines may come from the library's threads while main reads the count. A call
   with a null tag or message is not counted, so main's check for more than zero lines also asks
   for usable arguments. */
static void log_sink(const char* tag, const char* message) {
  if (tag != NULL && message != NULL)
    atomic_fetch_add(&log_lines, 1);
}

/* Passed as the callback context and filled on the library's threads while the main thread waits.
   It lives on the stack of the function that also frees the session, so it is still there for the
   last callback. */
struct sink {
  pthread_mutex_t mutex;
  pthread_cond_t changed;
  size_t stream_bytes; /* guarded by mutex */
  size_t datagrams;    /* guarded by mutex */
  size_t events;       /* guarded by mutex */
};

static void sink_init(struct sink* s) {
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  /* Must be the clock that wait_for_stream_bytes takes its deadline from. With the default, the
     realtime clock, a monotonic deadline would normally lie far in the past and each wait would
     time out at once. */
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_mutex_init(&s->mutex, NULL);
  pthread_cond_init(&s->changed, &attr);
  pthread_condattr_destroy(&attr);
  s->stream_bytes = s->datagrams = s->events = 0;
}

static void on_recv(void* context, const uint8_t* bytes, size_t length) {
  struct sink* s = context;
  (void)bytes;
  /* Adding and broadcasting under the mutex means the waiter cannot miss the change between
     testing the count and going to sleep. */
  pthread_mutex_lock(&s->mutex);
  s->stream_bytes += length;
  pthread_cond_broadcast(&s->changed);
  pthread_mutex_unlock(&s->mutex);
}

static void on_datagram(void* context, const uint8_t* bytes, size_t length) {
  struct sink* s = context;
  (void)bytes;
  (void)length;
  /* No broadcast here, because the one wait in this program is for stream bytes. */
  pthread_mutex_lock(&s->mutex);
  ++s->datagrams;
  pthread_mutex_unlock(&s->mutex);
}

static void on_event(void* context, const char* name, const char* detail) {
  struct sink* s = context;
  (void)detail;
  if (name == NULL)
    return;
  pthread_mutex_lock(&s->mutex);
  ++s->events;
  pthread_mutex_unlock(&s->mutex);
}

/* Waits until at least `bytes` came back on the stream, or kWaitMs passed. */
static int wait_for_stream_bytes(struct sink* s, size_t bytes) {
  struct timespec until;
  clock_gettime(CLOCK_MONOTONIC, &until);
  /* 20000 / 1000 gives 20 seconds. The deadline is absolute, so wakeups for partial echoes or for
     no reason do not lengthen the wait. */
  until.tv_sec += kWaitMs / 1000;
  pthread_mutex_lock(&s->mutex);
  int timed_out = 0;
  while (s->stream_bytes < bytes && !timed_out)
    timed_out = pthread_cond_timedwait(&s->changed, &s->mutex, &until) == ETIMEDOUT;
  /* Asks the count rather than timed_out, so bytes that arrived just as the time ran out still
     count as success. */
  const int done = s->stream_bytes >= bytes;
  pthread_mutex_unlock(&s->mutex);
  return done;
}

/* ---- guard bytes behind a record the library fills ---- */

static int guard_intact(const unsigned char* bytes, size_t from, size_t to) {
  /* Checks the half-open range from..to. A stray write that happens to store the fill value itself
     goes unseen. */
  for (size_t i = from; i < to; ++i)
    if (bytes[i] != kGuardFill)
      return 0;
  return 1;
}

/* An application frame the lab machine echoes: a 20-byte header, then the payload. */
enum { kFrameSize = 40 };
static void make_frame(uint8_t frame[kFrameSize], uint32_t sequence) {
  const uint32_t magic = 0x07DA7979, payload = kFrameSize - 20;
  /* The fill comes first and the three header words then overwrite bytes 0 to 11. For sequence 3,
     bytes 12 to 39 all stay 0x03, that is the rest of the header and the 20 payload bytes. The
     words are copied in the host's byte order. */
  memset(frame, (int)(sequence & 0xff), kFrameSize);
  memcpy(frame, &magic, 4);
  memcpy(frame + 4, &sequence, 4);
  memcpy(frame + 8, &payload, 4);
}

/* ---- the client without a machine: arguments, the configuration record, the texts ---- */

static void check_client_arguments(void) {
  ct_client* client = (ct_client*)&checks; /* anything but null: create must clear it */
  ct_client_config config;
  memset(&config, 0, sizeof config);
  /* The zeroed record has neither URLs nor a fallback, so the refusal comes from the missing
     addresses and not from leftover stack bytes. */
  CHECK(ct_client_create(&config, &client) == kInvalidArg, "no rendezvous URL at all");
  CHECK(client == NULL, "the out handle is cleared on failure");
  CHECK(ct_client_create(NULL, &client) == kInvalidArg, "null config");
  CHECK(ct_client_create(&config, NULL) == kInvalidArg, "null out handle");

  /* The count of 2 takes in the null entry, so the library has to pass over both an empty and a
     null URL without reading through the null. */
  const char* empty[] = {"", NULL};
  config.rendezvous_urls = empty;
  config.rendezvous_url_count = 2;
  CHECK(ct_client_create(&config, &client) == kInvalidArg, "only unusable URLs, no fallback");

  /* Each field at its published place: the fallback is taken, the STUN text split. */
  config.fallback_url = "wss://127.0.0.1:1/";
  config.stun_endpoint = "stun://127.0.0.1:3479/path";
  config.name = "flat-interface-program";
  config.request_timeout_ms = 500;
  config.race_budget_ms = 700;
  /* The low byte is 2, relay, and the bit above it must be ignored. Read as a whole the number is
     258, which is no published preference, and creation must still succeed. */
  config.path_preference = 0x102;
  CHECK(ct_client_create(&config, &client) == kOk, "fallback URL");
  CHECK(client != NULL, "a client");
  CHECK(streq(ct_client_stun_endpoint(client), "127.0.0.1:3479"), "stun %s",
        ct_client_stun_endpoint(client));
  /* Together with the success above, this expects creating a client to open no connection by
     itself. */
  CHECK(ct_client_last_rendezvous_url(client) == NULL, "no rendezvous connection yet");
  CHECK(strlen(ct_client_trace_id(client)) == 26, "a fresh trace id: %s",
        ct_client_trace_id(client));
  CHECK(streq(ct_client_last_error(client), "ok"), "%s", ct_client_last_error(client));
  CHECK(streq(ct_client_last_error_detail(client), ""), "%s", ct_client_last_error_detail(client));
  ct_client_free(client);

  /* These two calls return nothing, so the test is that they come back at all when given null. */
  ct_client_free(NULL);
  ct_client_set_path_preference(NULL, 1);
  CHECK(ct_client_set_trace_id(NULL, "abcdefABCDEF0123") == kInvalidArg, "null client");
  CHECK(streq(ct_client_trace_id(NULL), ""), "trace id of no client");
  CHECK(ct_client_prewarm(NULL) == kInvalidArg, "prewarm of no client");
  CHECK(ct_client_stun_endpoint(NULL) == NULL, "stun of no client");
  CHECK(ct_client_last_rendezvous_url(NULL) == NULL, "URL of no client");
  CHECK(streq(ct_client_last_error(NULL), "invalid_arg"), "last error of no client");
  CHECK(streq(ct_client_last_error_detail(NULL), ""), "detail of no client");
  ct_session* session = (ct_session*)&checks;
  CHECK(ct_client_connect(NULL, "t", "m", &session) == kInvalidArg, "connect without a client");
  CHECK(session == NULL, "the out session is cleared");
  const uint8_t id[16] = {1};
  /* Set again because the refused connect has just nulled it. Without this the next check for null
     would hold even if attach_head left its out parameter alone. */
  session = (ct_session*)&checks;
  CHECK(ct_client_attach_head(NULL, id, 1, &session) == kInvalidArg, "head without a client");
  CHECK(session == NULL, "the out session is cleared");
}

static void check_session_arguments(void) {
  uint8_t id[16];
  char text[27];
  const uint8_t byte = 1;
  ct_session_stats stats;
  /* The size is valid, as are the buffers and callbacks passed below, so the null session is the
     one reason left for each refusal. */
  ct_session_extra_stats extra = {sizeof extra, 0, 0};
  CHECK(streq(ct_session_path_kind(NULL), "none"), "path of no session");
  CHECK(streq(ct_session_endpoint(NULL), ""), "endpoint of no session");
  CHECK(streq(ct_session_relay_name(NULL), ""), "relay of no session");
  CHECK(ct_session_copy_id(NULL, id) == kInvalidArg, "id of no session");
  CHECK(ct_session_id_string(NULL, text) == kInvalidArg, "id text of no session");
  CHECK(ct_session_send(NULL, &byte, 1) == kInvalidArg, "send on no session");
  CHECK(ct_session_wake(NULL) == kInvalidArg, "wake of no session");
  CHECK(ct_session_on_recv(NULL, on_recv, NULL) == kInvalidArg, "recv of no session");
  CHECK(ct_session_on_datagram(NULL, on_datagram, NULL) == kInvalidArg, "datagram, no session");
  CHECK(ct_session_on_event(NULL, on_event, NULL) == kInvalidArg, "events of no session");
  CHECK(ct_session_get_stats(NULL, &stats) == kInvalidArg, "stats of no session");
  CHECK(ct_session_get_extra_stats(NULL, &extra) == kInvalidArg, "extra stats of no session");
  CHECK(ct_session_close(NULL) == kInvalidArg, "close of no session");
  ct_session_free(NULL);
}

/* ---- the records a live session fills ---- */

/* Every field of the record holds what only that field can hold. */
static void check_stats_fields(const ct_session_stats* s, uint64_t sent, uint64_t echoed) {
  /* On loopback a round trip may well be under a millisecond, which reads as 0. */
  CHECK(s->rtt_ms < 10000, "rtt_ms %u", s->rtt_ms);
  CHECK(s->min_rtt_ms <= s->rtt_ms, "min_rtt_ms %u, rtt_ms %u", s->min_rtt_ms, s->rtt_ms);
  /* A field the library left alone still holds 0xA5 in every byte, about 1.2e19, far above this
     limit of about 1.1e12. The upper limits on the other figures catch an unfilled field in the
     same way. */
  CHECK(s->delivery_rate_bps < (1ull << 40), "delivery_rate_bps %llu",
        (unsigned long long)s->delivery_rate_bps);
  CHECK(s->max_bandwidth_bps < (1ull << 40), "max_bandwidth_bps %llu",
        (unsigned long long)s->max_bandwidth_bps);
  CHECK(s->cwnd_bytes >= 1200 && s->cwnd_bytes < (1ull << 32), "cwnd_bytes %llu",
        (unsigned long long)s->cwnd_bytes);
  /* Strictly less, so this also fails when both figures are 0. It therefore needs traffic on the
     session before the statistics are read. */
  CHECK(s->lost_bytes < s->bytes_sent, "lost_bytes %llu of %llu", (unsigned long long)s->lost_bytes,
        (unsigned long long)s->bytes_sent);
  CHECK(s->bytes_sent >= sent && s->bytes_sent < (1ull << 32), "bytes_sent %llu, sent %llu",
        (unsigned long long)s->bytes_sent, (unsigned long long)sent);
  CHECK(s->bytes_received >= echoed && s->bytes_received < (1ull << 32),
        "bytes_received %llu, echoed %llu", (unsigned long long)s->bytes_received,
        (unsigned long long)echoed);
  /* The two fields must agree as a pair: 5000 goes with 0 and 1000 with 1. Swapped or shifted
     fields match neither. */
  CHECK((s->stats_interval_ms == 5000 && s->path_silent == 0) ||
            (s->stats_interval_ms == 1000 && s->path_silent == 1),
        "stats_interval_ms %u, path_silent %u", s->stats_interval_ms, s->path_silent);
  CHECK(s->failovers == 0, "failovers %llu", (unsigned long long)s->failovers);
  CHECK(s->reserved == 0, "reserved %llu", (unsigned long long)s->reserved);
  CHECK(s->silent_renewals == 0, "silent_renewals %llu", (unsigned long long)s->silent_renewals);
}

static void check_stats(ct_session* session, uint64_t sent, uint64_t echoed) {
  /* In front of guard bytes: the library may write the record's bytes and nothing after. */
  struct {
    /* The record's 88 bytes are a multiple of its alignment and the guard is made of single bytes,
       so no padding lies between them and the first byte written too far lands in the guard. */
    ct_session_stats stats;
    unsigned char guard[kGuardBytes];
  } guarded;
  /* The record is filled too, not just the guard, so a field the library skips keeps the fill and
     fails its range check. */
  memset(&guarded, kGuardFill, sizeof guarded);
  CHECK(ct_session_get_stats(session, &guarded.stats) == kOk, "stats");
  CHECK(guard_intact(guarded.guard, 0, kGuardBytes),
        "the library wrote past the %zu-byte statistics record", sizeof guarded.stats);
  check_stats_fields(&guarded.stats, sent, echoed);

  /* On its own on the stack, where AddressSanitizer watches the bytes after it. */
  ct_session_stats alone;
  memset(&alone, kGuardFill, sizeof alone);
  CHECK(ct_session_get_stats(session, &alone) == kOk, "stats");
  check_stats_fields(&alone, sent, echoed);
  CHECK(ct_session_get_stats(session, NULL) == kInvalidArg, "stats into nothing");
}

/* The self-sized record: the library answers with the size it filled and writes no further. */
static void check_extra_stats(ct_session* session) {
  const size_t published = sizeof(ct_session_extra_stats);
  const struct {
    uint64_t size;   /* what the caller says it holds */
    ct_result want;  /* the answer */
    uint64_t filled; /* the size the library gives back */
  } cases[] = {
      {0, kInvalidArg, 0},
      {8, kInvalidArg, 8},
      {15, kInvalidArg, 15},
      {16, kOk, 16},                                 /* a record of the first figure only */
      {20, kOk, 16},                                 /* whole fields only */
      {sizeof(ct_session_extra_stats), kOk, 24},     /* this program's record */
      {sizeof(ct_session_extra_stats) + 8, kOk, 24}, /* a later one, with a figure unknown here */
  };
  for (size_t i = 0; i < sizeof cases / sizeof cases[0]; ++i) {
    /* The buffer is 24 + 64 = 88 bytes, so even the case that claims 32 stays inside it. The
       alignment is needed because the bytes are used through a record pointer. */
    _Alignas(
        ct_session_extra_stats) unsigned char buffer[sizeof(ct_session_extra_stats) + kGuardBytes];
    memset(buffer, kGuardFill, sizeof buffer);
    /* Size is the record's first member, so copying it to the start of the buffer sets it and
       leaves the fill in all other bytes. */
    memcpy(buffer, &cases[i].size, sizeof cases[i].size);
    ct_session_extra_stats* extra = (ct_session_extra_stats*)buffer;
    const ct_result got = ct_session_get_extra_stats(session, extra);
    CHECK(got == cases[i].want, "size %llu answered %d", (unsigned long long)cases[i].size, got);
    CHECK(extra->size == cases[i].filled, "size %llu gave back %llu",
          (unsigned long long)cases[i].size, (unsigned long long)extra->size);
    /* A refused call may leave nothing but the 8 size bytes different from the fill. For a claimed
       size of 20 the answer is 16, so bytes 16 to 87 must be untouched, including the four the
       caller offered beyond the last whole field. */
    const size_t untouched = got == kOk ? (size_t)cases[i].filled : sizeof extra->size;
    CHECK(guard_intact(buffer, untouched, sizeof buffer),
          "size %llu: a byte past the %zu filled was written", (unsigned long long)cases[i].size,
          untouched);
    if (got == kOk)
      CHECK(extra->lost_frames == 0, "lost_frames %llu", (unsigned long long)extra->lost_frames);
    /* With a size of 16 or 20 this field was not filled and still holds the guard pattern, so it
       is read only once the answer covers all 24 bytes. */
    if (got == kOk && extra->size >= published)
      CHECK(extra->peer_candidates_dropped == 0, "peer_candidates_dropped %llu",
            (unsigned long long)extra->peer_candidates_dropped);
  }
  ct_session_extra_stats alone = {sizeof alone, 1, 1};
  CHECK(ct_session_get_extra_stats(session, &alone) == kOk, "extra stats");
  /* A library whose record had fewer fields than this one would give back less than 24. A longer
     record still answers 24, because the caller's size limits it. */
  CHECK(alone.size == published, "the library's record is %llu bytes, this program's %zu",
        (unsigned long long)alone.size, published);
  CHECK(ct_session_get_extra_stats(session, NULL) == kInvalidArg, "extra stats into nothing");
}

static void check_ids(ct_session* session, uint8_t id[16]) {
  unsigned char guarded[16 + kGuardBytes];
  memset(guarded, kGuardFill, sizeof guarded);
  CHECK(ct_session_copy_id(session, guarded) == kOk, "copy id");
  /* Byte 16 is the first one after the id, so everything from there on must still be the fill. */
  CHECK(guard_intact(guarded, 16, sizeof guarded), "the id took more than 16 bytes");
  memcpy(id, guarded, 16);
  static const uint8_t zero[16];
  CHECK(memcmp(id, zero, 16) != 0, "a session id");
  CHECK(ct_session_copy_id(session, NULL) == kInvalidArg, "id into nothing");

  char text[27 + kGuardBytes];
  memset(text, kGuardFill, sizeof text);
  CHECK(ct_session_id_string(session, text) == kOk, "id text");
  /* 26 characters of 5 bits carry 130 bits, enough for the 16-byte id. The alphabet leaves out I,
     L, O and U. The 27th byte is the terminator, which is why the guard check below starts at 27. */
  CHECK(strlen(text) == 26 && strspn(text, "0123456789ABCDEFGHJKMNPQRSTVWXYZ") == 26,
        "26 Crockford base32 characters: %.27s", text);
  CHECK(guard_intact((const unsigned char*)text, 27, sizeof text), "the id text took more than 27");
  CHECK(ct_session_id_string(session, NULL) == kInvalidArg, "id text into nothing");
}

/* ---- a session against the lab machine ---- */

struct lab {
  /* These point at the environment's own strings as env returned them, so they are not freed here. */
  const char* url;
  const char* stun;
  const char* machine;
  const char* token;
};

static ct_client* make_lab_client(const struct lab* lab) {
  /* The array and the record may live on this stack because the library reads the configuration
     only during the create call. */
  const char* urls[] = {lab->url};
  ct_client_config config;
  memset(&config, 0, sizeof config);
  config.rendezvous_urls = urls;
  config.rendezvous_url_count = 1;
  config.stun_endpoint = lab->stun;
  config.path_preference = 0x100 | 2; /* relay, in the low byte */
  ct_client* client = NULL;
  CHECK(ct_client_create(&config, &client) == kOk, "a client for the lab");
  return client;
}

static void check_failures_before_connect(ct_client* client, const struct lab* lab) {
  /* No session exists on this client yet, so no parent can match. The exact error is left open
     below; any answer but ok will do. */
  const uint8_t none[16] = {1};
  ct_session* head = (ct_session*)&checks;
  CHECK(ct_client_attach_head(client, none, 1, &head) != kOk, "a head without a session");
  CHECK(head == NULL, "no head");
  ct_session* session = (ct_session*)&checks;
  /* One digit short of the 32 that a machine id has, so the call must be refused because of the
     id's form. */
  CHECK(ct_client_connect(client, lab->token, "0123456789abcdef0123456789abcde", &session) ==
            kInvalidArg,
        "a machine id of 31 digits");
  CHECK(session == NULL, "no session");
  /* This failure has a later use: check_lab_session expects the same invalid_arg to be still
     recorded after its connect has succeeded. */
  CHECK(streq(ct_client_last_error(client), "invalid_arg"), "%s", ct_client_last_error(client));
  CHECK(streq(ct_client_last_error_detail(client), "target host id is not a machineUuid"), "%s",
        ct_client_last_error_detail(client));
  CHECK(ct_client_connect(client, NULL, lab->machine, &session) == kInvalidArg, "no token");
  CHECK(ct_client_connect(client, lab->token, NULL, &session) == kInvalidArg, "no machine");
  CHECK(ct_client_connect(client, lab->token, lab->machine, NULL) == kInvalidArg, "no out");
}

static void check_trace_id(ct_client* client) {
  const char* initial = ct_client_trace_id(client);
  CHECK(strlen(initial) == 26, "a ULID: %s", initial);
  CHECK(ct_client_set_trace_id(client, "short123456") == kInvalidArg, "too short");
  CHECK(ct_client_set_trace_id(client, "abcdefABCDEF-0123") == kInvalidArg, "a dash");
  CHECK(ct_client_set_trace_id(client, NULL) == kInvalidArg, "no trace id");
  /* The id set here stays on the client and is looked for again after the connect, so this
     function has to run before it. */
  CHECK(ct_client_set_trace_id(client, "abcdefABCDEF0123") == kOk, "sixteen letters and digits");
  CHECK(streq(ct_client_trace_id(client), "abcdefABCDEF0123"), "%s", ct_client_trace_id(client));
}

/* Sends `count` frames and waits for their echo; returns the bytes sent. */
static uint64_t echo_frames(ct_session* session, struct sink* sink, uint32_t count) {
  uint8_t frame[kFrameSize];
  pthread_mutex_lock(&sink->mutex);
  /* Taken under the mutex because the receive callback may be running. Waiting for a growth from
     this point lets the function be used more than once on the same sink. */
  const size_t before = sink->stream_bytes;
  pthread_mutex_unlock(&sink->mutex);
  for (uint32_t i = 0; i < count; ++i) {
    make_frame(frame, i);
    CHECK(ct_session_send(session, frame, sizeof frame) == kOk, "frame %u", i);
  }
  CHECK(ct_session_wake(session) == kOk, "wake");
  /* 32 frames wait for 32 * 40 = 1280 more bytes. Only the amount is compared, so it does not
     matter how the library cuts the stream into callbacks. */
  CHECK(wait_for_stream_bytes(sink, before + (size_t)count * kFrameSize),
        "the machine echoed %u frames", count);
  return (uint64_t)count * kFrameSize;
}

static void check_head(ct_client* client, ct_session* session) {
  uint8_t parent[16];
  CHECK(ct_session_copy_id(session, parent) == kOk, "parent id");
  ct_session* head = NULL;
  CHECK(ct_client_attach_head(client, NULL, 1, &head) == kInvalidArg, "no parent id");
  CHECK(ct_client_attach_head(client, parent, 1, NULL) == kInvalidArg, "no out");
  CHECK(ct_client_attach_head(client, parent, 1, &head) == kOk, "a head: %s",
        ct_client_last_error_detail(client));
  /* The failed check above does not stop the program, so the missing handle must be caught here. */
  if (head == NULL)
    return;
  uint8_t id[16];
  CHECK(ct_session_copy_id(head, id) == kOk && memcmp(id, parent, 16) != 0, "an id of its own");
  /* Depends on the caller having set the preference to direct before this call; the parent session
     itself was made over a relay. */
  CHECK(streq(ct_session_path_kind(head), "direct"), "head path %s", ct_session_path_kind(head));
  struct sink sink;
  sink_init(&sink);
  CHECK(ct_session_on_recv(head, on_recv, &sink) == kOk, "head recv");
  echo_frames(head, &sink, 4);
  /* The head is closed and freed before returning because its callback writes to the sink on this
     stack. */
  CHECK(ct_session_close(head) == kOk, "head close");
  ct_session_free(head);
}

static void check_lab_session(const struct lab* lab) {
  ct_client* client = make_lab_client(lab);
  if (client == NULL)
    return;
  check_trace_id(client);
  CHECK(ct_client_prewarm(client) == kOk, "prewarm");
  CHECK(ct_client_prewarm(client) == kOk, "prewarm again");
  /* The configured text must come back unchanged, so QV_LAB_STUN_ENDPOINT has to be a bare host
     and port, with no scheme or path to be cut off. */
  CHECK(streq(ct_client_stun_endpoint(client), lab->stun), "stun %s, configured %s",
        ct_client_stun_endpoint(client), lab->stun);
  check_failures_before_connect(client, lab);

  ct_session* session = NULL;
  const ct_result connected = ct_client_connect(client, lab->token, lab->machine, &session);
  CHECK(connected == kOk && session != NULL, "connect: %d %s", connected,
        ct_client_last_error_detail(client));
  if (session == NULL) {
    ct_client_free(client);
    return;
  }
  CHECK(streq(ct_client_last_error_detail(client), ""), "a connect clears the detail");
  /* The last recorded failure outlives a later success. */
  CHECK(streq(ct_client_last_error(client), "invalid_arg"), "%s", ct_client_last_error(client));
  const char* url = ct_client_last_rendezvous_url(client);
  /* Compares the beginning only, so the URL in use may carry more after the configured one. */
  CHECK(url != NULL && strncmp(url, lab->url, strlen(lab->url)) == 0, "rendezvous URL %s",
        url ? url : "(none)");
  CHECK(streq(ct_client_trace_id(client), "abcdefABCDEF0123"), "the trace id is kept");

  /* The configuration's preference, relay, was read from its published place. */
  CHECK(streq(ct_session_path_kind(session), "relay-udp"), "path %s",
        ct_session_path_kind(session));
  CHECK(strchr(ct_session_endpoint(session), ':') != NULL, "endpoint %s",
        ct_session_endpoint(session));
  CHECK(strlen(ct_session_relay_name(session)) > 0, "a relay name");
  uint8_t id[16];
  check_ids(session, id);

  struct sink sink;
  sink_init(&sink);
  CHECK(ct_session_on_recv(session, on_recv, &sink) == kOk, "recv callback");
  CHECK(ct_session_on_datagram(session, on_datagram, &sink) == kOk, "datagram callback");
  CHECK(ct_session_on_event(session, on_event, &sink) == kOk, "event callback");
  const uint8_t byte = 1;
  CHECK(ct_session_send(session, &byte, 0) == kInvalidArg, "an empty send");
  CHECK(ct_session_send(session, NULL, 1) == kInvalidArg, "a send of nothing");
  /* The lab machine echoes every byte, so the same 1280 serves as the least value for both
     bytes_sent and bytes_received. The statistics are read after the echo, when both counters must
     have reached it. */
  const uint64_t sent = echo_frames(session, &sink, 32);
  check_stats(session, sent, sent);
  check_extra_stats(session);

  /* Later sessions of the client follow the preference set now: the head goes direct. */
  ct_client_set_path_preference(client, 0x100 | 1);
  /* Runs while the parent is still open, since the head is attached through the parent's id. */
  check_head(client, session);

  /* A null callback takes the registered one away and must be accepted. The receive callback stays
     in place, and its sink lives until this function returns, after the session is freed. */
  CHECK(ct_session_on_event(session, NULL, NULL) == kOk, "no event callback");
  CHECK(ct_session_on_datagram(session, NULL, NULL) == kOk, "no datagram callback");
  CHECK(ct_session_close(session) == kOk, "close after everything was echoed");
  /* Closing twice must be harmless, while a send on the closed session must answer closed and not
     invalid_arg, as the handle is still valid until it is freed. */
  CHECK(ct_session_close(session) == kOk, "close again");
  CHECK(ct_session_send(session, &byte, 1) == kClosed, "send after close");
  ct_session_free(session);
  ct_client_free(client);
}

int main(void) {
  /* All four variables are read before the first library call, so a missing one ends the program
     before anything has started. */
  const struct lab lab = {env("QV_LAB_RENDEZVOUS_URL"), env("QV_LAB_STUN_ENDPOINT"),
                          env("QV_LAB_MACHINE_ID"), env("QV_LAB_SESSION_TOKEN")};
  /* Installed ahead of the checks so that lines logged during any of them count towards the test
     at the end. */
  ct_log_set_sink(log_sink);
  check_client_arguments();
  check_session_arguments();
  check_lab_session(&lab);
  CHECK(atomic_load(&log_lines) > 0, "the library's lines reached the sink");
  ct_log_set_sink(NULL);
  printf("flat interface as published: %d checks, %d failed\n", checks, failures);
  fflush(stdout); /* before the leak check at exit, which may end the program */
  return failures == 0 ? 0 : 1;
}
