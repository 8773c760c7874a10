#pragma once
// Parsing the services' answers and stored blobs. nlohmann-json parses without recursion but
// copies, compares and writes values recursively, so a value nested deeper than any real answer
// would exhaust the stack later on; such text counts as not JSON.

#include <nlohmann/json.hpp>

#include <string_view>

namespace Quorvane::Account {

constexpr size_t kMaxJsonDepth = 64;

// The parsed value, or a discarded one (is_discarded()) for text that is not JSON or is nested
// deeper than kMaxJsonDepth. Never throws.
nlohmann::json ParseJson(std::string_view text);

} // namespace Quorvane::Account
