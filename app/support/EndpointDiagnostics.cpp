/*
 * Checks whether a list of network endpoints can be reached and turns the outcomes into rows for a
 * report. Report puts facts about the client first and then calls Run, which downloads the list
 * through Get, or reads a built-in copy when that fails, and has ParseList drop malformed entries.
 * The entries are probed on worker threads in four branches, one per kind, and their rows come
 * back in list order whatever order the probes finish in. The branches share the HTTP client, the
 * clock and the other services of the environment, which therefore have to bear use from several
 * threads at once. Run blocks until the probes have ended.
 */
#include "app/support/EndpointDiagnostics.h"
#include "platform/core/BoundedFile.h"
#include "platform/core/JsonText.h"

#include <atomic>
#include <ctime>
#include <fstream>
#include <iterator>
#include <thread>

namespace Quorvane::Support::EndpointDiagnostics {

namespace {
using nlohmann::json;
constexpr char kDot[] = " \u00b7 ";

// A narrow filter rather than a full URL parser. The scheme must be in lower case; spaces, control
// characters and a few punctuation marks are refused anywhere, while bytes from 0x80 up pass.
bool ValidHttpsUrl(const std::string& url) {
  if (url.rfind("https://", 0) != 0)
    return false;
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos)
      return false;
  size_t hostEnd = url.find_first_of("/?#", 8);
  std::string authority =
      url.substr(8, hostEnd == std::string::npos ? std::string::npos : hostEnd - 8);
  return !authority.empty() && authority[0] != ':' && authority[0] != '@';
}

std::string Origin(const std::string& url) {
  size_t end = url.find_first_of("/?#", 8);
  return end == std::string::npos ? url : url.substr(0, end);
}

// The address a redirect's Location names, when it is https; empty otherwise.
std::string ResolveRedirect(const std::string& base, const std::string& location) {
  std::string target;
  if (location.rfind("https://", 0) == 0)
    target = location;
  else if (location.rfind("//", 0) == 0)
    target = "https:" + location;
  else if (!location.empty() && location[0] == '/')
    target = Origin(base) + location;
  else if (location.find(':') == std::string::npos || location.find(':') > location.find('/')) {
    std::string path = base.substr(0, base.find_first_of("?#", 8));
    size_t slash = path.find('/', 8);
    target = slash == std::string::npos ? path + "/" + location
                                        : path.substr(0, path.rfind('/') + 1) + location;
  }
  return ValidHttpsUrl(target) ? target : std::string();
}

std::string Iso8601(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // The reentrant form, with a local result, keeps calls on different threads apart. The time is
  // UTC, as the "Z" says, with fractions of a second dropped.
  gmtime_r(&secs, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return text;
}

// Probes every entry, up to 32 at a time per branch (a long list must not start thousands of
// threads), and keeps the results in the list's order.
template <typename Entry, typename Result, typename Probe>
std::vector<Result> ProbeAll(const std::vector<Entry>& entries, Probe probe) {
  constexpr size_t kMaxParallel = 32;
  // Sized up front so that each worker writes to its own element and the vector never moves; that
  // is why no lock is needed.
  std::vector<Result> results(entries.size());
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  size_t count = std::min(entries.size(), kMaxParallel);
  threads.reserve(count);
  for (size_t t = 0; t < count; ++t)
    threads.emplace_back([&] {
      // fetch_add hands each index to exactly one worker, and a slow probe holds up only its own.
      // With 100 entries 32 workers share the work; with 5 there are 5, and with none no thread
      // starts.
      for (size_t i; (i = next.fetch_add(1)) < entries.size();)
        results[i] = probe(entries[i]);
    });
  // The workers refer to locals of this function, so all of them have to end before it returns.
  for (std::thread& t : threads)
    t.join();
  return results;
}
} // namespace

json Row::Dictionary() const {
  json d = {{"id", id},         {"label", label}, {"value", value},
            {"status", status}, {"group", group}, {"check", check}};
  // The key is left out when there is no reason, so a reader of the report must not expect it in
  // every row.
  if (!reason.empty())
    d["reason"] = reason;
  return d;
}

std::optional<HttpsEntry> HttpsEntry::FromJson(const json& o) {
  auto id = o.find("id"), label = o.find("label"), url = o.find("url");
  if (id == o.end() || label == o.end() || url == o.end() || !id->is_string() ||
      !label->is_string() || !url->is_string() || !ValidHttpsUrl(url->get<std::string>()))
    return std::nullopt;
  return HttpsEntry{id->get<std::string>(), label->get<std::string>(), url->get<std::string>()};
}

std::optional<UdpEntry> UdpEntry::FromJson(const json& o, const char* portKey) {
  auto id = o.find("id"), label = o.find("label"), host = o.find("host"), port = o.find(portKey);
  // The order of the tests matters: the type of `host` is checked before get_ref, which throws on
  // a value that is not a string.
  if (id == o.end() || label == o.end() || host == o.end() || port == o.end() || !id->is_string() ||
      !label->is_string() || !host->is_string() || host->get_ref<const std::string&>().empty() ||
      !port->is_number_integer())
    return std::nullopt;
  // The JSON library keeps non-negative parsed integers as unsigned and negative ones as signed,
  // so each form needs its own range test. 70000 and -1 are refused here, an unsigned 0 just
  // below. 443.0 is a floating-point number and has already been refused. What remains fits
  // uint16_t without loss.
  if (port->is_number_unsigned() ? port->get<uint64_t>() > 65535
                                 : (port->get<int64_t>() < 1 || port->get<int64_t>() > 65535))
    return std::nullopt;
  uint64_t value = port->get<uint64_t>();
  if (value == 0)
    return std::nullopt;
  return UdpEntry{id->get<std::string>(), label->get<std::string>(), host->get<std::string>(),
                  static_cast<uint16_t>(value)};
}

std::optional<EndpointList> ParseList(std::string_view bytes) {
  json doc = Platform::ParseJson(bytes);
  if (doc.is_discarded() || !doc.is_object())
    return std::nullopt;
  auto version = doc.find("version");
  // Compared as a number, so 1 and 1.0 both pass, while the text "1" does not.
  if (version == doc.end() || !version->is_number() || version->get<double>() != 1.0)
    return std::nullopt;
  // One element that is not an object discards its whole section: a good entry followed by 5 gives
  // nothing. An object with bad fields costs only itself, since FromJson drops it in the loops
  // below.
  auto objects = [&](const char* key) -> std::vector<json> {
    auto v = doc.find(key);
    if (v == doc.end() || !v->is_array())
      return {};
    for (const json& e : *v)
      if (!e.is_object())
        return {};
    return v->get<std::vector<json>>();
  };
  EndpointList list;
  for (const json& o : objects("https"))
    if (auto e = HttpsEntry::FromJson(o))
      list.https.push_back(*e);
  for (const json& o : objects("rendezvous"))
    if (auto e = HttpsEntry::FromJson(o))
      list.rendezvous.push_back(*e);
  for (const json& o : objects("relays"))
    if (auto e = UdpEntry::FromJson(o, "udpPort"))
      list.relays.push_back(*e);
  for (const json& o : objects("stun"))
    if (auto e = UdpEntry::FromJson(o, "port"))
      list.stun.push_back(*e);
  // A well-formed document with no usable entry counts as unreadable, which makes Run fall back to
  // the built-in list.
  if (list.https.empty() && list.rendezvous.empty() && list.relays.empty() && list.stun.empty())
    return std::nullopt;
  return list;
}

// Follows redirects here, one Send per hop, so that each target has to pass ValidHttpsUrl and the
// time limit holds for the whole chain. The outcome carries either an error or a status with a
// body.
HttpOutcome Get(Platform::HttpClient& http, Platform::Clock& clock, const std::string& url) {
  HttpOutcome out;
  auto start = clock.MonotonicNow();
  auto elapsed = [&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.MonotonicNow() - start)
        .count();
  };
  Platform::HttpRequest request;
  request.url = url;
  request.headers = {{"Accept", "application/json"}, {"Cache-Control", "no-cache"}};
  Platform::HttpResponse response;
  // The 4 s cover the whole load, redirects included: each hop gets what is left of them.
  constexpr double kBudgetSeconds = 4;
  for (int redirects = 0;; ++redirects) {
    // If the first hop took 1500 ms, the next gets 2.5 s for both timeouts. Once nothing is left,
    // a timed-out response replaces the last redirect, so the caller sees an error and not a 3xx
    // status.
    double left = kBudgetSeconds - static_cast<double>(elapsed()) / 1000.0;
    if (left <= 0) {
      response = Platform::HttpResponse{};
      response.timedOut = true;
      response.error = "Timed out";
      break;
    }
    request.totalTimeoutSeconds = left;
    request.idleTimeoutSeconds = left;
    response = http.Send(request);
    bool redirect = response.answered &&
                    (response.status == 301 || response.status == 302 || response.status == 303 ||
                     response.status == 307 || response.status == 308);
    std::string next;
    // At most five redirects are followed, which makes six requests. A further redirect is
    // returned as the answer, as is one whose target is refused, and its 3xx status then shows up
    // in the row.
    if (redirect && redirects < 5)
      next = ResolveRedirect(request.url, response.Header("Location").value_or(""));
    if (next.empty())
      break;
    request.url = next;
  }
  // Measured from before the first request, so the time shown for an endpoint includes its
  // redirects.
  out.ms = elapsed();
  if (!response.answered) {
    out.error = response.timedOut ? "Timed out" : response.error;
    return out;
  }
  out.status = response.status;
  out.body = std::move(response.body);
  return out;
}

// Any 2xx status passes and the body is not looked at. The final `true` makes Run count the row
// among the checks.
Row CheckHttps(Platform::HttpClient& http, Platform::Clock& clock, const HttpsEntry& entry) {
  Row row{"https:" + entry.id, entry.label, "", "", "services", "", true};
  HttpOutcome out = Get(http, clock, entry.url);
  if (out.error) {
    row.value = "Unreachable";
    row.status = "error";
    row.reason = *out.error;
  } else if (out.status < 200 || out.status > 299) {
    row.value = "HTTP " + std::to_string(out.status);
    row.status = "error";
    row.reason = "The service answered HTTP " + std::to_string(out.status) + ".";
  } else {
    row.value = std::to_string(out.ms) + " ms";
    row.status = "success";
  }
  return row;
}

// Judges an outcome already fetched, without any network use of its own. The reported status word
// outweighs the HTTP code for "degraded" and "draining": a 503 whose body says "degraded" is a
// warning, whereas "ok" passes only together with 200.
Row RendezvousRow(const HttpsEntry& entry, const HttpOutcome& out) {
  Row row{"rendezvous:" + entry.id, entry.label, "", "", "rendezvous", "", true};
  if (out.error) {
    row.value = "Unreachable";
    row.status = "error";
    row.reason = *out.error;
    return row;
  }
  std::string status;
  std::vector<std::string> reasons;
  // A body that cannot be parsed, or is not an object, leaves `status` empty and ends in the error
  // branch, even with HTTP 200.
  json body = Platform::ParseJson(out.body);
  if (!body.is_discarded() && body.is_object()) {
    if (auto s = body.find("status"); s != body.end() && s->is_string())
      status = s->get<std::string>();
    if (auto r = body.find("reasons"); r != body.end() && r->is_array())
      for (const json& e : *r)
        if (e.is_string())
          reasons.push_back(e.get<std::string>());
  }
  std::string ms = std::to_string(out.ms) + " ms";
  if (out.status == 200 && status == "ok") {
    row.value = ms;
    row.status = "success";
  } else if (status == "degraded" || status == "draining") {
    std::string word = status == "degraded" ? "Degraded" : "Draining";
    row.value = word + kDot + ms;
    row.status = "warning";
    row.reason = word;
    // Reasons "slow" and "full" give "Degraded: slow, full"; without reasons the word stands
    // alone.
    for (size_t i = 0; i < reasons.size(); ++i)
      row.reason += (i == 0 ? ": " : ", ") + reasons[i];
  } else {
    row.value = "HTTP " + std::to_string(out.status);
    row.status = "error";
    row.reason = "No health report (HTTP " + std::to_string(out.status) + ").";
  }
  return row;
}

Row CheckRendezvous(Platform::HttpClient& http, Platform::Clock& clock, const HttpsEntry& entry) {
  return RendezvousRow(entry, Get(http, clock, entry.url));
}

std::string BuiltInLatestListUrl() {
#ifdef QV_BUILTIN_DOWNLOAD_HOST
  // Only the path is added, so the macro has to supply both scheme and host.
  return std::string(QV_BUILTIN_DOWNLOAD_HOST) + "/diagnostics/endpoints.json";
#else
  return {};
#endif
}

RunResult Run(const Environment& env) {
  auto log = [&](const std::string& line) { env.log(line); };
  RunResult result;
  Row listRow{"endpoint-list", "Check list", "", "", "services", "", false};
  EndpointList list;
  std::string fetchError;
  // The list is fetched before any probe starts, so a download that hangs can delay the whole run
  // by its time budget.
  HttpOutcome latest = Get(*env.http, *env.clock, env.latestListUrl);
  if (latest.error)
    fetchError = *latest.error;
  else if (latest.status != 200)
    fetchError = "HTTP " + std::to_string(latest.status);
  else if (auto parsed = ParseList(latest.body))
    list = std::move(*parsed);
  else
    fetchError = "unreadable list";
  if (fetchError.empty()) {
    listRow.value = "Downloaded";
    listRow.status = "info";
    result.source = "downloaded";
  } else {
    // When this gives no list either, `list` stays empty and the run goes on with nothing to
    // probe; the list row and the public address row are still reported.
    const auto read =
        Platform::ReadBoundedFile(env.builtInList, {Platform::kConfigFileBound, true});
    if (!read.Ok())
      log("[Diag] built-in endpoint list missing from the bundle");
    else if (auto parsed = ParseList(read.text))
      list = std::move(*parsed);
    listRow.value = "Built-in list";
    listRow.status = "warning";
    listRow.reason = "The latest list could not be downloaded (" + fetchError + ").";
    result.source = "built-in";
  }
  result.rows.push_back(listRow);

  // Each branch thread writes only its own vector and the list is only read, so these need no
  // lock. Up to 4 x 32 = 128 probes can run at once, besides the four branch threads.
  std::vector<Row> https, rendezvous, relays;
  std::vector<StunResult> stun;
  {
    std::thread a([&] {
      https = ProbeAll<HttpsEntry, Row>(
          list.https, [&](const HttpsEntry& e) { return CheckHttps(*env.http, *env.clock, e); });
    });
    std::thread b([&] {
      rendezvous = ProbeAll<HttpsEntry, Row>(list.rendezvous, [&](const HttpsEntry& e) {
        return CheckRendezvous(*env.http, *env.clock, e);
      });
    });
    std::thread c([&] {
      relays = ProbeAll<UdpEntry, Row>(
          list.relays, [&](const UdpEntry& e) { return CheckRelay(e, env.random, env.schedule); });
    });
    std::thread d([&] {
      stun = ProbeAll<UdpEntry, StunResult>(
          list.stun, [&](const UdpEntry& e) { return CheckStun(e, env.random, env.schedule); });
    });
    // The vectors may be read only after these joins, and the threads' references to locals end
    // with them.
    a.join();
    b.join();
    c.join();
    d.join();
  }
  for (auto* rows : {&https, &rendezvous, &relays})
    result.rows.insert(result.rows.end(), rows->begin(), rows->end());
  std::optional<std::string> publicIp;
  // The first address in list order wins, not the first to arrive, so the choice does not depend
  // on timing.
  for (const StunResult& s : stun) {
    result.rows.push_back(s.row);
    if (!publicIp && s.publicIp)
      publicIp = s.publicIp;
  }
  Row ip{"public-ip", "Public IP address", "", "", "network", "", false};
  if (publicIp) {
    ip.value = *publicIp;
    ip.status = "info";
  } else {
    ip.value = "Unknown";
    ip.status = "warning";
    ip.reason = "No STUN server replied.";
  }
  result.rows.push_back(ip);

  // A warning counts as checked but not as passed: three successes and one degraded server give
  // "3/4". The list and address rows have `check` false and stay out of both numbers.
  int checked = 0, passed = 0;
  for (const Row& r : result.rows)
    if (r.check) {
      ++checked;
      passed += r.status == "success";
    }
  log("[Diag] " + std::to_string(passed) + "/" + std::to_string(checked) +
      " endpoint checks passed (list " + result.source + ")");
  return result;
}

json Report(const Environment& env, const ClientFacts& facts) {
  json rows = json::array();
  // Uses the same keys as Row::Dictionary, without a reason, so a reader can treat both sorts of
  // row alike.
  auto fact = [&](const char* id, const char* label, const std::string& value, const char* status) {
    rows.push_back({{"id", id},
                    {"label", label},
                    {"value", value},
                    {"status", status},
                    {"group", "device"},
                    {"check", false}});
  };
  fact("version", "Client version", facts.version, "info");
  fact("signed-in", "Signed in", facts.signedIn ? "Yes" : "No",
       facts.signedIn ? "success" : "warning");
  fact("support-code", "Support code", facts.supportCode, "info");
  fact("log-file", "Log file", facts.logFilePath, "info");
  // Blocks for the download and all probes, so the time stamp below tells when the checks had
  // finished.
  RunResult run = Run(env);
  for (const Row& r : run.rows)
    rows.push_back(r.Dictionary());
  // "ok" says that a report was made, not that the endpoints are well; failures appear in the
  // rows.
  return {{"ok", true},
          {"rows", rows},
          {"endpointsSource", run.source},
          {"generatedAt", Iso8601(env.clock->WallNow())}};
}

} // namespace Quorvane::Support::EndpointDiagnostics
