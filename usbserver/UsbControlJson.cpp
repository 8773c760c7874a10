/*
 * Turns JSON text into a Json tree, writes a tree back as compact text, and packs lengths into
 * four bytes. Parse clears its output and runs a Parser, whose Value picks a reader from the next
 * character; arrays and objects call Value again one level deeper, and all readers share one
 * forward-moving cursor. Serialize walks the tree through SerializeInto, with NumberInto and Quote
 * writing numbers and strings. The typed getters share Lookup, which rests on Get. Number reading
 * is laxer than writing: ".5" and "+1" are accepted but come back as "0.5" and "1".
 */
#include "usbserver/UsbControlJson.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace Quorvane::Usb::QuorvaneUsbControl {
namespace {

// Good for one text only, since the cursor is never reset. After any reader returns false the
// cursor and the output may be left halfway, so a failure must end the whole parse.
class Parser {
public:
  explicit Parser(std::string_view text) : s_(text) {}

  bool Top(Json& out) {
    if (!Value(out, 0))
      return false;
    // Only white space may follow the value: for "1 2" the cursor stops at the 2, short of the
    // end, and the text is refused.
    SkipSpace();
    return pos_ == s_.size();
  }

private:
  void SkipSpace() {
    while (pos_ < s_.size() &&
           (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
      ++pos_;
  }

  bool Literal(std::string_view word) {
    // substr cuts the piece short at the end of the text, so "tru" just compares unequal. The
    // cursor stays put on a mismatch, which lets Value try the next word.
    if (s_.substr(pos_, word.size()) != word)
      return false;
    pos_ += word.size();
    return true;
  }

  bool Value(Json& out, int depth) {
    // Bounds the recursion before anything is read. The top value has depth 0, so 33 nested arrays
    // reach depth 32 and pass; a 34th array, or even a number inside the 33rd, has depth 33 and is
    // refused.
    if (depth > kMaxDepth)
      return false;
    SkipSpace();
    if (pos_ >= s_.size())
      return false;
    char c = s_[pos_];
    if (c == '"') {
      out.kind = Json::kString;
      return Str(out.text);
    }
    if (c == '[')
      return Array(out, depth);
    if (c == '{')
      return Object(out, depth);
    // What follows the word is not looked at here: in "truex" the x is left for the caller, which
    // finds neither a separator nor the end and refuses.
    if (Literal("true")) {
      out.kind = Json::kBool;
      out.flag = true;
      return true;
    }
    if (Literal("false")) {
      out.kind = Json::kBool;
      out.flag = false;
      return true;
    }
    if (Literal("null")) {
      out.kind = Json::kNull;
      return true;
    }
    // Any other character ends up here too; "nan" is refused because Number finds no digit.
    return Number(out);
  }

  bool Array(Json& out, int depth) {
    out.kind = Json::kArray;
    ++pos_;
    SkipSpace();
    // The empty array is settled before the loop, so the loop can demand a value after each comma.
    // That is why "[1,]" fails.
    if (pos_ < s_.size() && s_[pos_] == ']') {
      ++pos_;
      return true;
    }
    for (;;) {
      Json item;
      if (!Value(item, depth + 1))
        return false;
      out.items.push_back(std::move(item));
      SkipSpace();
      if (pos_ >= s_.size())
        return false;
      char c = s_[pos_++];
      if (c == ']')
        return true;
      if (c != ',')
        return false;
    }
  }

  bool Object(Json& out, int depth) {
    out.kind = Json::kObject;
    ++pos_;
    SkipSpace();
    if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      return true;
    }
    for (;;) {
      SkipSpace();
      std::string key;
      // Str insists on an opening quote, which refuses bare keys and also the "}" after a trailing
      // comma.
      if (!Str(key))
        return false;
      SkipSpace();
      if (pos_ >= s_.size() || s_[pos_] != ':')
        return false;
      ++pos_;
      Json value;
      if (!Value(value, depth + 1))
        return false;
      // Repeated keys are all kept in reading order; Get then finds the first.
      out.members.emplace_back(std::move(key), std::move(value));
      SkipSpace();
      if (pos_ >= s_.size())
        return false;
      char c = s_[pos_++];
      if (c == '}')
        return true;
      if (c != ',')
        return false;
    }
  }

  // The lenient rule of the format: the longest run of digits, '.', 'e', 'E', '+' and '-' after
  // an optional minus, converted whole. from_chars keeps it independent of the locale; it takes
  // no leading plus, so one is stepped over here.
  bool Number(Json& out) {
    size_t start = pos_;
    if (pos_ < s_.size() && s_[pos_] == '-')
      ++pos_;
    bool digit = false;
    // strchr also matches the terminating zero of its list, so without the last test a NUL byte in
    // the text would count as part of the number.
    while (pos_ < s_.size() && std::strchr("0123456789.eE+-", s_[pos_]) && s_[pos_] != '\0') {
      digit |= s_[pos_] >= '0' && s_[pos_] <= '9';
      ++pos_;
    }
    if (!digit)
      return false;
    const char* first = s_.data() + start;
    const char* last = s_.data() + pos_;
    // A digit was seen, so the run is not empty. After the plus is dropped a second sign must be
    // refused here, or "+-1" would be read as -1.
    if (*first == '+') {
      ++first;
      if (first < last && (*first == '-' || *first == '+'))
        return false;
    }
    double v = 0;
    auto r = std::from_chars(first, last, v, std::chars_format::general);
    if (r.ec == std::errc::result_out_of_range) {
      // strtod's answer for a value beyond the range: infinity or zero with the sign.
      bool negative = *first == '-';
      bool tiny = false;
      for (const char* p = first; p < last; ++p)
        if (*p == 'e' || *p == 'E') {
          tiny = p + 1 < last && p[1] == '-';
          break;
        }
      v = tiny ? (negative ? -0.0 : 0.0) : (negative ? -HUGE_VAL : HUGE_VAL);
    } else if (r.ec != std::errc()) {
      return false;
    }
    // The run is taken greedily, so "1-2" arrives whole; from_chars stops after the 1 and the rest
    // makes the number invalid.
    if (r.ptr != last)
      return false;
    out.kind = Json::kNumber;
    out.number = v;
    return true;
  }

  bool Hex4(uint32_t& unit) {
    if (s_.size() - pos_ < 4)
      return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      char c = s_[pos_++];
      unit <<= 4;
      if (c >= '0' && c <= '9')
        unit |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        unit |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        unit |= uint32_t(c - 'A' + 10);
      else
        return false;
    }
    return true;
  }

  // Str passes no surrogate halves, and a joined pair is at most 0x10FFFF, so four bytes suffice.
  // For 0xE9 the two-byte branch gives 0xC3 (0xC0 | 3) and 0xA9 (0x80 | 0x29).
  static void PutUtf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xF0 | (cp >> 18));
      out += char(0x80 | ((cp >> 12) & 0x3F));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
  }

  bool Str(std::string& out) {
    if (pos_ >= s_.size() || s_[pos_] != '"')
      return false;
    ++pos_;
    out.clear();
    for (;;) {
      if (pos_ >= s_.size())
        return false;
      // Unsigned, so that bytes from 0x80 up are not negative where char is signed and then
      // refused as control characters below.
      unsigned char c = static_cast<unsigned char>(s_[pos_++]);
      if (c == '"')
        return true;
      if (c < 0x20)
        return false;
      if (c != '\\') {
        out += char(c);
        continue;
      }
      if (pos_ >= s_.size())
        return false;
      char e = s_[pos_++];
      switch (e) {
      case '"':
      case '/':
      case '\\':
        out += e;
        break;
      case 'b':
        out += '\b';
        break;
      case 'f':
        out += '\f';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 't':
        out += '\t';
        break;
      case 'u': {
        uint32_t unit = 0;
        if (!Hex4(unit))
          return false;
        // A low surrogate is valid only as the second half of a pair, which the next branch
        // consumes itself.
        if (unit >= 0xDC00 && unit <= 0xDFFF)
          return false;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          uint32_t low = 0;
          if (s_.size() - pos_ < 2 || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
            return false;
          pos_ += 2;
          if (!Hex4(low) || low < 0xDC00 || low > 0xDFFF)
            return false;
          // Each half carries ten bits: d83d and de00 give 0x10000 + 0x3D * 0x400 + 0x200 =
          // 0x1F600.
          unit = 0x10000 + (unit - 0xD800) * 0x400 + (low - 0xDC00);
        }
        PutUtf8(out, unit);
        break;
      }
      default:
        return false;
      }
    }
  }

  std::string_view s_;
  // Never beyond s_.size(); the unsigned subtractions in Hex4 and Str would wrap otherwise.
  size_t pos_ = 0;
};

// No conversion between kinds, and no search past the first match: if that member has another
// kind, the fallback is returned even when a later duplicate would fit.
template <typename T, typename Pick>
T Lookup(const Json& j, std::string_view key, uint32_t kind, T fallback, Pick pick) {
  const Json* v = j.Get(key);
  return v && v->kind == kind ? pick(*v) : fallback;
}

void SerializeInto(const Json& v, std::string& out);

void NumberInto(double d, std::string& out) {
  char buf[64];
  if (!std::isfinite(d)) {
    out += "null"; // JSON has no spelling for these
    return;
  }
  // Only values inside the int64 range may be converted; anything else is undefined.
  if (d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
    long long i = static_cast<long long>(d);
    // Whole values are written without fraction or exponent. Negative zero becomes integer 0,
    // which compares equal, so its sign is lost.
    if (static_cast<double>(i) == d) {
      auto r = std::to_chars(buf, buf + sizeof buf, i);
      out.append(buf, r.ptr);
      return;
    }
  }
  // Seventeen significant digits are enough to read the same double back, at the price of 0.1
  // appearing as 0.10000000000000001.
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::general, 17);
  out.append(buf, r.ptr);
}

void SerializeInto(const Json& v, std::string& out) {
  switch (v.kind) {
  case Json::kBool:
    out += v.flag ? "true" : "false";
    return;
  case Json::kNumber:
    NumberInto(v.number, out);
    return;
  case Json::kString:
    out += Quote(v.text);
    return;
  case Json::kArray:
    out += '[';
    for (size_t i = 0; i < v.items.size(); ++i) {
      if (i)
        out += ',';
      SerializeInto(v.items[i], out);
    }
    out += ']';
    return;
  case Json::kObject:
    out += '{';
    for (size_t i = 0; i < v.members.size(); ++i) {
      if (i)
        out += ',';
      out += Quote(v.members[i].first);
      out += ':';
      SerializeInto(v.members[i].second, out);
    }
    out += '}';
    return;
  // kind is a plain integer, so values outside the enum land here along with kNull and still give
  // valid JSON.
  default:
    out += "null";
  }
}

} // namespace

// The result points into members, so it is valid only while that vector is unchanged and this
// object lives.
const Json* Json::Get(std::string_view key) const {
  if (kind != kObject)
    return nullptr;
  for (const auto& m : members)
    if (m.first == key)
      return &m.second;
  return nullptr;
}

std::string Json::Str(std::string_view key, const std::string& fallback) const {
  return Lookup(*this, key, kString, fallback, [](const Json& v) { return v.text; });
}

bool Json::Flag(std::string_view key, bool fallback) const {
  return Lookup(*this, key, kBool, fallback, [](const Json& v) { return v.flag; });
}

double Json::Num(std::string_view key, double fallback) const {
  return Lookup(*this, key, kNumber, fallback, [](const Json& v) { return v.number; });
}

bool Parse(std::string_view text, Json& out) {
  // Array and Object append, so old content would mix with the new. The text must therefore not
  // view a string held by out.
  out = Json{};
  return Parser(text).Top(out);
}

std::string Quote(std::string_view text) {
  std::string out = "\"";
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '"' || c == '\\') {
      out += '\\';
      out += char(c);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else if (c < 0x80) {
      out += char(c);
    } else {
      // The lead byte's high bits give the sequence length: 0xE2 means 3. A stray continuation
      // byte gives 0 and is replaced.
      size_t len = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
      bool whole = len != 0 && i + len <= n;
      for (size_t k = 1; whole && k < len; ++k)
        whole = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
      if (!whole) {
        // Only the one byte is consumed, so a cut-off pair such as E2 82 yields two replacements.
        out += "\\ufffd";
        continue;
      }
      out.append(text.substr(i, len));
      i += len - 1;
    }
  }
  out += '"';
  return out;
}

std::string Serialize(const Json& value) {
  std::string out;
  SerializeInto(value, out);
  return out;
}

void EncodeLength(uint32_t length, uint8_t out[4]) {
  for (int i = 0; i < 4; ++i)
    out[i] = uint8_t(length >> (8 * i));
}

uint32_t DecodeLength(const uint8_t in[4]) {
  // Each byte is widened before shifting; a plain uint8_t would become int, and a high byte of
  // 0x80 or more would reach the sign bit.
  return uint32_t(in[0]) | uint32_t(in[1]) << 8 | uint32_t(in[2]) << 16 | uint32_t(in[3]) << 24;
}

} // namespace Quorvane::Usb::QuorvaneUsbControl
