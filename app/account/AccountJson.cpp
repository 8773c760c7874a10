/*
 * Checks the nesting before parsing, and parses with exceptions off, so either refusal comes back
 * as a discarded value.
 */
#include "app/account/AccountJson.h"

#include "platform/core/JsonText.h"

namespace Quorvane::Account {

nlohmann::json ParseJson(std::string_view text) {
  if (!Platform::JsonNestingWithin(text, kMaxJsonDepth))
    return nlohmann::json(nlohmann::json::value_t::discarded);
  return nlohmann::json::parse(text, nullptr, false);
}

} // namespace Quorvane::Account
