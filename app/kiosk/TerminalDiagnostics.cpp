/*
 * Runs the network checks of each target and turns their outcomes into JSON records. For one
 * target, the address chosen by the resolver feeds the TCP connect, while the HTTPS probe gets
 * only the host name. RunDiagnostics does this on one thread per target and joins the records
 * afterwards. ServeDiagnostics moves a whole run to a detached thread and posts the log line and
 * the reply back to the main executor. Apart from that, a small URL parser turns a rendezvous
 * address into a target, with a fallback host and port.
 */
#include "app/kiosk/TerminalDiagnostics.h"

#include "app/kiosk/TerminalSettings.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

namespace Quorvane::Kiosk {

using namespace std::chrono;

namespace {

// Cut down to whole milliseconds, so a connect that takes 0.4 ms is recorded as 0. The steady
// clock keeps changes of the wall clock out of the figure.
int64_t Since(steady_clock::time_point start) {
  return duration_cast<milliseconds>(steady_clock::now() - start).count();
}

nlohmann::json Record(const char* name, const std::string& target, const CheckOutcome& outcome) {
  return {{"name", name},
          {"target", target},
          {"ok", outcome.ok},
          {"ms", outcome.ms},
          {"detail", outcome.detail}};
}

} // namespace

Resolution ResolveHost(const std::string& host, int port) {
  Resolution result;
  addrinfo hints{};
  // Both families are asked for, so a host with only IPv6 still resolves. The stream and TCP hints
  // keep one address from coming back once per socket type.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* answer = nullptr;
  auto start = steady_clock::now();
  int code = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &answer);
  result.outcome.ms = Since(start);
  if (code != 0 || !answer) {
    result.outcome.detail = gai_strerror(code != 0 ? code : EAI_NONAME);
    if (answer)
      freeaddrinfo(answer);
    return result;
  }
  std::vector<ResolvedAddress> addresses;
  for (addrinfo* entry = answer; entry; entry = entry->ai_next) {
    // An address longer than the storage is skipped, because the copy below would run past its
    // end.
    if (!entry->ai_addr || entry->ai_addrlen > sizeof(sockaddr_storage))
      continue;
    ResolvedAddress address;
    address.family = entry->ai_family;
    // The bytes are copied because freeaddrinfo releases the list that holds them, and the chosen
    // address is used after that.
    std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
    address.length = entry->ai_addrlen;
    char text[1025] = {};
    if (getnameinfo(entry->ai_addr, entry->ai_addrlen, text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) == 0)
      address.text = text;
    addresses.push_back(address);
  }
  freeaddrinfo(answer);
  for (size_t i = 0; i < addresses.size(); ++i)
    result.outcome.detail += (i ? ", " : "") + addresses[i].text;
  result.outcome.ok = !addresses.empty();
  for (const auto& address : addresses)
    if (address.family == AF_INET) {
      result.chosen = address;
      break;
    }
  if (!result.chosen && !addresses.empty())
    result.chosen = addresses.front();
  return result;
}

CheckOutcome ConnectTo(const ResolvedAddress& address, milliseconds limit) {
  CheckOutcome out;
  int fd = socket(address.family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) {
    out.detail = strerror(errno);
    return out;
  }
  // A blocking connect would wait as long as the system likes; non-blocking, it returns at once
  // and the poll below sets the limit.
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  auto start = steady_clock::now();
  if (connect(fd, reinterpret_cast<const sockaddr*>(&address.storage), address.length) != 0 &&
      errno != EINPROGRESS) {
    out.ms = Since(start);
    out.detail = strerror(errno);
    close(fd);
    return out;
  }
  pollfd p{fd, POLLOUT, 0};
  // The limit covers this wait alone, not the name lookup or the HTTPS probe. A negative limit
  // would wait without end.
  int ready = poll(&p, 1, static_cast<int>(limit.count()));
  out.ms = Since(start);
  if (ready == 0) {
    out.detail = "timed out";
  } else if (ready < 0) {
    out.detail = strerror(errno);
  } else {
    int error = 0;
    socklen_t length = sizeof error;
    // Being ready does not mean being connected: a refused connection also ends the poll, and only
    // SO_ERROR tells the two apart.
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
    out.ok = error == 0;
    out.detail = error == 0 ? address.text : strerror(error);
  }
  close(fd);
  return out;
}

nlohmann::json CheckTarget(const DiagnosticsTarget& target, const HttpsProbe& probe,
                           milliseconds connectLimit) {
  nlohmann::json records = nlohmann::json::array();
  auto resolution = ResolveHost(target.host, target.port);
  records.push_back(Record("dns", target.host, resolution.outcome));
  CheckOutcome tcp;
  // Without an address the connect is skipped but the record is still written, with 0 ms, so "tcp"
  // keeps its place after "dns".
  if (resolution.chosen)
    tcp = ConnectTo(*resolution.chosen, connectLimit);
  else
    tcp.detail = "not resolved";
  records.push_back(Record("tcp", target.host + ":" + std::to_string(target.port), tcp));
  // Tried even when our resolution failed: the HTTP client resolves the name by itself.
  if (target.https) {
    CheckOutcome https;
    if (probe)
      https = probe(target.host);
    else
      https.detail = "bad host";
    records.push_back(Record("https", "https://" + target.host + "/", https));
  }
  return records;
}

nlohmann::json RunDiagnostics(const std::vector<DiagnosticsTarget>& targets,
                              const HttpsProbe& probe,
                              const std::function<void(const std::string&)>& log,
                              milliseconds connectLimit) {
  // Sized before the threads start: each worker writes only its own element, so no lock is needed
  // and target order survives whatever finishes first.
  std::vector<nlohmann::json> perTarget(targets.size());
  std::vector<std::thread> workers;
  // The index is captured by value because the loop moves on while the worker runs; the rest may
  // be references, as the joins below come before the return.
  for (size_t i = 0; i < targets.size(); ++i)
    workers.emplace_back([&, i] { perTarget[i] = CheckTarget(targets[i], probe, connectLimit); });
  for (auto& worker : workers)
    worker.join();
  nlohmann::json checks = nlohmann::json::array();
  int passed = 0;
  for (const auto& records : perTarget)
    for (const auto& record : records) {
      if (record["ok"] == true)
        ++passed;
      checks.push_back(record);
    }
  if (log)
    log("[Terminal] diagnostics: " + std::to_string(passed) + "/" + std::to_string(checks.size()) +
        " passed");
  return {{"ok", true}, {"checks", checks}};
}

void ServeDiagnostics(TerminalSettings& settings, Platform::MainExecutor& main,
                      std::function<std::vector<DiagnosticsTarget>()> targets, HttpsProbe probe,
                      std::function<std::string()> supportCode,
                      std::function<void(const std::string&)> log) {
  settings.Serve("diagnostics", [&main, targets, probe, supportCode,
                                 log](const nlohmann::json&, TerminalSettings::Reply reply) {
    auto list = targets ? targets() : std::vector<DiagnosticsTarget>{};
    std::thread([&main, list = std::move(list), probe, supportCode, log,
                 reply = std::move(reply)]() mutable {
      // RunDiagnostics logs from the thread that calls it, here the background one, so the line is
      // posted to the main executor instead.
      auto report = RunDiagnostics(list, probe, [&main, log](const std::string& line) {
        main.Post([log, line] {
          if (log)
            log(line);
        });
      });
      main.Post([report = std::move(report), supportCode, reply = std::move(reply)]() mutable {
        // The support code is fetched inside the posted task, so its function runs on the main
        // executor and not on the run's thread.
        report["supportCode"] = supportCode ? supportCode() : "";
        reply(std::move(report));
      });
    }).detach();
  });
}

namespace {

bool SchemeChar(char c, bool first) {
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  return first ? letter : letter || (c >= '0' && c <= '9') || c == '+' || c == '.' || c == '-';
}

// scheme://host[:port][/...]: the host (a bracketed IPv6 literal without its brackets) and the
// port (443 when none); none for anything else. One pass by hand: the address is the service's
// text, and a regular expression engine recurses per character of it.
std::optional<std::pair<std::string, int>> HostAndPort(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos || sep == 0)
    return std::nullopt;
  for (size_t i = 0; i < sep; ++i)
    if (!SchemeChar(url[i], i == 0))
      return std::nullopt;
  std::string_view rest = url.substr(sep + 3);
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const size_t close = rest.find(']');
    // The smallest accepted bracket position is 2, so "[]" with no host inside is refused.
    if (close == std::string_view::npos || close < 2)
      return std::nullopt;
    host = rest.substr(1, close - 1);
    rest.remove_prefix(close + 1);
  } else {
    // Stopping at '@' or a bracket refuses the address, so "user@host" is never taken for a host
    // named "user".
    const size_t end = rest.find_first_of(":/?#[]@");
    host = rest.substr(0, end);
    if (host.empty() || (end != std::string_view::npos &&
                         std::string_view("[]@").find(rest[end]) != std::string_view::npos))
      return std::nullopt;
    rest.remove_prefix(host.size());
  }
  int port = 443;
  if (!rest.empty() && rest.front() == ':') {
    size_t digits = 1;
    port = 0;
    // Reads at most six digits and then refuses the sixth, which keeps the number far from
    // overflow: "99999" passes here and "100000" does not.
    while (digits < rest.size() && digits <= 6 && rest[digits] >= '0' && rest[digits] <= '9')
      port = port * 10 + (rest[digits++] - '0');
    if (digits == 1 || digits > 6)
      return std::nullopt;
    rest.remove_prefix(digits);
  }
  // Whatever follows the host and port must start a path, query or fragment; this refuses
  // "host:12x" and "[::1]x".
  if (!rest.empty() && std::string_view("/?#").find(rest.front()) == std::string_view::npos)
    return std::nullopt;
  return std::make_pair(std::string(host), port);
}

} // namespace

// The parser bounds only the digit count, so the port range is checked here. Port 0 or 99999 drops
// the whole address, host included, in favour of the default.
DiagnosticsTarget RendezvousTarget(const std::string& lastRendezvousUrl,
                                   const std::string& defaultHost) {
  if (auto found = HostAndPort(lastRendezvousUrl))
    if (found->second > 0 && found->second <= 65535)
      return {found->first, found->second, false};
  return {defaultHost, 9443, false};
}

} // namespace Quorvane::Kiosk
