/*
 * Asks the update service whether a newer release exists, reports results back to it, and confirms
 * an offer against three witness stores. The body of a 200 answer goes through ParseCheckAnswer,
 * which checks its shape and version and condenses its file list into one digest.
 * ConfirmWithWitnesses takes that version and digest and accepts when the stores, the release
 * signature and the signed block all lead to the same digest. Parsing and hashing sit in free
 * functions without network access; UpdateService wraps them with the requests. Refusals come back
 * as an outcome kind, a reason text or an empty optional.
 */
#include "app/support/UpdateCheck.h"
#include "platform/core/BoundedFile.h"
#include "platform/core/JsonText.h"

#include "wire/Utf8.h"

#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace Quorvane::Support {

namespace {
using nlohmann::json;
using Platform::HttpRequest;
using Platform::HttpResponse;

// Text made up of whitespace alone comes back empty. "\r" is in the set, so a digest file with
// CRLF line ends trims to the bare digest.
std::string Trimmed(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos)
    return {};
  size_t e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Maps ASCII letters by hand, so the result does not depend on the locale and bytes above 0x7F
// pass through unchanged.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z')
      c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// An empty array passes, because all_of holds for no elements. ReleaseDigest refuses the empty
// list itself.
bool IsArrayOfObjects(const json& v) {
  return v.is_array() &&
         std::all_of(v.begin(), v.end(), [](const json& e) { return e.is_object(); });
}

// Blank lines vanish, so "a\n\nb" gives "a" and "b". A "\r" stays part of its line, and a line
// holding just "\r" is kept.
std::vector<std::string> NonEmptyLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  // When the text ends in "\n", start equals size() for one more round that adds nothing. Setting
  // start to end + 1 then moves it past the size and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    if (end > start)
      lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}
} // namespace

// The component keeps its "client-linux" default and cancellation stays null, so a caller that
// wants to abort requests has to set one on the result.
UpdateServiceConfig BuiltInUpdateConfig(const std::string& currentVersion) {
  UpdateServiceConfig config;
  config.serviceBase = QV_BUILTIN_UPDATE_BASE;
  config.witnessBases = {QV_BUILTIN_WITNESS_1, QV_BUILTIN_WITNESS_2, QV_BUILTIN_WITNESS_3};
  config.releaseKeys = CompiledReleaseKeys();
  config.currentVersion = currentVersion;
  return config;
}

std::string OsBuild(const std::string& osReleasePath) {
  return OsBuildFromText(
      Platform::ReadBoundedFile(osReleasePath, {Platform::kSystemFileBound, true}).text);
}

// A later line with the same key replaces the earlier value. Without PRETTY_NAME, NAME="Debian"
// and VERSION="12" give "Debian 12"; text with none of the three keys gives "Linux".
std::string OsBuildFromText(const std::string& text) {
  std::string pretty, name, version;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    size_t eq = line.find('=');
    if (eq == std::string::npos)
      continue;
    std::string value = line.substr(eq + 1);
    // The length test comes first because a lone quote is both front and back of its value, and
    // size() - 2 would wrap around. Backslash escapes inside the quotes stay as written.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
      value = value.substr(1, value.size() - 2);
    std::string key = line.substr(0, eq);
    if (key == "PRETTY_NAME")
      pretty = value;
    else if (key == "NAME")
      name = value;
    else if (key == "VERSION")
      version = value;
  }
  if (!pretty.empty())
    return pretty;
  if (name.empty())
    name = "Linux";
  return version.empty() ? name : name + " " + version;
}

// The 32 digest bytes become 64 lower-case hex digits, high half first: 0x4f is written "4f".
// ConfirmWithWitnesses lowers the other digests to match this form.
std::string HexSha256(std::string_view bytes) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), digest);
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : digest) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// Checks the shape and not the calendar: 4 + 2 + 2 + 4 digits and three dashes make 15 characters,
// and "0000-00-00-0000" passes.
bool IsReleaseVersion(std::string_view v) {
  if (v.size() != 15)
    return false;
  for (size_t i = 0; i < v.size(); ++i) {
    bool dash = i == 4 || i == 7 || i == 10;
    if (dash ? v[i] != '-' : (v[i] < '0' || v[i] > '9'))
      return false;
  }
  return true;
}

// The set sorts the entries and drops duplicates, so neither the order nor a repeated entry in the
// manifest changes the digest. The hashed text is "version|component" and then
// "\nname:sha256:bytes" for each entry, with no newline at the end. The sha256 text goes in as
// received, so "AB" and "ab" give different digests.
std::optional<std::string> ReleaseDigest(const std::string& version, const std::string& component,
                                         const json& files) {
  if (!IsArrayOfObjects(files))
    return std::nullopt;
  std::set<std::string> entries;
  for (const json& file : files) {
    auto name = file.find("name");
    auto sha = file.find("sha256");
    if (name == file.end() || sha == file.end() || !name->is_string() || !sha->is_string())
      return std::nullopt;
    // A missing or non-integer size counts as 0. An unsigned value above INT64_MAX is clamped
    // first, since the cast would otherwise turn it negative in the hashed text.
    auto size = file.find("size");
    long long bytes = 0;
    if (size != file.end() && size->is_number_integer())
      bytes = size->is_number_unsigned()
                  ? static_cast<long long>(std::min<uint64_t>(size->get<uint64_t>(), INT64_MAX))
                  : size->get<long long>();
    entries.insert(name->get<std::string>() + ":" + sha->get<std::string>() + ":" +
                   std::to_string(bytes));
  }
  if (entries.empty())
    return std::nullopt;
  std::string text = version + "|" + component;
  for (const std::string& entry : entries)
    text += "\n" + entry;
  return HexSha256(text);
}

// Expects the format line, then the version line, then "component digest" lines; the first line
// for the component decides. Blank lines may stand between them, but a "\r" after the format line
// or the version makes the comparison fail.
std::optional<std::string> ReleaseBlockDigest(const std::string& component,
                                              const std::string& version,
                                              const std::string& block) {
  std::vector<std::string> lines = NonEmptyLines(block);
  if (lines.size() < 2 || lines[0] != "quorvane-release-v1" || lines[1] != version)
    return std::nullopt;
  for (size_t i = 2; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    size_t space = line.find(' ');
    if (space == std::string::npos)
      continue;
    std::string first = line.substr(0, space);
    // Further spaces after the first one stay in the second part, and Trimmed removes them below.
    // A line that begins with a space has an empty first part and is skipped.
    std::string second = line.substr(space + 1);
    if (first.empty() || second.empty() || first != component)
      continue;
    std::string digest = Lower(Trimmed(second));
    // A digest of the wrong length ends the search, so a later line for the same component cannot
    // stand in for it.
    if (digest.size() != 64)
      return std::nullopt;
    return digest;
  }
  return std::nullopt;
}

// The checks run from shape to version to file list, and the outcome stays failed until one of
// them settles it otherwise.
UpdateCheckOutcome ParseCheckAnswer(const std::string& body, const UpdateServiceConfig& config,
                                    const Base::LogSink& log) {
  UpdateCheckOutcome out;
  out.kind = UpdateCheckOutcome::failed;
  json answer = Platform::ParseJson(body);
  if (answer.is_discarded()) {
    out.reason = "the answer is not JSON";
    return out;
  }
  // Set ahead of the shape checks, so each plain return below carries this text.
  out.reason = "malformed manifest";
  if (!answer.is_object())
    return out;
  auto version = answer.find("version");
  auto token = answer.find("feed_token");
  auto files = answer.find("files");
  if (version == answer.end() || !version->is_string() || token == answer.end() ||
      !token->is_string() || files == answer.end() || !IsArrayOfObjects(*files))
    return out;
  std::string v = version->get<std::string>();
  // Compared before the format check, so a build whose own version is not in the dated form still
  // gets "none" when the service names that same version. The file list may be empty here.
  if (v == config.currentVersion) {
    out.kind = UpdateCheckOutcome::none;
    out.reason.clear();
    return out;
  }
  // The version becomes part of witness addresses and an install folder's name.
  if (!IsReleaseVersion(v))
    return out;
  // Same-length versions order by their text; an older signed release is never reinstalled.
  if (IsReleaseVersion(config.currentVersion) && v < config.currentVersion) {
    if (log)
      log("[Update] " + v + " is not newer than this build (" + config.currentVersion +
          ") — no update");
    out.kind = UpdateCheckOutcome::none;
    out.reason.clear();
    return out;
  }
  // Reached for a version later than the running one, or for any well-formed version when the
  // running build's own is not in the dated form.
  std::optional<std::string> digest = ReleaseDigest(v, config.component, *files);
  if (!digest) {
    out.reason = "manifest has no usable file list";
    return out;
  }
  out.kind = UpdateCheckOutcome::available;
  out.reason.clear();
  out.version = v;
  out.feedToken = token->get<std::string>();
  out.digest = *digest;
  return out;
}

// The client is held by reference and must outlive the service; the config and the log sink are
// owned here.
UpdateService::UpdateService(Platform::HttpClient& http, UpdateServiceConfig config, Log log)
    : http_(http), config_(std::move(config)), log_(std::move(log)) {}

bool UpdateService::EndpointUsable() const {
  // A bearer token only ever travels over TLS.
  const std::string& base = config_.serviceBase;
  return base.rfind("https://", 0) == 0 && base.size() > 8 &&
         base.find_first_of(" \t\r\n") == std::string::npos;
}

// A missing token is reported before a bad endpoint, and neither case sends anything. Of the
// statuses, 204 means no update and 200 has its body parsed; any other, including the rest of the
// 2xx range, fails as "HTTP n".
UpdateCheckOutcome UpdateService::RequestCheck(const CheckRequest& request) {
  UpdateCheckOutcome out;
  if (request.accessToken.empty()) {
    out.kind = UpdateCheckOutcome::notSignedIn;
    return out;
  }
  out.kind = UpdateCheckOutcome::failed;
  if (!EndpointUsable()) {
    out.reason = "bad update endpoint";
    return out;
  }
  json body = {{"ring", request.channel},
               {"component", config_.component},
               {"current_version", config_.currentVersion},
               {"driver_fingerprint", ""},
               {"os_build", request.osBuild},
               {"install_id", request.installId}};
  HttpRequest http;
  http.method = "POST";
  http.url = config_.serviceBase + "/api/v1/check";
  http.headers = {{"Content-Type", "application/json"},
                  {"Authorization", Platform::BearerAuthorization(request.accessToken.View())}};
  http.body = Platform::JsonText(body);
  http.cancellation = config_.cancellation;
  http.totalTimeoutSeconds = 20;
  http.idleTimeoutSeconds = 20;
  HttpResponse response = http_.Send(http);
  // The request holds the access token in its Authorization header, so the wipe comes before the
  // answer is judged and no return below can skip it.
  Platform::WipeRequestSecrets(http);
  if (!response.answered) {
    out.reason = response.timedOut ? "Timed out" : response.error;
    return out;
  }
  if (response.status == 204) {
    out.kind = UpdateCheckOutcome::none;
    return out;
  }
  if (response.status == 200)
    return ParseCheckAnswer(response.body, config_, log_);
  out.reason = "HTTP " + std::to_string(response.status);
  return out;
}

// The answer is dropped, so the caller does not learn whether the report arrived.
void UpdateService::SendReport(std::string_view accessToken, const std::string& from,
                               const std::string& to, const std::string& result,
                               const std::string& detail) {
  if (accessToken.empty() || !EndpointUsable())
    return;
  HttpRequest http;
  http.method = "POST";
  http.url = config_.serviceBase + "/api/v1/report";
  http.headers = {{"Content-Type", "application/json"},
                  {"Authorization", Platform::BearerAuthorization(accessToken)}};
  http.body = Platform::JsonText(
      json{{"from_version", from}, {"to_version", to}, {"result", result}, {"detail", detail}});
  http.cancellation = config_.cancellation;
  http.totalTimeoutSeconds = 15;
  http.idleTimeoutSeconds = 15;
  (void)http_.Send(http);
  Platform::WipeRequestSecrets(http);
}

// Carries no access token. The method stays at the request's default, and "no-cache" asks caches
// on the way to check with the store before answering.
std::optional<std::string> UpdateService::FetchWitnessFile(const std::string& url) {
  if (url.rfind("https://", 0) != 0)
    return std::nullopt;
  HttpRequest http;
  http.url = url;
  http.headers = {{"Cache-Control", "no-cache"}};
  http.cancellation = config_.cancellation;
  http.totalTimeoutSeconds = 20;
  http.idleTimeoutSeconds = 20;
  HttpResponse response = http_.Send(http);
  if (!response.answered || response.status != 200)
    return std::nullopt;
  return std::move(response.body);
}

// Makes up to nine fetches one after another, each with a 20 second limit, so a slow set of stores
// can hold the caller for about 180 seconds.
WitnessVerdict UpdateService::ConfirmWithWitnesses(const std::string& version,
                                                   const std::string& channel,
                                                   const std::string& digest) {
  WitnessVerdict verdict;
  const std::string& component = config_.component;
  // Runs before any address is built. The arrays and the loop below rely on there being exactly
  // three bases.
  if (!IsReleaseVersion(version) || config_.witnessBases.size() != 3) {
    verdict.reason = "malformed manifest";
    return verdict;
  }
  std::array<std::string, 3> blocks, signatures, digests;
  for (size_t n = 0; n < 3; ++n) {
    std::string p = config_.witnessBases[n] + "/" + channel + "/" + version;
    std::optional<std::string> block, sig, sum;
    // Each fetch depends on the one before, and the first incomplete witness ends the whole
    // confirmation. If witness 2 lacks its signature, five requests go out and witness 3 is not
    // contacted.
    if ((block = FetchWitnessFile(p + ".release.block")))
      if ((sig = FetchWitnessFile(p + ".release.sig")))
        sum = FetchWitnessFile(p + "." + component + ".sha256");
    if (!block || !sig || !sum) {
      verdict.reason =
          "witness " + std::to_string(n + 1) + " did not serve a complete signed release";
      return verdict;
    }
    // Blocks are compared, verified and parsed in this repaired form, while the signature is kept
    // as received. Digests also lose case and outer whitespace, so a trailing newline in one store
    // is no disagreement.
    blocks[n] = Stream::Utf8Repaired(Stream::AsBytes(*block));
    signatures[n] = *sig;
    digests[n] = Lower(Trimmed(Stream::Utf8Repaired(Stream::AsBytes(*sum))));
  }
  std::string offered = Lower(digest);
  // Comparing neighbours is enough, since equality carries over to the third store. Once this
  // passes, index 0 stands for all three in the branches below.
  if (blocks[0] != blocks[1] || blocks[1] != blocks[2] || signatures[0] != signatures[1] ||
      signatures[1] != signatures[2]) {
    verdict.reason = "the witnesses serve different signed releases for " + version;
  } else if (digests[0] != digests[1] || digests[1] != digests[2]) {
    verdict.reason = "the witnesses disagree on " + component + " for " + version;
  } else if (digests[0] != offered) {
    verdict.reason = "the manifest we were served does not match the witnesses for " + version;
  } else if (!VerifyReleaseSignature(signatures[0], blocks[0], config_.releaseKeys)) {
    verdict.reason = version + " is not signed by a Quorvane release key";
  } else if (std::optional<std::string> signedDigest =
                 ReleaseBlockDigest(component, version, blocks[0]);
             !signedDigest) {
    // Also the result when the signed block names another version or has a digest of the wrong
    // length, as ReleaseBlockDigest returns none for those too.
    verdict.reason = "the signed release does not cover " + component;
  } else if (*signedDigest != offered) {
    verdict.reason = "the signed digest for " + component + " does not match what was offered";
  } else {
    // Here the witnessed, the offered and the signed digest are equal, in lower case and 64
    // characters long.
    verdict.accepted = true;
    verdict.digest = digests[0];
  }
  return verdict;
}

} // namespace Quorvane::Support
