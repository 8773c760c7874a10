// Exercises the transport library through its flat C interface: what the app sees at start-up.
#include <cstdio>
#include <cstring>

#include "transport/api/quorvane_transport.h"

namespace {

// Decides the closing message and the exit status in main.
int g_failures = 0;

// A failed check is counted and the run goes on, so one run shows every failed check it reaches.
void Check(bool ok, const char* what) {
  std::printf("%s %s\n", ok ? "ok  " : "FAIL", what);
  if (!ok)
    ++g_failures;
}

void Sink(const char* tag, const char* message) {
  std::printf("     [%s] %s\n", tag, message);
}

} // namespace

int main() {
  // Set before the client is created, so that messages logged during creation are printed too.
  ct_log_set_sink(&Sink);
  const char* urls[] = {"wss://127.0.0.1:8443/"};
  ct_client_config config{};
  config.rendezvous_urls = urls;
  config.rendezvous_url_count = 1;
  config.stun_endpoint = "127.0.0.1:3478";
  ct_client* client = nullptr;
  Check(ct_client_create(&config, &client) == CT_OK && client, "client created");
  // The calls below need a client, so this is the one failure that ends the run early.
  if (!client)
    return 1;
  std::printf("     trace id %s\n", ct_client_trace_id(client));
  Check(std::strlen(ct_client_trace_id(client)) == 26, "trace id is a fresh 26-character id");
  // Sixteen letters and digits are accepted although the generated id has 26 characters; the next
  // check expects "bad-id" to be refused.
  Check(ct_client_set_trace_id(client, "SelfCheck0123456") == CT_OK, "trace id accepted");
  Check(ct_client_set_trace_id(client, "bad-id") == CT_INVALID_ARG, "bad trace id refused");
  const char* stun = ct_client_stun_endpoint(client);
  Check(stun && std::strcmp(stun, "127.0.0.1:3478") == 0, "stun endpoint kept");
  Check(ct_client_prewarm(client) == CT_OK, "prewarm socket opened");
  ct_session* session = nullptr;
  // The refusal is expected to come from the arguments alone, so no session is released
  // afterwards.
  Check(ct_client_connect(client, "token", "not-a-uuid", &session) == CT_INVALID_ARG,
        "connect refuses a malformed machine id");
  // The detail text is refreshed by ct_client_last_error, so read the name first.
  const char* name = ct_client_last_error(client);
  std::printf("     last error %s: %s\n", name, ct_client_last_error_detail(client));
  ct_client_free(client);
  std::printf("%s\n", g_failures == 0 ? "self-check passed" : "self-check FAILED");
  return g_failures == 0 ? 0 : 1;
}
