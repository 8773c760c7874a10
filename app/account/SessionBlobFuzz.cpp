// Arbitrary stored session blobs: a decoded session encodes and decodes to itself, and the token
// read beside the parser is the one the parser reads.
#include "app/account/SecretMember.h"
#include "app/account/Session.h"
#include "platform/core/JsonText.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane::Account;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto session = QuorvaneSession::Decode(text);
  // Whatever the parser takes for a document with a string token, the token read beside it is
  // that string, and the blanked document parses to the same document with an empty token.
  const nlohmann::json parsed = Quorvane::Platform::ParseJson(text);
  if (!parsed.is_discarded() && parsed.is_object()) {
    Quorvane::WipedString::Text document(text.data(), text.size());
    SecretMember token = TakeSecretMember(document, "accessToken");
    auto it = parsed.find("accessToken");
    const bool isString = it != parsed.end() && it->is_string();
    if (isString != (token.kind == SecretMember::Kind::found) ||
        (isString && it->get_ref<const std::string&>() != token.value.View()))
      __builtin_trap();
    if (isString) {
      nlohmann::json blanked = parsed;
      blanked["accessToken"] = "";
      if (Quorvane::Platform::ParseJson(std::string_view(document.data(), document.size())) !=
          blanked)
        __builtin_trap();
    }
  }
  if (!session)
    return 0;
  if (session->accessToken.empty() || session->UserKey().empty())
    __builtin_trap();
  (void)session->IsExpired(1767225600.0);
  (void)session->Email();
  auto blob = session->Encode();
  if (!blob)
    __builtin_trap(); // everything decoded from JSON is valid UTF-8
  auto again = QuorvaneSession::Decode(*blob);
  if (!again || again->accessToken != session->accessToken || again->user != session->user ||
      again->tenant != session->tenant || again->provider != session->provider)
    __builtin_trap();
  return 0;
}
