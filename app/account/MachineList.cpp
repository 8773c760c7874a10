/*
 * Fetches the user's machines over the plural route, tries the singular route after a 404 or a
 * server error, and otherwise falls back to a list saved earlier under the same user key. Fetch
 * sorts each answer: a 2xx goes to FromAnswer, which decodes and saves it, a 401 or 403 goes to
 * SignInLost, and other failures go to Fallback, which reads through Load and DecodeRecord. The
 * caller's `now` runs through the whole path, as the stamp on a save and as the clock that ages a
 * record.
 */
#include "app/account/MachineList.h"
#include "platform/core/JsonText.h"

#include <algorithm>
#include <cmath>

namespace Quorvane::Account {

namespace {
using nlohmann::json;

constexpr const char* kNetworkMessage = "Couldn't reach Quorvane to refresh your machines.";
constexpr const char* kInternalMessage = "Quorvane couldn't return your machine list.";
constexpr const char* kSignInMessage = "Your sign-in is no longer valid.";

bool Is2xx(int status) {
  return status >= 200 && status <= 299;
}

// Leaves ok false and the list empty without asking the cache, so a lost sign-in shows no stale
// machines. Callers pass only 401 or 403, so the second code stands for 403.
MachineListResult SignInLost(int status) {
  MachineListResult r;
  r.errorCode = status == 401 ? "token_expired" : "token_invalid";
  r.message = kSignInMessage;
  r.httpStatus = status;
  return r;
}
} // namespace

MachineListCache::MachineListCache(Platform::CredentialStore& store, Platform::SerialQueue* writes)
    : store_(store), writes_(writes) {}

std::optional<std::string> MachineListCache::EncodeRecord(const std::vector<Machine>& machines,
                                                          double storedAt) {
  json list = json::array();
  for (const auto& m : machines)
    list.push_back(m.Dictionary());
  json record = {{"version", 1}, {"storedAt", storedAt}, {"machines", std::move(list)}};
  return Platform::JsonText(record);
}

std::optional<CachedMachineList> MachineListCache::DecodeRecord(std::string_view blob, double now) {
  auto record = Platform::ParseJson(blob);
  if (record.is_discarded() || !record.is_object())
    return std::nullopt;
  // The version must be stored as an integer: 1.0 and "1" are both refused, as is a missing key.
  auto version = record.find("version");
  if (version == record.end() || !version->is_number_integer() || version->get<int64_t>() != 1 ||
      (version->is_number_unsigned() && version->get<uint64_t>() != 1))
    return std::nullopt;
  auto storedAt = record.find("storedAt");
  if (storedAt == record.end() || !storedAt->is_number())
    return std::nullopt;
  CachedMachineList cached;
  cached.storedAt = storedAt->get<double>();
  // A record stamped later than `now` gives a negative age and is refused, while one of exactly
  // 604800 seconds still passes. The finite check matters because NaN would slip through both
  // comparisons and reach the integer cast below.
  double age = now - cached.storedAt;
  if (!std::isfinite(age) || age < 0 || age > kMaxAgeSeconds)
    return std::nullopt;
  // Only an array of objects is a list we wrote; anything else in it means the record is not ours.
  auto machines = record.find("machines");
  // One element that is not an object spoils the whole list, while an object without an identifier
  // is merely skipped: [{"uuid":"a"},7] reads as none, but [{"uuid":"a"},{"name":"x"}] gives one
  // machine.
  bool allObjects = machines != record.end() && machines->is_array() &&
                    std::all_of(machines->begin(), machines->end(),
                                [](const json& element) { return element.is_object(); });
  if (allObjects)
    for (const auto& element : *machines)
      if (auto m = Machine::FromStoredDictionary(element)) {
        // Set after decoding, so the mark does not depend on what the record says.
        m->fromCache = true;
        cached.machines.push_back(std::move(*m));
      }
  // A record without a usable machine counts as no record, so Fallback then reports the failure
  // instead of an empty stale list.
  if (cached.machines.empty())
    return std::nullopt;
  // Truncates to whole seconds: an age of 10.9 becomes 10.
  cached.ageSeconds = static_cast<int64_t>(age);
  return cached;
}

void MachineListCache::Save(const std::vector<Machine>& machines, double storedAt,
                            const std::string& userKey) {
  auto blob = EncodeRecord(machines, storedAt);
  // Nothing is written when encoding yields no text, so an earlier record stays in place.
  if (!blob)
    return;
  if (!writes_)
    return void(store_.Write(kService, userKey, *blob));
  // The job owns copies of the key and the bytes and does not touch this cache object, but it
  // holds the store by reference, so the store must outlive the queued write.
  writes_->Post([&store = store_, userKey, blob = std::move(*blob)] {
    store.Write(kService, userKey, blob);
  });
}

std::optional<CachedMachineList> MachineListCache::Load(const std::string& userKey, double now) {
  auto blob = store_.Read(kService, userKey);
  if (!blob)
    return std::nullopt;
  return DecodeRecord(*blob, now);
}

void MachineListCache::Forget(const std::string& userKey) {
  store_.Delete(kService, userKey);
}

std::string MachineListCache::StaleNotice(int64_t age) {
  // Each unit starts at two of itself, so the plural wording fits every number: 120 gives 2
  // minutes, 7199 gives 119 minutes, 7200 gives 2 hours and 172800 gives 2 days.
  if (age < 120)
    return "Showing your last known machines — couldn't reach Quorvane just now.";
  if (age < 7200)
    return "Showing your machines as of " + std::to_string(age / 60) +
           " minutes ago — couldn't reach Quorvane.";
  if (age < 172800)
    return "Showing your machines as of " + std::to_string(age / 3600) +
           " hours ago — couldn't reach Quorvane.";
  return "Showing your machines as of " + std::to_string(age / 86400) +
         " days ago — couldn't reach Quorvane.";
}

MachineListClient::MachineListClient(const ApiClient& api, MachineListCache& cache,
                                     Platform::Required<LogSink> log)
    : api_(api), cache_(cache), log_(std::move(log)) {}

MachineListResult MachineListClient::Fallback(const std::string& code, const std::string& message,
                                              int64_t status, const std::string& userKey,
                                              double now) const {
  MachineListResult r;
  // A cached list makes the result ok and stale, yet the error fields below are filled either way.
  // A caller can therefore see ok together with an error code, and must not take the code alone as
  // a failure.
  if (auto cached = cache_.Load(userKey, now)) {
    r.ok = true;
    r.machines = std::move(cached->machines);
    r.stale = true;
    r.cacheAgeSeconds = cached->ageSeconds;
    r.staleNotice = MachineListCache::StaleNotice(cached->ageSeconds);
  }
  r.errorCode = code;
  r.message = message;
  r.httpStatus = status;
  return r;
}

MachineListResult MachineListClient::FromAnswer(const ApiClient::Result& answer,
                                                const std::string& userKey, double now) const {
  auto body = Platform::ParseJson(answer.data);
  if (body.is_discarded()) {
    // A captive portal's page or a broken proxy answer says nothing about the user's machines:
    // keep the last good list rather than replacing it with an empty one.
    return Fallback("internal", kInternalMessage, answer.status, userKey, now);
  }
  MachineListResult r;
  r.ok = true;
  r.machines = Machine::Machines(body);
  r.httpStatus = answer.status;
  // Stamped with the time the fetch began, so the time spent on the requests counts towards the
  // list's later age.
  cache_.Save(r.machines, now, userKey);
  return r;
}

MachineListResult MachineListClient::Fetch(const std::string& token, const std::string& userKey,
                                           const std::string& traceId, double now,
                                           CancelHandle cancel) const {
  ApiClient::Result plural =
      api_.Request("GET", ApiClient::Host::auth, kPluralPath, std::nullopt, token, traceId, cancel);
  if (!plural.answered)
    return Fallback("network", kNetworkMessage, 0, userKey, now);
  // Must come before the general client-error branch below, which would otherwise answer a refused
  // sign-in with the cached list.
  if (plural.status == 401 || plural.status == 403)
    return SignInLost(plural.status);
  if (Is2xx(plural.status))
    return FromAnswer(plural, userKey, now);
  // Only a 404 or a 5xx is worth the second route. Anything else left here, such as 400 or 429,
  // goes straight to the cache.
  if (plural.status != 404 && plural.status < 500)
    return Fallback("internal", kInternalMessage, plural.status, userKey, now);

  log_("[Machines] my-machines returned " + std::to_string(plural.status) +
       " — trying the singular route");
  ApiClient::Result single = api_.Request("GET", ApiClient::Host::auth, kSingularPath, std::nullopt,
                                          token, traceId, std::move(cancel));
  if (!single.answered)
    return Fallback("network", kNetworkMessage, 0, userKey, now);
  // On this route a 404 is an answer, not a failure: the result is ok with no machines, and the
  // cache is not consulted.
  if (single.status == 404) {
    log_("[Machines] no machine assigned to this user");
    MachineListResult r;
    r.ok = true;
    r.httpStatus = 404;
    return r;
  }
  if (single.status == 401 || single.status == 403)
    return SignInLost(single.status);
  if (Is2xx(single.status))
    return FromAnswer(single, userKey, now);
  return Fallback("internal", kInternalMessage, single.status, userKey, now);
}

} // namespace Quorvane::Account
