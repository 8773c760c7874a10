/*
 * Collects the secrets that the rendezvous reports and serves them as JSON on request. The
 * observer adds entries while the route reads them, both through one shared list under its own
 * mutex.
 */
#include "lab/up/LabSecretsRoute.h"

#include <nlohmann/json.hpp>

#include <deque>
#include <memory>
#include <mutex>

namespace Quorvane::Lab {

namespace {

// Counts single secrets, not session replies: a reply with a ticket and one relay uses three
// places.
constexpr size_t kKept = 512;

std::string Hex(const uint8_t* data, size_t size) {
  static const char* kDigits = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (size_t i = 0; i < size; ++i) {
    // High half first, so byte 0x3f becomes "3f" and the text is twice as long as the data.
    out.push_back(kDigits[data[i] >> 4]);
    out.push_back(kDigits[data[i] & 15]);
  }
  return out;
}

std::string Hex(const std::string& text) {
  return Hex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
}

struct HandedOut {
  std::mutex mutex;
  std::deque<std::pair<std::string, std::string>> secrets; // kind, hex; guarded by mutex

  void Add(const char* kind, std::string hex) {
    std::lock_guard<std::mutex> lock(mutex);
    // Dropping the front before adding keeps the list at kKept entries at most, and in order of
    // arrival.
    if (secrets.size() >= kKept)
      secrets.pop_front();
    secrets.emplace_back(kind, std::move(hex));
  }
};

} // namespace

void RouteSecrets(LabHttpsServer& https, LabWorld& world) {
  // Both callbacks share ownership, so the list lives as long as either of them is still held.
  auto handed = std::make_shared<HandedOut>();
  world.Rendezvous().SetSecretsObserver([handed](const Rdv::Bytes32& bind,
                                                 const std::string& ticket,
                                                 const std::vector<Rdv::RelayInfo>& relays) {
    handed->Add("bind", Hex(bind.data(), bind.size()));
    if (!ticket.empty())
      handed->Add("ticket", Hex(ticket));
    for (const Rdv::RelayInfo& relay : relays)
      handed->Add("relay", Hex(relay.secret.data(), relay.secret.size()));
  });
  https.Route(kSecretsPath, [handed, &world](const HttpsRequest& request) {
    if (request.method != "GET")
      return HttpsReply::Status(405);
    nlohmann::json out = {{"sessionToken", Hex(world.SessionToken())},
                          {"secrets", nlohmann::json::array()}};
    std::lock_guard<std::mutex> lock(handed->mutex);
    for (const auto& [kind, hex] : handed->secrets)
      out["secrets"].push_back({{"kind", kind}, {"hex", hex}});
    return HttpsReply::Json(200, out.dump());
  });
}

} // namespace Quorvane::Lab
