#pragma once
// The endpoint diagnostics report: client facts, the endpoint list in use, one row per endpoint
// check (HTTPS services, rendezvous health pages, relays by UDP echo, STUN servers) and the public
// address the client is seen from.
//
// Threads: Run and the probes block their caller; Run probes every entry at once on threads it
// owns and joins before it returns. Nothing is shared between probes but the HTTP client.

#include "platform/core/Clock.h"
#include "platform/core/Required.h"
#include "platform/http/HttpClient.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Support::EndpointDiagnostics {

struct Row {
  std::string id, label, value, status, group, reason;
  bool check = false;
  nlohmann::json Dictionary() const;
  bool operator==(const Row&) const = default;
};

struct HttpsEntry {
  std::string id, label, url;
  static std::optional<HttpsEntry> FromJson(const nlohmann::json& object);
};

struct UdpEntry {
  std::string id, label, host;
  uint16_t port = 0;
  static std::optional<UdpEntry> FromJson(const nlohmann::json& object, const char* portKey);
};

struct EndpointList {
  std::vector<HttpsEntry> https, rendezvous;
  std::vector<UdpEntry> relays, stun;
};

struct StunResult {
  Row row;
  std::optional<std::string> publicIp;
};

std::optional<EndpointList> ParseList(std::string_view bytes);

// ---- HTTPS ----
struct HttpOutcome {
  int status = 0;
  std::string body;
  int64_t ms = 0;
  std::optional<std::string> error;
};

// GET with "Accept: application/json", 4 s, no token; follows up to 5 redirects to https
// addresses itself and reports the final answer.
HttpOutcome Get(Platform::HttpClient& http, Platform::Clock& clock, const std::string& url);
Row CheckHttps(Platform::HttpClient& http, Platform::Clock& clock, const HttpsEntry& entry);
Row CheckRendezvous(Platform::HttpClient& http, Platform::Clock& clock, const HttpsEntry& entry);
// The row of a health page answer (exposed for the fuzzer).
Row RendezvousRow(const HttpsEntry& entry, const HttpOutcome& outcome);

// ---- UDP ----
struct UdpSchedule {
  std::chrono::milliseconds resend{1333};   // sends 1 and 2 wait this long
  std::chrono::milliseconds deadline{4000}; // from the first send
};

struct Exchange {
  enum Kind { reply, unresolved, failed, noReply } kind = noReply;
  std::string bytes; // reply
  int64_t ms = 0;    // reply: since the most recent send
  std::string message;
  bool refused = false; // noReply: the far host said nothing listens on the port (ICMP)
};

using Accept = std::function<bool(std::string_view)>;
using RandomFill = std::function<void(uint8_t*, size_t)>;

Exchange UdpExchange(const std::string& host, uint16_t port, std::string_view payload,
                     const Accept& accept, const UdpSchedule& schedule = {});

std::string RelayEchoRequest(uint64_t nonce);
bool AcceptRelayEcho(std::string_view datagram, uint64_t nonce);
std::string StunBindingRequest(const uint8_t transactionId[12]);
bool AcceptStunBinding(std::string_view datagram, const uint8_t transactionId[12], bool cookie);
struct MappedAddress {
  std::optional<std::string> address;
  uint16_t port = 0;
};
MappedAddress ParseStunReply(std::string_view datagram, const uint8_t transactionId[12]);

Row RelayRow(const UdpEntry& entry, const Exchange& exchange);
StunResult StunRow(const UdpEntry& entry, const Exchange& exchange,
                   const uint8_t transactionId[12]);
Row CheckRelay(const UdpEntry& entry, const RandomFill& random, const UdpSchedule& schedule = {});
StunResult CheckStun(const UdpEntry& entry, const RandomFill& random,
                     const UdpSchedule& schedule = {});
std::optional<int64_t> StunRoundTrip(const std::string& host, uint16_t port,
                                     const RandomFill& random, const UdpSchedule& schedule = {});
// The binding exchange of StunRoundTrip, whole.
Exchange StunExchange(const std::string& host, uint16_t port, const RandomFill& random,
                      const UdpSchedule& schedule = {});

void SystemRandom(uint8_t* out, size_t size); // BoringSSL's generator

// ---- the run and the report ----
struct Environment {
  // Values: latestListUrl, builtInList (each empty: that list is not read), schedule.
  Platform::Required<Platform::HttpClient*> http;
  Platform::Required<Platform::Clock*> clock;
  Platform::Required<RandomFill> random = SystemRandom;
  std::string latestListUrl;         // https://<download host>/diagnostics/endpoints.json
  std::filesystem::path builtInList; // the shipped copy of the list
  Platform::RequiredFn<void(std::string_view)> log;
  UdpSchedule schedule;
};

// The download host's list address fixed at build time.
std::string BuiltInLatestListUrl();

struct RunResult {
  std::vector<Row> rows;
  std::string source; // "downloaded" or "built-in"
};
RunResult Run(const Environment& env);

struct ClientFacts {
  std::string version;
  bool signedIn = false;
  std::string supportCode;
  std::string logFilePath;
};
// {"ok", "rows", "endpointsSource", "generatedAt"}.
nlohmann::json Report(const Environment& env, const ClientFacts& facts);

} // namespace Quorvane::Support::EndpointDiagnostics
