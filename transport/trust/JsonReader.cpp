/*
 * Walks JSON text by recursive descent, checking it and picking out one string on the way.
 * ExtractString dispatches on the first character and calls ParseObject or ParseArray, which call
 * it back one level deeper. All progress lives in the shared JsonCursor: position moves forward
 * only, and onPath tells whether the keys entered so far match keyPath. A value may be found
 * before a later syntax error, so callers must check the return value before using it.
 */
#include "transport/trust/JsonReader.h"
#include "transport/base/Encoding.h"

#include <set>

namespace Quorvane::Transport::Json {
namespace {

bool IsWhitespace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool AtEnd(const JsonCursor& c) {
  return c.position >= c.text.size();
}
char Peek(const JsonCursor& c) {
  return c.text[c.position];
}

bool ParseObject(JsonCursor& c, int depth) {
  ++c.position; // "{"
  SkipWhitespace(c);
  if (!AtEnd(c) && Peek(c) == '}') {
    ++c.position;
    return true;
  }
  std::set<std::string> seen;
  for (;;) {
    SkipWhitespace(c);
    std::string key;
    if (!ReadString(c, key))
      return false;
    if (!seen.insert(key).second)
      return false;
    SkipWhitespace(c);
    if (AtEnd(c) || Peek(c) != ':')
      return false;
    ++c.position;
    bool saved = c.onPath;
    // With keyPath {"sl","tenantId"}, the outer object (depth 0) compares with "sl" and the one
    // inside it (depth 1) with "tenantId", whose string is then read at depth 2, the path's
    // length. Restoring the flag afterwards lets later siblings be compared afresh.
    c.onPath = saved && depth < static_cast<int>(c.keyPath.size()) &&
               key == c.keyPath[static_cast<size_t>(depth)];
    bool ok = ExtractString(c, depth + 1);
    c.onPath = saved;
    if (!ok)
      return false;
    SkipWhitespace(c);
    if (AtEnd(c))
      return false;
    char next = Peek(c);
    ++c.position;
    if (next == '}')
      return true;
    if (next != ',')
      return false;
  }
}

bool ParseArray(JsonCursor& c, int depth) {
  ++c.position; // "["
  SkipWhitespace(c);
  if (!AtEnd(c) && Peek(c) == ']') {
    ++c.position;
    return true;
  }
  // The empty array was handled above, so a value is required after each comma and "[1,]" fails.
  for (;;) {
    if (!ExtractString(c, depth + 1))
      return false;
    SkipWhitespace(c);
    if (AtEnd(c))
      return false;
    char next = Peek(c);
    ++c.position;
    if (next == ']')
      return true;
    if (next != ',')
      return false;
  }
}

} // namespace

void SkipWhitespace(JsonCursor& c) {
  while (!AtEnd(c) && IsWhitespace(Peek(c)))
    ++c.position;
}

bool ReadString(JsonCursor& c, std::string& out) {
  if (AtEnd(c) || Peek(c) != '"')
    return false;
  ++c.position;
  out.clear();
  for (;;) {
    if (AtEnd(c))
      return false;
    unsigned char b = static_cast<unsigned char>(Peek(c));
    ++c.position;
    if (b == '"')
      return true;
    if (b < 0x20)
      return false;
    if (b != '\\') {
      out += static_cast<char>(b);
      continue;
    }
    if (AtEnd(c))
      return false;
    char e = Peek(c);
    ++c.position;
    switch (e) {
    case '"':
    case '\\':
    case '/':
      out += e;
      break;
    case 'b':
      out += '\x08';
      break;
    case 'f':
      out += '\x0c';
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
      // position never exceeds the text size here, so the subtraction cannot wrap.
      if (c.text.size() - c.position < 4)
        return false;
      unsigned unit = 0;
      for (int i = 0; i < 4; ++i) {
        int v = Encoding::HexDigitValue(c.text[c.position + static_cast<size_t>(i)]);
        if (v < 0)
          return false;
        unit = (unit << 4) | static_cast<unsigned>(v);
      }
      c.position += 4;
      out += unit < 0x80 ? static_cast<char>(unit) : '?';
      break;
    }
    default:
      return false;
    }
  }
}

bool ExtractString(JsonCursor& c, int depth) {
  SkipWhitespace(c);
  // Bounds the recursion, so deeply nested input cannot exhaust the stack.
  if (depth > kMaxDepth || AtEnd(c))
    return false;
  char first = Peek(c);
  if (first == '"') {
    std::string s;
    if (!ReadString(c, s))
      return false;
    if (c.keyPath.size() == static_cast<size_t>(depth) && c.onPath) {
      c.value = std::move(s);
      c.found = true;
    }
    return true;
  }
  if (first == '{')
    return ParseObject(c, depth);
  if (first == '[')
    return ParseArray(c, depth);
  std::string_view rest = c.text.substr(c.position);
  for (std::string_view word : {"true", "null", "false"}) {
    if (rest.substr(0, word.size()) == word) {
      c.position += word.size();
      return true;
    }
  }
  size_t start = c.position;
  while (!AtEnd(c) && std::string_view("+-0123456789.eE").find(Peek(c)) != std::string_view::npos)
    ++c.position;
  // An empty run means the character starts no JSON value.
  return c.position > start;
}

} // namespace Quorvane::Transport::Json
