/*
 * Runs an impaired datagram link from the command line: options become a target address and a
 * LinkProfile, an ImpairedLink is started with them, and short text commands on stdin then cut,
 * restore or report on it. Parsing finishes before the link starts, so a bad option never leaves
 * one running. Afterwards a single loop reads stdin and watches a flag set by the signal handlers.
 * Quit and a signal leave by the same path, which stops the link and prints its counters a last
 * time.
 */
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <poll.h>
#include <sstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include "lab/impair/ImpairedLink.h"

namespace Quorvane::Lab {

using Transport::Net::Address;

namespace {

// The only state the signal handler shares with the loop. The handler does nothing but store to
// it, because printing or stopping the link is not allowed in signal context.
std::atomic<bool> gInterrupted{false};
void OnSignal(int) {
  gInterrupted.store(true);
}

// "127.0.0.1:5000" or "[::1]:5000".
bool ParseHostPort(std::string_view text, Address& out) {
  std::string_view host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    size_t close = text.find(']');
    // The bound is tested before text[close + 1] is read, so "[::1]" without a port is refused.
    // For "[::1]:5000" close is 4, the host is the 3 characters from 1 and the port starts at 6.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':')
      return false;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
  } else {
    // The last colon splits, so an unbracketed "::1:5000" gives host "::1" and port "5000".
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos)
      return false;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
  }
  // Five digits give at most 99999, so the sum below cannot overflow before its range check.
  if (port.empty() || port.size() > 5)
    return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535)
    return false;
  return out.Parse(std::string(host), static_cast<uint16_t>(value));
}

// Takes a whole string as a number from 0 to max, and leaves `out` alone on failure. Fractions and
// exponents pass: "1e3" is 1000.
bool ParseNumber(const char* text, double max, double& out) {
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(text, &end);
  // Written as !(v >= 0) so that NaN, for which every comparison is false, is refused along with
  // negatives.
  if (errno != 0 || end == text || *end != '\0' || !(v >= 0) || v > max)
    return false;
  out = v;
  return true;
}

void PrintStats(const ImpairedLink& link) {
  const char* names[2] = {"to-target", "to-source"};
  for (int d = 0; d < 2; ++d) {
    // The index is cast to the enum, so the order of `names` has to match the values of
    // LinkDirection.
    ImpairedLink::Counters c = link.Stats(static_cast<LinkDirection>(d));
    std::printf(
        "%s%s received=%llu forwarded=%llu lost=%llu duplicated=%llu reordered=%llu "
        "cut=%llu failed=%llu\n",
        names[d], link.IsCut(static_cast<LinkDirection>(d)) ? " (cut)" : "",
        static_cast<unsigned long long>(c.received), static_cast<unsigned long long>(c.forwarded),
        static_cast<unsigned long long>(c.lost), static_cast<unsigned long long>(c.duplicated),
        static_cast<unsigned long long>(c.reordered), static_cast<unsigned long long>(c.cut),
        static_cast<unsigned long long>(c.failed));
  }
  // Stdout into a pipe is block-buffered; without the flush a program driving this one would wait
  // for its reply.
  std::fflush(stdout);
}

// One line of stdin; false when the command asks to quit.
bool HandleLine(ImpairedLink& link, const std::string& line) {
  // Missing words leave their strings empty, and words after the second are ignored.
  std::istringstream in(line);
  std::string verb, which;
  in >> verb >> which;
  if (verb.empty())
    return true;
  if (verb == "quit" || verb == "exit")
    return false;
  if (verb == "stats") {
    PrintStats(link);
    return true;
  }
  if (verb == "cut" || verb == "restore") {
    bool cut = verb == "cut";
    if (which.empty()) {
      cut ? link.Cut() : link.Restore();
    } else if (which == "to-target" || which == "to-source") {
      LinkDirection d = which == "to-target" ? LinkDirection::toTarget : LinkDirection::toSource;
      cut ? link.Cut(d) : link.Restore(d);
    } else {
      std::printf("unknown direction %s (to-target or to-source)\n", which.c_str());
      std::fflush(stdout);
      return true;
    }
    // Printed after the call on the link has returned, so a script can wait for this line before
    // it goes on.
    std::printf("%s%s%s\n", cut ? "cut" : "restored", which.empty() ? "" : " ", which.c_str());
    std::fflush(stdout);
    return true;
  }
  std::printf("commands: cut [to-target|to-source], restore [to-target|to-source], stats, quit\n");
  std::fflush(stdout);
  return true;
}

} // namespace

// Returns 0 after help or a normal end, 1 when the link does not start, and 2 for bad usage.
int RunImpairCommand(int argc, char** argv) {
  Address target;
  std::string listenHost;
  unsigned port = 0;
  LinkProfile profile;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    bool hasValue = i + 1 < argc;
    double value = 0;
    if (arg == "--help" || arg == "-h") {
      std::printf(
          "usage: impair --target HOST:PORT [--listen 127.0.0.1|::1] [--port N] [--delay MS]\n"
          "              [--jitter MS] [--loss PCT] [--reorder PCT] [--duplicate PCT] [--seed N]\n"
          "              [--rate MBIT --queue PACKETS]\n"
          "Forwards datagrams sent to the listen address on to the target, and the target's\n"
          "answers back. stdin: cut [to-target|to-source], restore [...], stats, quit\n");
      return 0;
    } else if (arg == "--target" && hasValue) {
      if (!ParseHostPort(argv[++i], target)) {
        std::fprintf(stderr, "impair: bad target %s\n", argv[i]);
        return 2;
      }
    } else if (arg == "--listen" && hasValue) {
      listenHost = argv[++i];
    } else if (arg == "--port" && hasValue && ParseNumber(argv[i + 1], 65535, value)) {
      ++i;
      // The cast drops fractions: "80.7" becomes 80.
      port = static_cast<unsigned>(value);
    } else if (arg == "--delay" && hasValue && ParseNumber(argv[i + 1], 60000, value)) {
      ++i;
      profile.delayMs = static_cast<uint32_t>(value);
    } else if (arg == "--jitter" && hasValue && ParseNumber(argv[i + 1], 60000, value)) {
      ++i;
      profile.jitterMs = static_cast<uint32_t>(value);
    } else if (arg == "--loss" && hasValue && ParseNumber(argv[i + 1], 100, value)) {
      profile.lossPercent = value;
      ++i;
    } else if (arg == "--reorder" && hasValue && ParseNumber(argv[i + 1], 100, value)) {
      profile.reorderPercent = value;
      ++i;
    } else if (arg == "--duplicate" && hasValue && ParseNumber(argv[i + 1], 100, value)) {
      profile.duplicatePercent = value;
      ++i;
    } else if (arg == "--rate" && hasValue && ParseNumber(argv[i + 1], 100000, value)) {
      profile.rateMbps = value;
      ++i;
    } else if (arg == "--queue" && hasValue && ParseNumber(argv[i + 1], 1000000, value)) {
      profile.queuePackets = static_cast<uint32_t>(value);
      ++i;
    } else if (arg == "--seed" && hasValue) {
      char* end = nullptr;
      errno = 0;
      // Not read through ParseNumber, since a double cannot hold every 64-bit integer exactly.
      unsigned long long seed = std::strtoull(argv[++i], &end, 10);
      if (errno != 0 || end == argv[i] || *end != '\0') {
        std::fprintf(stderr, "impair: bad seed %s\n", argv[i]);
        return 2;
      }
      profile.seed = seed;
    } else {
      std::fprintf(stderr, "impair: unknown or bad argument %s\n", argv[i]);
      return 2;
    }
  }
  if (target.Empty()) {
    std::fprintf(stderr, "impair: --target HOST:PORT is required\n");
    return 2;
  }
  ImpairedLink link;
  Transport::Status s = link.Start(target, profile, listenHost, static_cast<uint16_t>(port));
  if (!s.IsOk()) {
    std::fprintf(stderr, "impair: %s\n", s.detail.c_str());
    return 1;
  }
  // The address comes from the link, not from the options, whose port stays 0 when none was given.
  std::printf("impair listening on %s target %s delay=%ums jitter=%ums loss=%g%% reorder=%g%% "
              "duplicate=%g%% seed=%llu\n",
              link.ListenAddress().ToString().c_str(), link.TargetAddress().ToString().c_str(),
              profile.delayMs, profile.jitterMs, profile.lossPercent, profile.reorderPercent,
              profile.duplicatePercent, static_cast<unsigned long long>(profile.seed));
  if (profile.rateMbps > 0)
    std::printf("bottleneck %g Mbit/s, drop-tail queue of %u packets (0: unbounded)\n",
                profile.rateMbps, profile.queuePackets);
  std::fflush(stdout);
  // Installed only once the link runs; until here either signal has its usual effect on the
  // process.
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);

  bool readStdin = true;
  std::string pending;
  while (!gInterrupted.load()) {
    pollfd pfd{STDIN_FILENO, POLLIN, 0};
    // With no descriptors to watch, poll is just a 100 ms sleep. The timeout also bounds how long
    // a signal arriving between the flag check and this call goes unnoticed.
    int rc = ::poll(&pfd, readStdin ? 1 : 0, 100);
    if (rc <= 0 || !readStdin)
      continue;
    char buffer[512];
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // At end of file poll reports stdin ready every time, so watching it further would spin.
    if (n <= 0) {
      readStdin = false; // closed or detached: run until a signal
      continue;
    }
    pending.append(buffer, static_cast<size_t>(n));
    bool quit = false;
    // A read may end mid-line: "cut\nsta" runs "cut" and keeps "sta" for the next read. Lines
    // behind a quit are not run.
    for (size_t eol; !quit && (eol = pending.find('\n')) != std::string::npos;) {
      quit = !HandleLine(link, pending.substr(0, eol));
      pending.erase(0, eol + 1);
    }
    // Caps what input without a newline can pile up.
    if (pending.size() > 4096)
      pending.clear();
    if (quit)
      break;
  }
  link.Stop();
  PrintStats(link);
  return 0;
}

} // namespace Quorvane::Lab
