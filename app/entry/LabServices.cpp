/*
 * Parses and checks the lab config, turning JSON text into a LabServices record or a one-line
 * reason for refusing it. Service addresses go through one matcher that takes the https prefix, a
 * loopback host and a port off the front; its callers then judge the rest, which must be empty for
 * an origin and a plain path for a URL. The section readers return an empty string for success and
 * fill the record as they go. ReadLabServices adds what needs the disk: the bounded read before
 * parsing and the check of the CA file after it.
 */
#include "app/entry/LabServices.h"
#include "platform/core/BoundedFile.h"
#include "platform/core/JsonText.h"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <string_view>

namespace Quorvane::Entry {

namespace {

// A missing key and a value of another type both give an empty string, which the checks that
// follow refuse.
std::string Field(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The lab runs on loopback only: a config cannot point the program's requests, and the session
// they carry, at another host. Matched by hand, in one pass: a regular expression engine recurses
// per character and a long enough address overflowed the stack.
// The rest of `text` after "https://", a loopback host and an optional port of 1 to 5 digits;
// none when `text` does not start so.
std::optional<std::string_view> AfterLoopbackOrigin(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  if (text.substr(0, kScheme.size()) != kScheme)
    return std::nullopt;
  text.remove_prefix(kScheme.size());
  bool hostFound = false;
  // Matches just the front of the text, so "localhost.test" passes here with ".test" left over;
  // the callers refuse that rest.
  for (std::string_view host : {"127.0.0.1", "localhost", "[::1]"})
    if (text.substr(0, host.size()) == host) {
      text.remove_prefix(host.size());
      hostFound = true;
      break;
    }
  if (!hostFound)
    return std::nullopt;
  if (!text.empty() && text.front() == ':') {
    // Counts the colon too: ":8443" ends at 5, while a lone ":" stays at 1 and six digits reach 7,
    // both refused.
    size_t digits = 1;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9')
      ++digits;
    if (digits == 1 || digits > 6)
      return std::nullopt;
    text.remove_prefix(digits);
  }
  return text;
}

bool LoopbackHttpsOrigin(const std::string& origin) {
  auto rest = AfterLoopbackOrigin(origin);
  return rest && rest->empty();
}

// An origin as above with a path after it (no query, no fragment, no user part).
bool LoopbackHttpsUrl(const std::string& url) {
  // A bare origin leaves an empty rest and is refused; at least "/" must follow the host or port.
  auto rest = AfterLoopbackOrigin(url);
  if (!rest || rest->empty() || rest->front() != '/')
    return false;
  // An allow list by character, so "?", "#", "@" and also "%" lead to a refusal.
  for (char c : *rest)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
          c == '_' || c == '~' || c == '/' || c == '-'))
      return false;
  return true;
}

// The log ingest: optional; the remote log sends the user's token there.
std::string ReadLogAddresses(const nlohmann::json& j, LabServices& lab) {
  // An absent key is fine, but once it is there, even as null, it must hold an object with a
  // usable address.
  if (!j.contains("logs"))
    return {};
  const auto& logs = j["logs"];
  if (!logs.is_object())
    return "the lab config's logs is not an object";
  lab.logIngest = Field(logs, "ingest");
  if (!LoopbackHttpsUrl(lab.logIngest))
    return "the lab config's log ingest is not HTTPS on a loopback address";
  return {};
}

// The diagnostics' list, the update service and the log ingest: optional, each named whole or
// refused.
std::string ReadSupportAddresses(const nlohmann::json& j, LabServices& lab) {
  if (auto why = ReadLogAddresses(j, lab); !why.empty())
    return why;
  if (j.contains("diagnosticsList")) {
    // A value that is not a string turns into an empty address and so is refused, not skipped.
    lab.diagnosticsList = Field(j, "diagnosticsList");
    if (!LoopbackHttpsUrl(lab.diagnosticsList))
      return "the lab config's diagnosticsList is not HTTPS on a loopback address";
  }
  if (!j.contains("updates"))
    return {};
  const auto& updates = j["updates"];
  if (!updates.is_object())
    return "the lab config's updates is not an object";
  lab.updateBase = Field(updates, "base");
  if (!LoopbackHttpsUrl(lab.updateBase))
    return "the lab config's update service is not HTTPS on a loopback address";
  // Exactly three entries are required, and each is checked before it is appended.
  auto witnesses = updates.find("witnesses");
  if (witnesses == updates.end() || !witnesses->is_array() || witnesses->size() != 3)
    return "the lab config's update service names no three witness stores";
  for (const auto& w : *witnesses) {
    if (!w.is_string() || !LoopbackHttpsUrl(w.get<std::string>()))
      return "the lab config's witness store is not HTTPS on a loopback address";
    lab.witnessBases.push_back(w.get<std::string>());
  }
  return {};
}

} // namespace

std::optional<LabServices> ParseLabServices(const std::string& text, std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<LabServices> {
    if (error)
      *error = why;
    return std::nullopt;
  };
  auto j = Platform::ParseJson(text);
  if (j.is_discarded() || !j.is_object())
    return fail("the lab config is not a JSON object");
  LabServices lab;
  lab.origin = Field(j, "authOrigin");
  lab.caFile = Field(j, "caFile");
  // Tested apart from the address check to give a missing origin its own message.
  if (lab.origin.empty())
    return fail("the lab config names no authOrigin");
  if (!LoopbackHttpsOrigin(lab.origin))
    return fail("the lab config's authOrigin is not HTTPS on a loopback address");
  // contains comes first because operator[] on a non-const object would insert a null under a
  // missing key.
  if (auto* idp = j.contains("identityProvider") ? &j["identityProvider"] : nullptr) {
    if (!idp->is_object())
      return fail("the lab config's identityProvider is not an object");
    lab.identityOrigin = Field(*idp, "origin");
    lab.identityClientId = Field(*idp, "clientId");
    if (!LoopbackHttpsOrigin(lab.identityOrigin))
      return fail("the lab config's identity provider is not HTTPS on a loopback address");
    if (lab.identityClientId.empty())
      return fail("the lab config's identity provider names no clientId");
  }
  if (auto why = ReadSupportAddresses(j, lab); !why.empty())
    return fail(why);
  if (auto* helper = j.contains("kioskHelper") ? &j["kioskHelper"] : nullptr) {
    if (!helper->is_object())
      return fail("the lab config's kioskHelper is not an object");
    lab.kioskHelperSocket = Field(*helper, "socket");
    lab.kioskHelperUnit = Field(*helper, "unit");
    // An empty path is not absolute, so a missing socket or unit is caught here as well.
    if (!std::filesystem::path(lab.kioskHelperSocket).is_absolute() ||
        !std::filesystem::path(lab.kioskHelperUnit).is_absolute())
      return fail("the lab config's kiosk helper is not named by two absolute paths");
  }
  if (lab.caFile.empty() || !std::filesystem::path(lab.caFile).is_absolute())
    return fail("the lab config's caFile is not an absolute path");
  return lab;
}

std::optional<LabServices> ReadLabServices(const std::string& path, std::string* error) {
  auto read = Platform::ReadBoundedFile(path, {Platform::kConfigFileBound, true});
  if (!read.Ok()) {
    if (error)
      *error = "cannot read the lab config " + read.error;
    return std::nullopt;
  }
  auto lab = ParseLabServices(read.text, error);
  // The raw text is kept only for a config that parsed; it is moved after parsing, when the read
  // buffer is no longer needed.
  if (lab)
    lab->text = std::move(read.text);
  std::error_code ec;
  // The error_code overload reports a file system failure as false instead of throwing. This check
  // needs the disk, while ParseLabServices looks just at the form of the path and so can run on
  // text alone.
  if (lab && !std::filesystem::is_regular_file(lab->caFile, ec)) {
    if (error)
      *error = "the lab config's CA file " + lab->caFile + " does not exist";
    return std::nullopt;
  }
  return lab;
}

} // namespace Quorvane::Entry
