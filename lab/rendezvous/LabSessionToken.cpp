// The lab's session tokens: an unsigned three-part token that names a tenant, made for tests and
// the lab world and read back by the rendezvous when a client says hello.
#include "lab/rendezvous/LabRendezvousConnection.h"

#include <nlohmann/json.hpp>

#include "transport/crypto/Base64.h"

namespace Quorvane::Lab {

std::string RendezvousDetail::Base64Url(const std::string& text) {
  std::string b64 =
      Transport::Encoding::Base64Encode(reinterpret_cast<const uint8_t*>(text.data()), text.size());
  std::string out;
  for (char c : b64) {
    if (c == '=')
      break;
    out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
  }
  return out;
}

using RendezvousDetail::Base64Url;

std::string MakeLabSessionToken(const std::string& tenantId) {
  nlohmann::json body = {{"sl", {{"tenantId", tenantId}}}};
  return Base64Url(R"({"alg":"none","typ":"lab"})") + "." + Base64Url(body.dump()) + ".lab";
}

std::string LabTokenTenant(const std::string& token) {
  const size_t first = token.find('.');
  if (first == std::string::npos)
    return "";
  const size_t second = token.find('.', first + 1);
  const std::string segment =
      token.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  std::vector<uint8_t> bytes;
  if (!Transport::Encoding::Base64UrlDecode(segment, bytes))
    return "";
  nlohmann::json body =
      nlohmann::json::parse(std::string(bytes.begin(), bytes.end()), nullptr, false);
  if (body.is_discarded() || !body.is_object())
    return "";
  auto sl = body.find("sl");
  if (sl == body.end() || !sl->is_object())
    return "";
  auto tenant = sl->find("tenantId");
  if (tenant == sl->end() || !tenant->is_string())
    return "";
  return tenant->get<std::string>();
}

} // namespace Quorvane::Lab
