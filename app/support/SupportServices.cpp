/*
 * Turns portal answers into JSON replies for the page, and builds report paths and trace ids for
 * requests. A caller hands its ApiResult to RequestFailureReply and treats the request as
 * successful only when nothing comes back. No state is kept here, but a 401 has a lasting effect:
 * it signs the user out through the shell.
 */
#include "app/support/SupportServices.h"
#include "app/shell/ServiceTexts.h"
#include "platform/core/HexDigits.h"
#include "platform/core/JsonText.h"

#include "app/support/LogCollection.h"

namespace Quorvane::Support {

using nlohmann::json;

json ExpiredSignInReply(SupportShell& shell) {
  shell.ClearSession();
  shell.Emit("authState", {{"authenticated", false}});
  return {{"ok", false}, {"code", "token_expired"}, {"error", kExpiredText}};
}

std::optional<json> RequestFailureReply(SupportShell& shell, const ApiResult& result) {
  // Must come first: an unreached result has status 0 and would otherwise get the refusal text.
  if (!result.reached)
    return json{{"ok", false}, {"error", kUnreachableText}};
  if (result.status == 401)
    return ExpiredSignInReply(shell);
  if (result.status >= 200 && result.status <= 299)
    return std::nullopt;
  json body = Platform::ParseJson(result.body);
  if (body.is_object() && body.contains("error") && body["error"].is_string())
    return json{{"ok", false}, {"error", body["error"]}};
  return json{{"ok", false}, {"error", Shell::ServiceRefusalText(result.status)}};
}

std::optional<std::string> MyReportPath(const std::string& reference, const std::string& suffix) {
  if (reference.empty())
    return std::nullopt;
  return "/api/bugs/mine/" + Platform::PercentEncodedPathSegment(reference) + "/" + suffix;
}

std::string NewTraceId(const std::function<void(uint8_t*, size_t)>& random) {
  uint8_t bytes[16];
  random(bytes, sizeof bytes);
  // Marks a version 4 UUID: 0xff becomes 0x4f here and 0xbf in byte 8.
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

} // namespace Quorvane::Support
