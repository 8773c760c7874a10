#pragma once
// A small validating JSON reader that extracts one string at a key path; it builds no tree.
// It stays beside nlohmann on purpose: the token's tenant is compared byte for byte with the one
// the rendezvous names, so how it is read is fixed (a \u escape above 0x7F gives '?', bytes need
// not be UTF-8, a repeated key refuses the payload, nesting stops at 32), rules a general library
// does not offer; everything else in the tree reads JSON with nlohmann.

#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport::Json {

struct JsonCursor {
  std::string_view text;
  size_t position = 0;
  std::vector<std::string> keyPath;
  bool onPath = true;
  bool found = false;
  std::string value;
};

inline constexpr int kMaxDepth = 32;

// True when the value at the cursor is well formed; a string at the end of the key path is
// taken as the value (a later match replaces an earlier one).
bool ExtractString(JsonCursor& cursor, int depth);
bool ReadString(JsonCursor& cursor, std::string& out);
void SkipWhitespace(JsonCursor& cursor);

} // namespace Quorvane::Transport::Json
