/*
 * Trims, cuts and counts text by character instead of by byte. The public functions repair their
 * input first and then find cut points from the bytes that start a character. Results come from
 * the repaired copy, so they can differ from the bytes passed in.
 */
#include "app/support/SupportText.h"

#include "wire/Utf8.h"

#include <vector>

namespace Quorvane::Support {

namespace {
// Byte offsets of each character's start in valid UTF-8, plus the end.
std::vector<size_t> Starts(const std::string& s) {
  // Bytes of the form 10xxxxxx continue a character and are skipped: "aé" gives 0, 1, 3.
  std::vector<size_t> starts;
  for (size_t i = 0; i < s.size(); ++i)
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80)
      starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

// Gives the byte length of the white space at i, or 0 if there is none.
size_t SpaceAt(const std::string& s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r'))
    return 1;
  std::string_view rest(s.data() + i, s.size() - i);
  for (std::string_view w : {"\xC2\x85", "\xC2\xA0", "\xE2\x80\xA8", "\xE2\x80\xA9"})
    if (rest.substr(0, w.size()) == w)
      return w.size();
  return 0;
}
} // namespace

std::string TrimSpace(std::string_view text) {
  std::string s = Stream::Utf8Repaired(Stream::AsBytes(text));
  size_t begin = 0;
  while (begin < s.size())
    if (size_t n = SpaceAt(s, begin))
      begin += n;
    else
      break;
  std::vector<size_t> starts = Starts(s);
  size_t end = s.size();
  for (size_t k = starts.size() - 1; k-- > 0;) {
    // Stops at begin, so text made only of spaces leaves end equal to begin and gives an empty
    // result.
    size_t at = starts[k];
    if (at < begin || SpaceAt(s, at) != starts[k + 1] - at)
      break;
    end = at;
  }
  return end > begin ? s.substr(begin, end - begin) : std::string();
}

std::string PrefixChars(std::string_view text, size_t count) {
  std::string s = Stream::Utf8Repaired(Stream::AsBytes(text));
  std::vector<size_t> starts = Starts(s);
  return count + 1 >= starts.size() ? s : s.substr(0, starts[count]);
}

std::string SuffixChars(std::string_view text, size_t count) {
  std::string s = Stream::Utf8Repaired(Stream::AsBytes(text));
  size_t at = s.size();
  // Stepping back over continuation bytes until a start byte is counted leaves the cut on a
  // character boundary.
  for (size_t seen = 0; at > 0 && seen < count;) {
    --at;
    if ((static_cast<unsigned char>(s[at]) & 0xC0) != 0x80)
      ++seen;
  }
  return s.substr(at);
}

size_t CountChars(std::string_view text) {
  return Starts(Stream::Utf8Repaired(Stream::AsBytes(text))).size() - 1;
}

} // namespace Quorvane::Support
