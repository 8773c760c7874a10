/*
 * Drives the flat ct_ functions as an application would and checks their result codes, returned
 * texts and handle lifetimes. Client tests build a real client on loopback URLs, while session
 * tests make a Session directly and wrap it with NewSessionHandle, so no rendezvous is needed.
 * Events are raised with EmitEvent, or through a fake connection that reports a peer error. The
 * threaded tests order their steps with a mutex and condition variable, and their waits are
 * bounded so that a lost wakeup fails the test instead of hanging it.
 */
#include "transport/api/quorvane_transport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "transport/base/Ulid.h"
#include "transport/core/FakeSessionConnection.h"
#include "transport/core/FlatHandles.h"

namespace Quorvane::Transport {
namespace {

// Lets unique_ptr release the handle through the library's own free function, also when a failed
// ASSERT leaves the test early.
struct ClientDeleter {
  void operator()(ct_client* c) const { ct_client_free(c); }
};
using ClientPtr = std::unique_ptr<ct_client, ClientDeleter>;

// Builds a client with a single loopback URL. The remaining config fields stay zero, so the
// library's defaults apply. If creation fails, the EXPECT records it and the returned pointer is
// null.
ClientPtr MakeClient(const char* stun = nullptr, int32_t preference = 0) {
  const char* urls[] = {"wss://127.0.0.1:1/"};
  ct_client_config config{};
  config.rendezvous_urls = urls;
  config.rendezvous_url_count = 1;
  config.stun_endpoint = stun;
  config.path_preference = preference;
  ct_client* client = nullptr;
  EXPECT_EQ(ct_client_create(&config, &client), CT_OK);
  return ClientPtr(client);
}

TEST(FlatApiTest, CreateUsesFallbackOnlyWhenNoUsableUrl) {
  // Empty and null entries both count as unusable, so a non-zero url count alone does not make the
  // config valid.
  const char* urls[] = {"", nullptr, ""};
  ct_client_config config{};
  config.rendezvous_urls = urls;
  config.rendezvous_url_count = 3;
  // A non-null junk value proves that a failed create overwrites the out parameter with null
  // rather than leaving it alone.
  ct_client* client = reinterpret_cast<ct_client*>(0x1);
  EXPECT_EQ(ct_client_create(&config, &client), CT_INVALID_ARG);
  EXPECT_EQ(client, nullptr);

  // The same config with only the fallback added now succeeds, and the unusable entries do not
  // show up in the resulting list.
  config.fallback_url = "wss://127.0.0.1:2/";
  ASSERT_EQ(ct_client_create(&config, &client), CT_OK);
  EXPECT_EQ(client->transport->Config().rendezvousUrls,
            std::vector<std::string>{"wss://127.0.0.1:2/"});
  // The config left these fields at zero, so the values seen here are the defaults put in their
  // place.
  EXPECT_EQ(client->transport->Config().requestTimeoutMs, 10000u);
  EXPECT_EQ(client->transport->Config().raceBudgetMs, 3000u);
  EXPECT_EQ(client->transport->Config().name, "quorvane");
  // This handle is a raw pointer, not a ClientPtr, so it has to be freed by hand.
  ct_client_free(client);

  EXPECT_EQ(ct_client_create(nullptr, &client), CT_INVALID_ARG);
  EXPECT_EQ(ct_client_create(&config, nullptr), CT_INVALID_ARG);
}

TEST(FlatApiTest, PathPreferenceUsesTheLowByte) {
  // 258 is 0x102. Its low byte is 2, which selects relay; the higher bits are dropped rather than
  // refused.
  auto client = MakeClient(nullptr, 258);
  EXPECT_EQ(client->transport->PathPreference(), PathPreferenceMode::relay);
  // 0x103 has the low byte 3, so the setter follows the same rule as the config field.
  ct_client_set_path_preference(client.get(), 0x103);
  EXPECT_EQ(client->transport->PathPreference(), PathPreferenceMode::relay_tcp);
  ct_client_set_path_preference(nullptr, 1); // ignored
}

TEST(FlatApiTest, StunEndpointRule) {
  const struct {
    const char* text;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"stun.example.test", "stun.example.test", 3478},
      {"stun://stun.example.test:3479/some/path", "stun.example.test", 3479},
      {"stun.example.test:abc", "stun.example.test", 0},
      {"[::1]:3480", "[::1]", 3480},
      {"127.0.0.1:70000", "127.0.0.1", static_cast<uint16_t>(70000)},
      {"a://b://c:5", "b", 0}, // only the first scheme is dropped; then the path goes
      {":9", "", 9},
  };
  for (const auto& c : cases) {
    // The splitter is called directly here, which covers odd inputs without creating a client for
    // each.
    StunEndpoint ep = SplitStunEndpoint(c.text);
    EXPECT_EQ(ep.host, c.host) << c.text;
    EXPECT_EQ(ep.port, c.port) << c.text;
  }
  auto client = MakeClient("stun://127.0.0.1:3479/x");
  // The getter returns the parsed host and port joined again, so the scheme and the path are gone.
  EXPECT_STREQ(ct_client_stun_endpoint(client.get()), "127.0.0.1:3479");
  auto none = MakeClient();
  // With no STUN endpoint configured the result is a null pointer, not an empty string, so callers
  // must test for null before using it.
  EXPECT_EQ(ct_client_stun_endpoint(none.get()), nullptr);
  EXPECT_EQ(ct_client_stun_endpoint(nullptr), nullptr);
  EXPECT_EQ(ct_client_last_rendezvous_url(none.get()), nullptr);
}

TEST(FlatApiTest, TraceIdIsAUlidAndOnlyValidIdsReplaceIt) {
  auto client = MakeClient();
  // Copied into a string because a later successful set may replace the text behind the returned
  // pointer.
  std::string initial = ct_client_trace_id(client.get());
  EXPECT_EQ(initial.size(), 26u);
  // Eleven characters are refused, and the next check shows that the earlier id stays in force.
  EXPECT_EQ(ct_client_set_trace_id(client.get(), "short123456"), CT_INVALID_ARG);
  EXPECT_EQ(ct_client_trace_id(client.get()), initial);
  EXPECT_STREQ(ct_client_last_error(client.get()), "ok"); // a refused id is not an error
  // Sixteen hex digits of mixed case are accepted and come back unchanged, so the id need not be a
  // ULID and its case is kept.
  EXPECT_EQ(ct_client_set_trace_id(client.get(), "abcdefABCDEF0123"), CT_OK);
  EXPECT_STREQ(ct_client_trace_id(client.get()), "abcdefABCDEF0123");
  EXPECT_EQ(ct_client_set_trace_id(client.get(), nullptr), CT_INVALID_ARG);
  // Unlike the STUN getter, this one gives an empty string for a null handle, which can be printed
  // without a check.
  EXPECT_STREQ(ct_client_trace_id(nullptr), "");
}

TEST(FlatApiTest, ConnectWithBadMachineIdRecordsTheError) {
  auto client = MakeClient();
  // Starts as junk so that the null check below proves the failed connect cleared it.
  ct_session* session = reinterpret_cast<ct_session*>(0x1);
  // The id has 31 hex digits, one short of 32. It is refused as an argument error, and the reason
  // is kept on the client for the two getters.
  EXPECT_EQ(ct_client_connect(client.get(), "token", "0123456789abcdef0123456789abcde", &session),
            CT_INVALID_ARG);
  EXPECT_EQ(session, nullptr);
  EXPECT_STREQ(ct_client_last_error(client.get()), "invalid_arg");
  EXPECT_STREQ(ct_client_last_error_detail(client.get()), "target host id is not a machineUuid");

  // Each call leaves out one required argument. With a null client there is nowhere to record an
  // error, so the return code is the only report.
  EXPECT_EQ(ct_client_connect(nullptr, "t", "m", &session), CT_INVALID_ARG);
  EXPECT_EQ(ct_client_connect(client.get(), nullptr, "m", &session), CT_INVALID_ARG);
  EXPECT_EQ(ct_client_connect(client.get(), "t", nullptr, &session), CT_INVALID_ARG);
  EXPECT_EQ(ct_client_connect(client.get(), "t", "m", nullptr), CT_INVALID_ARG);
  // A null handle still yields readable texts: a fixed error name and an empty detail.
  EXPECT_STREQ(ct_client_last_error(nullptr), "invalid_arg");
  EXPECT_STREQ(ct_client_last_error_detail(nullptr), "");
}

// What the header promises about returned texts: the error and its detail, taken in the order it
// names, hold together, and no call it does not list rewrites them (the sanitizers see a read of
// a freed text).
TEST(FlatApiTest, ReturnedTextsLastUntilACallTheHeaderNames) {
  auto client = MakeClient("stun://127.0.0.1:3479/x");
  ct_session* session = nullptr;
  // A failed connect is used because it fills both the error name and its detail with texts that
  // can be recognised later.
  ASSERT_EQ(ct_client_connect(client.get(), "token", "0123456789abcdef0123456789abcde", &session),
            CT_INVALID_ARG);
  // The pointers themselves are kept, not copies, since their lifetime is what the test is about.
  // The error is fetched before the detail, as the header asks.
  const char* error = ct_client_last_error(client.get());
  const char* detail = ct_client_last_error_detail(client.get());
  const char* trace = ct_client_trace_id(client.get());
  const char* stun = ct_client_stun_endpoint(client.get());
  // The trace id is generated, so there is no literal to compare with later; a copy taken now
  // serves instead.
  const std::string traceCopy = trace;
  // Calls that touch none of them.
  EXPECT_EQ(ct_client_set_trace_id(client.get(), "short"), CT_INVALID_ARG);
  ct_client_set_path_preference(client.get(), CT_PATH_RELAY);
  EXPECT_EQ(ct_client_last_rendezvous_url(client.get()), nullptr);
  // Fetching the detail a second time must not invalidate the pointer from the first fetch, which
  // is read again two lines below.
  EXPECT_STREQ(ct_client_last_error_detail(client.get()), "target host id is not a machineUuid");
  EXPECT_STREQ(error, "invalid_arg");
  EXPECT_STREQ(detail, "target host id is not a machineUuid");
  EXPECT_EQ(trace, traceCopy);
  EXPECT_STREQ(stun, "127.0.0.1:3479");
  // A null handle's texts are constants.
  const char* none = ct_client_last_error_detail(nullptr);
  EXPECT_STREQ(ct_client_last_error(nullptr), "invalid_arg");
  EXPECT_STREQ(none, "");
}

TEST(FlatApiTest, PrewarmTwiceIsHarmless) {
  auto client = MakeClient();
  // The second call must succeed like the first and must leave no error behind on the client.
  EXPECT_EQ(ct_client_prewarm(client.get()), CT_OK);
  EXPECT_EQ(ct_client_prewarm(client.get()), CT_OK);
  EXPECT_STREQ(ct_client_last_error(client.get()), "ok");
  EXPECT_EQ(ct_client_prewarm(nullptr), CT_INVALID_ARG);
}

// All sixteen bytes differ, so a reordered or shortened copy cannot pass the comparison.
const std::array<uint8_t, 16> kId = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

TEST(FlatApiTest, MissingSessionGivesInvalidArgForIdsButClosedForSends) {
  // A valid handle without a session is a different case from a null handle. Here sends report
  // CT_CLOSED, while the null-handle calls further down report CT_INVALID_ARG.
  ct_session* handle = NewSessionHandle(nullptr);
  uint8_t id[16];
  // Room for the 26 characters of the id text and the terminating zero.
  char text[27];
  const uint8_t byte = 1;
  ct_session_stats stats;
  EXPECT_EQ(ct_session_copy_id(handle, id), CT_INVALID_ARG);
  EXPECT_EQ(ct_session_id_string(handle, text), CT_INVALID_ARG);
  EXPECT_EQ(ct_session_send(handle, &byte, 1), CT_CLOSED);
  EXPECT_EQ(ct_session_send_first(handle, &byte, 1), CT_CLOSED);
  EXPECT_EQ(ct_session_wake(handle), CT_CLOSED);
  EXPECT_EQ(ct_session_get_stats(handle, &stats), CT_CLOSED);
  // The first field carries the struct's size, which the caller fills in before the call.
  ct_session_extra_stats extra{sizeof extra, 0, 0};
  EXPECT_EQ(ct_session_get_extra_stats(handle, &extra), CT_CLOSED);
  EXPECT_EQ(ct_session_on_event(handle, nullptr, nullptr), CT_CLOSED);
  EXPECT_STREQ(ct_session_path_kind(handle), "none");
  EXPECT_STREQ(ct_session_endpoint(handle), "");
  // With no session there is nothing left to deliver, so close succeeds. The handle itself still
  // has to be freed.
  EXPECT_EQ(ct_session_close(handle), CT_OK);
  ct_session_free(handle);

  EXPECT_EQ(ct_session_send(nullptr, &byte, 1), CT_INVALID_ARG);
  EXPECT_EQ(ct_session_send_first(nullptr, &byte, 1), CT_INVALID_ARG);
  EXPECT_EQ(ct_session_close(nullptr), CT_INVALID_ARG);
  EXPECT_STREQ(ct_session_path_kind(nullptr), "none");
  EXPECT_STREQ(ct_session_relay_name(nullptr), "");
  ct_session_free(nullptr);
}

TEST(FlatApiTest, LiveSessionSendCloseAndIds) {
  // The session has a path kind but no connection, so sends can be accepted but never carried.
  auto session = std::make_shared<Session>(kId, "trace", PathKind::relay_udp);
  ASSERT_TRUE(session->Start({}).IsOk());
  ct_session* handle = NewSessionHandle(session);
  EXPECT_STREQ(ct_session_path_kind(handle), "relay-udp");

  uint8_t id[16];
  ASSERT_EQ(ct_session_copy_id(handle, id), CT_OK);
  EXPECT_EQ(std::memcmp(id, kId.data(), 16), 0);
  char text[27];
  // Filling the buffer with a non-zero character makes the length check prove that the terminator
  // was written.
  std::memset(text, 'x', sizeof text);
  ASSERT_EQ(ct_session_id_string(handle, text), CT_OK);
  EXPECT_EQ(std::strlen(text), 26u);
  EXPECT_EQ(std::string(text), Rendezvous::SessionIdText(kId));

  const uint8_t bytes[] = {1, 2, 3};
  // An empty or null buffer is an argument error even on a live session.
  EXPECT_EQ(ct_session_send(handle, bytes, 0), CT_INVALID_ARG);
  EXPECT_EQ(ct_session_send(handle, nullptr, 3), CT_INVALID_ARG);
  EXPECT_EQ(ct_session_send(handle, bytes, 3), CT_OK);
  EXPECT_EQ(ct_session_send_first(handle, bytes, 0), CT_INVALID_ARG);
  // 4097 bytes is over the limit for a first send and is refused as an argument error.
  const std::vector<uint8_t> tooLong(4097, 1);
  EXPECT_EQ(ct_session_send_first(handle, tooLong.data(), tooLong.size()), CT_INVALID_ARG);

  ct_session_stats stats;
  // Every byte is set beforehand, so a field the call forgets to write, the reserved one included,
  // would not read as expected.
  std::memset(&stats, 0xff, sizeof stats);
  ASSERT_EQ(ct_session_get_stats(handle, &stats), CT_OK);
  EXPECT_EQ(stats.rtt_ms, 0u);
  // The three bytes were accepted above but never left, and the counter does not include them.
  EXPECT_EQ(stats.bytes_sent, 0u);
  EXPECT_EQ(stats.stats_interval_ms, 5000u);
  EXPECT_EQ(stats.reserved, 0u);

  // No connection ever carried the three bytes: the close says they were not delivered, and
  // says it again when asked again.
  EXPECT_EQ(ct_session_close(handle), CT_TIMEOUT);
  EXPECT_EQ(ct_session_close(handle), CT_TIMEOUT);
  // A close that timed out has still closed the session for further sends.
  EXPECT_EQ(ct_session_send(handle, bytes, 3), CT_CLOSED);
  ct_session_free(handle);
}

// Holds no lock: the test that uses it emits its events from its own thread.
struct EventLog {
  std::vector<std::string> events;
};

// Joins name and detail with a colon, so one string comparison checks both. The context pointer
// must stay valid while the callback is registered.
void OnEvent(void* ctx, const char* name, const char* detail) {
  static_cast<EventLog*>(ctx)->events.push_back(std::string(name) + ":" + detail);
}

TEST(FlatApiTest, EventCallbackCanBeReplacedAndCleared) {
  auto session = std::make_shared<Session>(kId, "trace", PathKind::direct);
  ct_session* handle = NewSessionHandle(session);
  EventLog log;
  ASSERT_EQ(ct_session_on_event(handle, &OnEvent, &log), CT_OK);
  session->EmitEvent("failover", "standby");
  // A null callback clears the slot, so "restored" below must not reach the log.
  ASSERT_EQ(ct_session_on_event(handle, nullptr, nullptr), CT_OK);
  session->EmitEvent("restored", "");
  EXPECT_EQ(log.events, std::vector<std::string>{"failover:standby"});
  ct_session_free(handle);
  // The session outlives its handle (the client holds it too): nothing may call into freed memory.
  session->EmitEvent("peer_closed", "host_left");
}

// A callback under way on another thread (the client's closer delivers "peer_closed" there)
// holds a free back until it returns: nothing calls into the application after the free.
TEST(FlatApiTest, FreeWaitsForACallbackUnderWayOnAnotherThread) {
  auto session = std::make_shared<Session>(kId, "trace", PathKind::direct);
  ct_session* handle = NewSessionHandle(session);
  // Shared by three threads. The two flags tied to the condition variable are guarded by m; the
  // others are atomic because they are read without it.
  struct Gate {
    std::mutex m;
    std::condition_variable cv;
    bool entered = false, release = false;
    std::atomic<bool> freeReturned{false};
    std::atomic<bool> ranAfterFree{false};
    std::atomic<int> calls{0};
  } gate;
  ASSERT_EQ(ct_session_on_event(
                handle,
                [](void* ctx, const char*, const char*) {
                  auto* g = static_cast<Gate*>(ctx);
                  ++g->calls;
                  std::unique_lock<std::mutex> l(g->m);
                  g->entered = true;
                  g->cv.notify_all();
                  // Waiting releases m, which lets the main thread see "entered" and later set
                  // "release" while the callback stays under way.
                  g->cv.wait_for(l, std::chrono::seconds(60), [&] { return g->release; });
                  // If the free had returned by now, the application would be running a callback
                  // on a handle it believes gone.
                  if (g->freeReturned.load())
                    g->ranAfterFree = true;
                },
                &gate),
            CT_OK);
  std::thread closer([&] { session->EmitEvent("peer_closed", "service_closed"); });
  {
    // The free may start only once the callback is inside. Started earlier, it could find no
    // delivery to wait for and the test would prove nothing.
    std::unique_lock<std::mutex> l(gate.m);
    ASSERT_TRUE(gate.cv.wait_for(l, std::chrono::seconds(60), [&] { return gate.entered; }));
  }
  // Runs on its own thread because the free blocks until the callback ends, and the callback ends
  // only when the main thread releases it.
  std::thread freer([&] {
    ct_session_free(handle);
    gate.freeReturned = true;
  });
  // A free that does not wait returns long before this.
  for (int i = 0; i < 40 && !gate.freeReturned.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  {
    std::lock_guard<std::mutex> l(gate.m);
    gate.release = true;
    gate.cv.notify_all();
  }
  freer.join();
  closer.join();
  EXPECT_FALSE(gate.ranAfterFree.load());
  session->EmitEvent("peer_closed", "late"); // fenced off: never reaches the application
  EXPECT_EQ(gate.calls.load(), 1);
}

// The machine left: sends fail as closed at once, "peer_closed" comes once, and the app may free
// its handle (the session's last owner) from inside that callback.
TEST(FlatApiTest, HostLeftClosesSendsAndTheCallbackMayFreeTheLastOwner) {
  struct Ctx {
    ct_session* handle = nullptr;
    std::atomic<int> events{0};
    std::atomic<ct_result> sendResult{-1};
    std::mutex m;
    std::condition_variable cv;
    bool done = false; // guarded by m: the callback has finished with this context
  } ctx;
  // Observes the session's destruction without keeping it alive.
  std::weak_ptr<Session> weak;
  // Points into a connection owned by the session, so it may be used only while the session lives.
  // Its one later use comes before the event that leads to the free.
  FakeSessionConnection* fake = nullptr;
  {
    SessionPaths paths;
    auto conn = std::make_unique<FakeSessionConnection>();
    fake = conn.get();
    paths.quic = std::move(conn);
    paths.pathKind = PathKind::direct;
    auto session = std::make_shared<Session>(kId, "trace", std::move(paths), SessionOptions{});
    weak = session;
    ASSERT_TRUE(session->Start({}).IsOk());
    ctx.handle = NewSessionHandle(std::move(session)); // the handle is the only outside owner
  }
  ASSERT_EQ(ct_session_on_event(
                ctx.handle,
                [](void* p, const char* name, const char*) {
                  auto* c = static_cast<Ctx*>(p);
                  if (std::string(name) != "peer_closed")
                    return;
                  // Counted before the free, so a second "peer_closed" would show up in the final
                  // check.
                  ++c->events;
                  const uint8_t b = 1;
                  // Sent from inside the callback to show that the session already refuses sends
                  // by the time the application hears of the loss.
                  c->sendResult = ct_session_send(c->handle, &b, 1);
                  // The gate does not wait for a delivery on the calling thread; otherwise this
                  // free would wait for itself. From here on the handle must not be touched, only
                  // the context.
                  ct_session_free(c->handle);
                  // Notifying under the lock keeps the main thread from leaving its wait, and
                  // destroying the context, while the callback still uses it.
                  std::lock_guard<std::mutex> l(c->m);
                  c->done = true;
                  c->cv.notify_all();
                },
                &ctx),
            CT_OK);
  fake->SetPeerError(true, Session::kCloseHostLeft, "bye");
  {
    std::unique_lock<std::mutex> l(ctx.m);
    ASSERT_TRUE(ctx.cv.wait_for(l, std::chrono::seconds(60), [&] { return ctx.done; }));
  }
  // The session may go away only after the callback has returned, so its end is polled for: 12000
  // steps of 5 ms, about 60 seconds at least.
  for (int i = 0; i < 12000 && !weak.expired(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ctx.events.load(), 1);
  EXPECT_EQ(ctx.sendResult.load(), CT_CLOSED);
}

TEST(FlatApiTest, ClientCallsWithNullHandles) {
  // The trace id itself is a valid one, so the refusal can come only from the null handle.
  EXPECT_EQ(ct_client_set_trace_id(nullptr, "abcdefABCDEF0123"), CT_INVALID_ARG);
  ct_session* out = nullptr;
  uint8_t id[16] = {};
  EXPECT_EQ(ct_client_attach_head(nullptr, id, 0, &out), CT_INVALID_ARG);
  // Freeing a null client and setting a null log sink return nothing to check; the test passes if
  // they simply return.
  ct_client_free(nullptr);
  ct_log_set_sink(nullptr);
}

} // namespace
} // namespace Quorvane::Transport
