/*
 * Hangs the lab's update, log, health, endpoint-list and support-reply services on the HTTPS
 * server that the account service already runs. Start builds the parts in dependency order: the
 * relay echo, the signer, the update service that signs with it, the log server, and then the
 * endpoint list, which quotes ports and URLs the earlier parts supply. The control routes
 * registered last hold plain pointers or references to these parts, so the object and the portal
 * must outlive requests to them. AddToConfig later reads the same parts to tell a client where
 * everything is.
 */
#include "lab/up/LabWorldSupport.h"

#include <nlohmann/json.hpp>
#include <openssl/base64.h>

namespace Quorvane::Lab {

using nlohmann::json;

std::string RendezvousHealthUrl(const std::string& rendezvousUrl) {
  const size_t scheme = rendezvousUrl.find("://");
  if (scheme == std::string::npos)
    return {};
  const size_t start = scheme + 3;
  const size_t end = rendezvousUrl.find('/', start);
  std::string authority = rendezvousUrl.substr(start, end == std::string::npos ? end : end - start);
  return authority.empty() ? std::string() : "https://" + authority + LabWorldSupport::kHealthPath;
}

namespace {
std::optional<std::string> DecodeBase64(const std::string& text) {
  size_t length = 0;
  // This gives only an upper bound from the text's length, and fails when that length is not a
  // multiple of 4. "TQ==" reserves 3 bytes but decodes to 1, hence the resize after decoding.
  if (!EVP_DecodedLength(&length, text.size()))
    return std::nullopt;
  std::string out(length, '\0');
  if (!EVP_DecodeBase64(reinterpret_cast<uint8_t*>(out.data()), &length, out.size(),
                        reinterpret_cast<const uint8_t*>(text.data()), text.size()))
    return std::nullopt;
  out.resize(length);
  return out;
}

// POST {"config"?, "ingest"?}: the log services' answers from now on.
HttpsReply ScriptLogs(LogIngestServer& logs, const HttpsRequest& r) {
  // With exceptions off, bad JSON comes back as a discarded value that is not an object, so the
  // checks below refuse it with a 400.
  json body = json::parse(r.body, nullptr, false);
  const bool configOk =
      body.is_object() && (!body.contains("config") || body["config"].is_object());
  const bool ingestOk = body.is_object() && (!body.contains("ingest") || body["ingest"].is_array());
  if (r.method != "POST" || !configOk || !ingestOk)
    return HttpsReply::Json(400, R"({"error":"POST {\"config\"?: {...}, \"ingest\"?: [...]}"})");
  // All answers are gathered before either setter runs, so one bad entry refuses the request and
  // leaves the configuration answer unchanged too.
  std::vector<ScriptedReply> replies;
  for (const auto& answer : body.value("ingest", json::array())) {
    if (!answer.is_object() || !answer.contains("status") || !answer["status"].is_number_integer())
      return HttpsReply::Json(400, R"({"error":"each ingest answer needs a status"})");
    std::optional<std::string> retryAfter;
    if (answer.contains("retryAfter") && answer["retryAfter"].is_string())
      retryAfter = answer["retryAfter"].get<std::string>();
    replies.push_back(ScriptedReply::Status(answer["status"].get<int>(), retryAfter));
  }
  if (body.contains("config"))
    logs.SetDefaultConfig(ScriptedReply::Json(body["config"].dump()));
  // An empty "ingest" list is still handed over, while a missing key leaves the ingest's script
  // alone.
  if (body.contains("ingest"))
    logs.ScriptIngest(std::move(replies));
  return HttpsReply::Status(204);
}

HttpsReply Publish(UpdateLab& updates, const HttpsRequest& r) {
  json body = json::parse(r.body, nullptr, false);
  if (r.method != "POST" || !body.is_object() || !body.contains("version") ||
      !body["version"].is_string() || !body.contains("archive") || !body["archive"].is_string())
    return HttpsReply::Json(400, R"({"error":"POST {\"version\", \"archive\", \"tamper\"?}"})");
  std::optional<std::string> archive = DecodeBase64(body["archive"].get<std::string>());
  // Empty text decodes successfully to an empty archive, so it needs its own check.
  if (!archive || archive->empty())
    return HttpsReply::Json(400, R"({"error":"the archive is not base64"})");
  updates.Publish(body["version"].get<std::string>(), *archive);
  // Called on each publish, with false when "tamper" is missing, so the setting is given afresh
  // for every release.
  updates.TamperDownload(body.value("tamper", false));
  return HttpsReply::Status(204);
}
} // namespace

std::unique_ptr<LabWorldSupport>
LabWorldSupport::Start(LabAccounts& accounts, LabSupportPortal& portal,
                       const std::string& rendezvousUrl, const std::string& stunEndpoint,
                       const std::filesystem::path& dir, std::string* error) {
  std::unique_ptr<LabWorldSupport> support(new LabWorldSupport());
  // Splits at the last colon, so a host that itself contains colons stays whole: [::1]:3478 gives
  // [::1] and 3478. Both failure returns come before anything is mounted on the account server.
  const size_t colon = stunEndpoint.rfind(':');
  if (colon == std::string::npos) {
    if (error)
      *error = "the STUN address " + stunEndpoint + " is not host:port";
    return nullptr;
  }
  if (!support->relayEcho_.Start(error))
    return nullptr;
  // The build's lab release key when it made one, so that a published release verifies.
  auto buildKey = ReleaseSigner::BuildKey(1);
  support->signer_ =
      std::make_unique<ReleaseSigner>(buildKey ? *buildKey : ReleaseSigner::Generate());
  // The lambda copies this pointer, not a reference to a local, so its copies still work after
  // Start returns, provided the accounts object lives on.
  LabAccounts* service = &accounts;
  auto userBearer = [service](const std::string& header) {
    // Searching backwards from position 0 is a prefix test; the 7 characters of "Bearer " are then
    // cut off and the rest is checked as the token.
    return header.rfind("Bearer ", 0) == 0 && service->AcceptsAccessToken(header.substr(7));
  };
  support->updates_ =
      std::make_unique<UpdateLab>(accounts.Https(), *support->signer_, "client-linux", userBearer);
  support->origin_ = accounts.Origin();
  // The program ships its log here and asks the update service for its log configuration, with
  // the signed-in user's bearer as the real services take it.
  LogIngestServer::Mount logs;
  logs.configPath = std::string("/updates") + LogIngestServer::kConfigPath;
  logs.accepts = userBearer;
  support->logRecord_ = dir / "ingest.jsonl";
  logs.recordFile = support->logRecord_;
  support->logs_ = std::make_unique<LogIngestServer>(accounts.Https(), std::move(logs));
  const std::string stunHost = stunEndpoint.substr(0, colon);
  const int stunPort = std::atoi(stunEndpoint.c_str() + colon + 1);
  // The extra brace level makes each group an array of objects; without it, the key-value pairs
  // would form a single object.
  json list = {
      {"version", 1},
      {"https",
       {{{"id", "auth"}, {"label", "Sign-in service"}, {"url", support->origin_ + kHealthPath}},
        {{"id", "updates"},
         {"label", "Update service"},
         {"url", support->updates_->ServiceBase() + kHealthPath}}}},
      {"rendezvous",
       {{{"id", "main"}, {"label", "Rendezvous"}, {"url", RendezvousHealthUrl(rendezvousUrl)}}}},
      {"relays",
       {{{"id", "relay-1"},
         {"label", "Relay 1"},
         {"host", "127.0.0.1"},
         {"udpPort", support->relayEcho_.Port()}}}},
      {"stun",
       {{{"id", "stun-1"}, {"label", "STUN server"}, {"host", stunHost}, {"port", stunPort}}}}};
  // The list is serialized once, so every request gets the addresses as they stood at start.
  accounts.Https().Route(kEndpointListPath, [text = list.dump()](const HttpsRequest&) {
    return HttpsReply::Json(200, text);
  });
  auto healthy = [](const HttpsRequest&) { return HttpsReply::Json(200, R"({"status":"ok"})"); };
  accounts.Https().Route(kHealthPath, healthy);
  accounts.Https().Route(kSupportReplyPath, [&portal](const HttpsRequest& r) {
    json body = json::parse(r.body, nullptr, false);
    if (r.method != "POST" || !body.is_object() || !body.contains("body") ||
        !body["body"].is_string())
      return HttpsReply::Json(400, R"({"error":"POST {\"body\", \"reference\"?}"})");
    const std::string reference = body.value("reference", std::string());
    return portal.AddSupportReply(reference, body["body"].get<std::string>())
               ? HttpsReply::Status(204)
               : HttpsReply::Json(404, R"({"error":"no such report"})");
  });
  accounts.Https().Route(std::string("/updates") + kHealthPath, healthy);
  accounts.Https().Route(kLogScriptPath, [logs = support->logs_.get()](const HttpsRequest& r) {
    return ScriptLogs(*logs, r);
  });
  accounts.Https().Route(
      kUpdatePublishPath,
      [updates = support->updates_.get()](const HttpsRequest& r) { return Publish(*updates, r); });
  return support;
}

LabWorldSupport::~LabWorldSupport() {
  // Runs before any member is destroyed; the members then go in reverse order of declaration, the
  // update service before its signer.
  relayEcho_.Stop();
}

std::string LabWorldSupport::AddToConfig(const std::string& configJson) const {
  json config = json::parse(configJson, nullptr, false);
  // Text that is not a JSON object is replaced by an empty one, so the result then holds only the
  // three keys set below. Otherwise other keys are kept and these three overwritten.
  if (config.is_discarded() || !config.is_object())
    config = json::object();
  config["diagnosticsList"] = origin_ + kEndpointListPath;
  config["updates"] = {{"base", updates_->ServiceBase()}, {"witnesses", updates_->WitnessBases()}};
  config["logs"] = {{"ingest", logs_->IngestUrl()},
                    {"config", logs_->ConfigUrl()},
                    {"record", logRecord_.string()}};
  return config.dump(2) + "\n";
}

} // namespace Quorvane::Lab
