/*
 * Turns configured entries into endpoints, works out the order in which to dial them, and
 * remembers for the whole process which url belongs to which list. The selector keeps the entries
 * that ParseEndpoint accepts, and DialOrder, MarkConnected and MarkDraining speak of positions
 * among those, which differ from positions in the configured list once an entry is skipped. The
 * url is the link between the two halves: it is what the table stores and what PreferUrl looks
 * for.
 */
#include "transport/rendezvous/Endpoints.h"

#include <map>

#include "transport/base/Log.h"
#include "transport/base/Mutex.h"

namespace Quorvane::Transport::Rendezvous {
namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// At most five digits keeps the value below 100000, so the sum cannot overflow. It also means
// 00443 is read as 443 while 000443 is refused. port is written only on success.
bool ParsePort(std::string_view text, uint16_t& port) {
  if (text.empty() || text.size() > 5)
    return false;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9')
      return false;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value < 1 || value > 65535)
    return false;
  port = static_cast<uint16_t>(value);
  return true;
}

// The newline after each entry keeps {"ab"} and {"a", "b"} apart. Order and surrounding spaces are
// part of the key.
std::string StickyKey(const std::vector<std::string>& entries) {
  std::string key;
  for (const auto& entry : entries) {
    key += entry;
    key += '\n';
  }
  return key;
}

// Lives until the process exits; shared by every client built from the same list.
struct StickyTable {
  Mutex mutex;
  std::map<std::string, std::string> urls QV_GUARDED_BY(mutex);
};

StickyTable& Sticky() {
  // Never deleted, so the table stays usable while other static objects are being destroyed at
  // exit.
  static auto* table = new StickyTable();
  return *table;
}

} // namespace

std::string TrimSpace(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && IsSpace(text[begin]))
    ++begin;
  while (end > begin && IsSpace(text[end - 1]))
    --end;
  return std::string(text.substr(begin, end - begin));
}

// host may already be written when this returns false, as with "rv1:0", so a caller must not use
// it after a refusal.
bool ParseHostPort(std::string_view text, std::string& host, uint16_t& port) {
  if (text.empty())
    return false;
  if (text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos || close == 1)
      return false;
    // The brackets are dropped: in "[::1]:9000" close is 4, the host is the three characters from
    // 1, and the port starts at 6.
    host = std::string(text.substr(1, close - 1));
    if (close + 1 == text.size())
      return true;
    if (text[close + 1] != ':')
      return false;
    return ParsePort(text.substr(close + 2), port);
  }
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos) {
    host = std::string(text);
    return true;
  }
  // Without brackets a second colon is refused, because "::1" does not show where a port would
  // begin.
  if (text.find(':', colon + 1) != std::string_view::npos)
    return false;
  if (colon == 0)
    return false;
  host = std::string(text.substr(0, colon));
  return ParsePort(text.substr(colon + 1), port);
}

bool ParseEndpoint(std::string_view entry, RendezvousEndpoint& out) {
  // Puts back the defaults first, so an entry that names no port or path gets 443 and "/" even
  // when out was used before.
  out = RendezvousEndpoint();
  out.url = TrimSpace(entry);

  std::vector<std::string> segments;
  size_t start = 0;
  while (true) {
    const size_t bar = out.url.find('|', start);
    segments.push_back(TrimSpace(std::string_view(out.url).substr(
        start, bar == std::string::npos ? std::string::npos : bar - start)));
    if (bar == std::string::npos)
      break;
    start = bar + 1;
  }

  // A view into the first segment: segments must not change while address or hostPort is in use.
  std::string_view address = segments.front();
  if (address.starts_with("wss://")) {
    address.remove_prefix(6);
  } else if (address.starts_with("https://")) {
    address.remove_prefix(8);
  } else if (address.find("://") != std::string_view::npos) {
    return false;
  }
  const size_t slash = address.find('/');
  std::string_view hostPort = address;
  if (slash != std::string_view::npos) {
    // The slash stays in the path, and so does a query: "rv1/a/b?x=1" gives "/a/b?x=1".
    out.path = std::string(address.substr(slash));
    hostPort = address.substr(0, slash);
  }
  if (!ParseHostPort(hostPort, out.host, out.port) || out.host.empty())
    return false;

  for (size_t i = 1; i < segments.size(); ++i) {
    const std::string& segment = segments[i];
    const size_t equals = segment.find('=');
    // Segments without '=' and unknown keys are passed over, but a malformed dial value refuses
    // the whole entry. When a key is repeated, the last one wins.
    if (segment.empty() || equals == std::string::npos)
      continue;
    const std::string key = TrimSpace(std::string_view(segment).substr(0, equals));
    const std::string value = TrimSpace(std::string_view(segment).substr(equals + 1));
    if (key == "dial") {
      std::string dialHost;
      uint16_t dialPort = 0;
      if (!ParseHostPort(value, dialHost, dialPort) || dialHost.empty())
        return false;
      out.dialHost = dialHost;
      out.dialPort = dialPort;
    } else if (key == "site") {
      out.site = value;
    }
  }
  return true;
}

EndpointSelector::EndpointSelector(const std::vector<std::string>& entries) {
  for (const auto& entry : entries) {
    RendezvousEndpoint endpoint;
    if (ParseEndpoint(entry, endpoint)) {
      endpoints_.push_back(std::move(endpoint));
    } else if (!TrimSpace(entry).empty()) {
      Log::Write("TransportRdv", "rendezvous endpoint skipped, malformed entry=%s", entry.c_str());
    }
  }
}

std::vector<size_t> EndpointSelector::DialOrder() const {
  std::vector<size_t> order;
  std::optional<size_t> first;
  // A preferred endpoint that is also draining loses its first place. The bounds are tested here
  // because MarkConnected and MarkDraining store any index.
  if (preferred_ && *preferred_ < endpoints_.size() && preferred_ != draining_) {
    first = preferred_;
    order.push_back(*preferred_);
  }
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    // An empty optional equals no index, so nothing is skipped when neither is set.
    if (i == first || i == draining_)
      continue;
    order.push_back(i);
  }
  // Draining endpoints go last but are not left out: with a single endpoint there would be nothing
  // to dial otherwise.
  if (draining_ && *draining_ < endpoints_.size())
    order.push_back(*draining_);
  return order;
}

// Ends draining for whichever endpoint was marked, not just for the one that connected.
void EndpointSelector::MarkConnected(size_t index) {
  preferred_ = index;
  current_ = index;
  draining_.reset();
}

void EndpointSelector::MarkDraining(size_t index) {
  draining_ = index;
}

// Compares the whole trimmed entry, options included. The first match wins, and without one the
// earlier preference stays.
bool EndpointSelector::PreferUrl(std::string_view url) {
  for (size_t i = 0; i < endpoints_.size(); ++i) {
    if (endpoints_[i].url == url) {
      preferred_ = i;
      return true;
    }
  }
  return false;
}

std::string RememberedEndpoint(const std::vector<std::string>& entries) {
  StickyTable& table = Sticky();
  MutexLock lock(table.mutex);
  // The result is copied out before the lock is released.
  auto it = table.urls.find(StickyKey(entries));
  return it == table.urls.end() ? std::string() : it->second;
}

void RememberEndpoint(const std::vector<std::string>& entries, const std::string& url) {
  StickyTable& table = Sticky();
  MutexLock lock(table.mutex);
  table.urls[StickyKey(entries)] = url;
}

} // namespace Quorvane::Transport::Rendezvous
