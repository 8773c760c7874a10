#pragma once
// Takes one string member out of a JSON document before any JSON parser sees it. A parser copies
// every string it reads into buffers of its own (the one behind its error messages among them)
// and frees them without wiping; a secret member is therefore read here, straight from the text,
// into a wiped string, and its value in the text is overwritten with an empty string and spaces,
// so the document keeps its shape and its length and still parses.
//
// Only members of the top-level object count; a key may be written with escapes, and when it
// appears more than once the last one wins, as with the parser the rest of the document goes to.
//
// Threads: a plain function.

#include "base/WipingAllocator.h"

#include <optional>
#include <string_view>

namespace Quorvane::Account {

struct SecretMember {
  enum class Kind {
    absent,    // no such member (or the text is no object)
    notString, // the member's value is not a string
    malformed, // the text breaks off, or the value is no valid JSON string
    found
  } kind = Kind::absent;
  WipedString value; // found: the decoded string
};

// Reads the last top-level member named `key` and blanks every such member's string value in
// `document`. The document is left as it was unless the answer is `found`.
SecretMember TakeSecretMember(WipedString::Text& document, std::string_view key);

} // namespace Quorvane::Account
