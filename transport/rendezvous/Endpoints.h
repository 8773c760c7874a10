#pragma once
// Rendezvous endpoint entries, the order in which they are dialled, and the process-wide memory
// of which endpoint last worked for a given list.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport::Rendezvous {

struct RendezvousEndpoint {
  std::string url; // the trimmed entry, options included: the endpoint's identity
  std::string host;
  uint16_t port = 443;
  std::string path = "/";
  std::string dialHost;
  uint16_t dialPort = 0; // 0: use port
  std::string site;
};

std::string TrimSpace(std::string_view text);
// Sets port only when the text names one.
bool ParseHostPort(std::string_view text, std::string& host, uint16_t& port);
bool ParseEndpoint(std::string_view entry, RendezvousEndpoint& out);

class EndpointSelector {
public:
  // Malformed entries are skipped (and logged unless blank).
  explicit EndpointSelector(const std::vector<std::string>& entries);

  const std::vector<RendezvousEndpoint>& Endpoints() const { return endpoints_; }
  std::vector<size_t> DialOrder() const;
  void MarkConnected(size_t index);
  void MarkDraining(size_t index);
  // True when an endpoint became preferred.
  bool PreferUrl(std::string_view url);

  std::optional<size_t> Preferred() const { return preferred_; }
  std::optional<size_t> Current() const { return current_; }
  std::optional<size_t> Draining() const { return draining_; }

private:
  std::vector<RendezvousEndpoint> endpoints_;
  std::optional<size_t> preferred_;
  std::optional<size_t> current_;
  std::optional<size_t> draining_;
};

// Process-wide: which endpoint url last connected for exactly this configured list.
// Threads: any; the table has its own mutex (a leaf). An EndpointSelector has none: its client
// reads and moves it under the client's state mutex.
std::string RememberedEndpoint(const std::vector<std::string>& entries);
void RememberEndpoint(const std::vector<std::string>& entries, const std::string& url);

} // namespace Quorvane::Transport::Rendezvous
