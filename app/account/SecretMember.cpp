/*
 * Walks a JSON text once with a small scanner, decoding the wanted member's string and skipping
 * the other values. TakeSecretMember drives the scanner through the top-level object and notes
 * where each matching string lies. The text is overwritten only after the whole object has been
 * read and the last match proved to be a string, so every other outcome leaves it untouched. The
 * scanner's steps share one cursor; a false answer ends the scan, since the cursor may then stand
 * anywhere.
 */
#include "app/account/SecretMember.h"

#include "platform/core/HexDigits.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace Quorvane::Account {

namespace {

using SecretText = WipedString::Text;

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Expects a code point up to U+10FFFF that is no surrogate, which Unicode makes sure of. U+00E9
// takes the second branch: 0xC0 | 3 and 0x80 | 0x29 give C3 A9.
void AppendUtf8(SecretText& out, uint32_t code) {
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
}

// The JSON scanner over the document's text: each step answers false when the text is not what
// valid JSON has there.
class Scanner {
public:
  explicit Scanner(const SecretText& text) : text_(text) {}

  size_t At() const { return at_; }
  bool Done() const { return at_ >= text_.size(); }
  // The '\0' at the end equals none of the characters the callers compare with, so they need no
  // end test of their own.
  char Peek() const { return Done() ? '\0' : text_[at_]; }
  void SkipSpace() {
    while (!Done() && IsSpace(text_[at_]))
      ++at_;
  }
  // On a mismatch the spaces stay skipped but the character is not consumed, so the caller can try
  // another one, as with ',' and then '}'.
  bool Take(char c) {
    SkipSpace();
    if (Peek() != c)
      return false;
    ++at_;
    return true;
  }

  // A string at the cursor (its opening quote included), decoded into `out` when given.
  bool String(SecretText* out) {
    if (Peek() != '"')
      return false;
    ++at_;
    while (!Done()) {
      const auto c = static_cast<unsigned char>(text_[at_]);
      if (c == '"') {
        ++at_;
        return true;
      }
      // JSON allows control characters in strings only as escapes.
      if (c < 0x20)
        return false;
      if (c == '\\') {
        if (!Escape(out))
          return false;
      } else if (c >= 0x80) {
        if (!Utf8Sequence(out))
          return false;
      } else {
        if (out)
          out->push_back(static_cast<char>(c));
        ++at_;
      }
    }
    return false;
  }

  // Any value at the cursor, skipped.
  bool SkipValue() {
    SkipSpace();
    const char c = Peek();
    if (c == '"')
      return String(nullptr);
    if (c == '{' || c == '[')
      return SkipContainer();
    // A number or a literal: the parser judges its spelling.
    const size_t from = at_;
    while (!Done() && !IsSpace(text_[at_]) && text_[at_] != ',' && text_[at_] != '}' &&
           text_[at_] != ']')
      ++at_;
    // An empty run means there was no value, as in {"a":}.
    return at_ > from;
  }

private:
  bool SkipContainer() {
    // The brackets still open, innermost last, each kept as the closer it needs. A list instead of
    // recursion keeps deep nesting off the call stack.
    std::vector<char> closers;
    do {
      const char c = Peek();
      if (c == '"') {
        if (!String(nullptr))
          return false;
        // Strings are passed whole, so brackets inside them do not count. The cursor is already
        // past the closing quote, and the jump to the loop's condition avoids the ++at_ below.
        continue;
      }
      if (Done())
        return false;
      if (c == '{')
        closers.push_back('}');
      else if (c == '[')
        closers.push_back(']');
      else if (c == '}' || c == ']') {
        if (closers.empty() || closers.back() != c)
          return false;
        closers.pop_back();
      }
      ++at_;
    } while (!closers.empty());
    return true;
  }

  bool Hex4(uint32_t& code) {
    if (at_ + 4 > text_.size())
      return false;
    code = 0;
    for (int i = 0; i < 4; ++i) {
      const int v = Platform::HexDigitValue(text_[at_ + i]);
      if (v < 0)
        return false;
      code = code << 4 | static_cast<uint32_t>(v);
    }
    at_ += 4;
    return true;
  }

  bool Escape(SecretText* out) {
    // Needs the backslash and one character after it.
    if (at_ + 1 >= text_.size())
      return false;
    const char e = text_[at_ + 1];
    at_ += 2;
    char plain = 0;
    switch (e) {
    case '"':
    case '\\':
    case '/':
      plain = e;
      break;
    case 'b':
      plain = '\b';
      break;
    case 'f':
      plain = '\f';
      break;
    case 'n':
      plain = '\n';
      break;
    case 'r':
      plain = '\r';
      break;
    case 't':
      plain = '\t';
      break;
    case 'u':
      return Unicode(out);
    default:
      return false;
    }
    if (out)
      out->push_back(plain);
    return true;
  }

  // After "\u": four hex digits, a high surrogate only with its low one after it.
  bool Unicode(SecretText* out) {
    uint32_t code = 0;
    if (!Hex4(code))
      return false;
    // A low surrogate cannot come first.
    if (code >= 0xDC00 && code <= 0xDFFF)
      return false;
    if (code >= 0xD800 && code <= 0xDBFF) {
      uint32_t low = 0;
      if (at_ + 2 > text_.size() || text_[at_] != '\\' || text_[at_ + 1] != 'u')
        return false;
      at_ += 2;
      if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF)
        return false;
      code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
    }
    if (out)
      AppendUtf8(*out, code);
    return true;
  }

  // One UTF-8 sequence of two to four bytes, shortest form, no surrogates, at most U+10FFFF.
  bool Utf8Sequence(SecretText* out) {
    const auto lead = static_cast<unsigned char>(text_[at_]);
    size_t length = 0;
    // Narrowed below for four leads: E0 and F0 raise the lower bound against overlong forms, ED
    // lowers the upper one against surrogates, and F4 does so against code points above U+10FFFF.
    // Leads C0 and C1 could only begin overlong forms and are refused outright.
    unsigned char low = 0x80, high = 0xBF; // the second byte's range
    if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      if (lead == 0xE0)
        low = 0xA0;
      if (lead == 0xED)
        high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      if (lead == 0xF0)
        low = 0x90;
      if (lead == 0xF4)
        high = 0x8F;
    } else {
      return false;
    }
    if (at_ + length > text_.size())
      return false;
    for (size_t i = 1; i < length; ++i) {
      const auto c = static_cast<unsigned char>(text_[at_ + i]);
      if (c < (i == 1 ? low : 0x80) || c > (i == 1 ? high : 0xBF))
        return false;
    }
    if (out)
      out->append(text_.data() + at_, length);
    at_ += length;
    return true;
  }

  const SecretText& text_;
  size_t at_ = 0;
};

} // namespace

SecretMember TakeSecretMember(SecretText& document, std::string_view key) {
  SecretMember result;
  Scanner scan(document);
  if (!scan.Take('{'))
    return result;
  // Offsets run from the opening quote to one past the closing quote.
  std::vector<std::pair<size_t, size_t>> values; // the matching members' string values
  // Wipes whatever was decoded so far, a half-read value or an earlier match included, so a
  // malformed result carries no text.
  auto malformed = [&result] {
    result.value.Wipe();
    result.kind = SecretMember::Kind::malformed;
    return std::move(result);
  };
  scan.SkipSpace();
  if (scan.Peek() != '}') {
    for (;;) {
      scan.SkipSpace();
      SecretText name;
      if (!scan.String(&name) || !scan.Take(':'))
        return malformed();
      scan.SkipSpace();
      // Compared after decoding, so a key written with escapes matches too.
      const bool ours = std::string_view(name.data(), name.size()) == key;
      if (ours && scan.Peek() == '"') {
        const size_t from = scan.At();
        // String appends to its target; without this wipe a repeated key would yield both values
        // run together.
        result.value.Wipe();
        if (!scan.String(&result.value.Mutable()))
          return malformed();
        values.emplace_back(from, scan.At());
        result.kind = SecretMember::Kind::found;
      } else {
        if (!scan.SkipValue())
          return malformed();
        if (ours) {
          // A later match that is no string overrides an earlier string, so the earlier text is
          // dropped.
          result.value.Wipe();
          result.kind = SecretMember::Kind::notString;
        }
      }
      // After a comma the loop demands another name, so {"a":1,} is malformed. What follows the
      // closing brace is not looked at.
      if (scan.Take(','))
        continue;
      if (scan.Take('}'))
        break;
      return malformed();
    }
  } else {
    scan.Take('}');
  }
  // Matches may have been noted even here, as when a string is followed by null under the same
  // key; the document still stays as it was.
  if (result.kind != SecretMember::Kind::found)
    return result;
  // All matches are blanked, not just the last. "tok" with its quotes spans five characters and
  // becomes "" and three spaces; the shortest value, "", is already two long, so from + 1 stays in
  // range.
  for (auto [from, to] : values) {
    document[from] = '"';
    document[from + 1] = '"';
    for (size_t i = from + 2; i < to; ++i)
      document[i] = ' ';
  }
  return result;
}

} // namespace Quorvane::Account
