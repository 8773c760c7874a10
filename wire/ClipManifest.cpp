/*
 * Converts between the manifest's bytes and a list of file names with sizes. Decode reads a 4-byte
 * count, then for each entry a 2-byte name length, the name and an 8-byte size. Each name passes
 * through SanitizeName, and one refusal ends the whole decode; only a complete list reaches
 * UniquifyNames. Encode writes the same layout without checking it.
 */
#include "wire/ClipManifest.h"

#include "wire/ByteOrder.h"
#include "wire/Utf8.h"

#include <algorithm>
#include <map>
#include <set>

namespace Quorvane::Stream {

uint64_t ClipManifest::ReadLittleEndian(std::span<const uint8_t> bytes, size_t at, size_t count) {
  return LoadLittleEndian(bytes, at, count);
}

std::vector<uint8_t> ClipManifest::AsciiUppercased(std::span<const uint8_t> bytes) {
  std::vector<uint8_t> out(bytes.begin(), bytes.end());
  for (auto& b : out)
    if (b >= 'a' && b <= 'z')
      b = static_cast<uint8_t>(b - 'a' + 'A');
  return out;
}

bool ClipManifest::IsReservedDeviceName(std::span<const uint8_t> name) {
  // Only the part before the first dot counts, less its trailing spaces: "AUX  .txt" is reduced to
  // "AUX" and is reserved.
  auto dot = std::find(name.begin(), name.end(), uint8_t{'.'});
  auto base = name.first(static_cast<size_t>(dot - name.begin()));
  while (!base.empty() && base.back() == ' ')
    base = base.first(base.size() - 1);
  std::vector<uint8_t> upper = AsciiUppercased(base);
  std::string s(upper.begin(), upper.end());
  static const char* kNames[] = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  for (const char* n : kNames)
    if (s == n)
      return true;
  // Just the digits 1 to 9 are reserved, so COM0 and COM10 are ordinary names.
  return s.size() == 4 && (s.starts_with("COM") || s.starts_with("LPT")) && s[3] >= '1' &&
         s[3] <= '9';
}

std::optional<std::string> ClipManifest::SanitizeName(std::span<const uint8_t> name) {
  size_t start = 0;
  // Both separators count, whichever system the name came from; "a/b/" leaves nothing behind the
  // last one and is refused below.
  for (size_t i = 0; i < name.size(); ++i)
    if (name[i] == '/' || name[i] == '\\')
      start = i + 1;
  auto last = name.subspan(start);
  if (last.empty() || last.size() > kMaxNameBytes)
    return std::nullopt;
  if ((last.size() == 1 && last[0] == '.') ||
      (last.size() == 2 && last[0] == '.' && last[1] == '.'))
    return std::nullopt;
  for (uint8_t b : last)
    if (b < 0x20 || b == ':' || b == 0x7F)
      return std::nullopt;
  if (last.back() == ' ' || last.back() == '.')
    return std::nullopt;
  if (IsReservedDeviceName(last))
    return std::nullopt;
  if (!IsValidUtf8(last))
    return std::nullopt;
  return std::string(last.begin(), last.end());
}

namespace {
std::string Upper(std::string_view s) {
  auto u = ClipManifest::AsciiUppercased(AsBytes(s));
  return std::string(u.begin(), u.end());
}
} // namespace

void ClipManifest::UniquifyNames(std::vector<Entry>& entries) {
  // Holds the folded form of each name given out so far, offered or generated.
  std::set<std::string> taken;
  std::map<std::string, uint64_t> nextNumber;
  for (auto& entry : entries) {
    std::string offered = Upper(entry.name);
    if (taken.insert(offered).second)
      continue;
    size_t dot = entry.name.rfind('.');
    // A dot in first place starts a hidden file's name, not an extension: a second ".bashrc"
    // becomes ".bashrc (2)".
    bool hasExtension = dot != std::string::npos && dot != 0;
    std::string stem = hasExtension ? entry.name.substr(0, dot) : entry.name;
    std::string extension = hasExtension ? entry.name.substr(dot) : std::string();
    // Resuming at the number after the last one used spares a long run of equal names from trying
    // every earlier number again.
    auto it = nextNumber.find(offered);
    uint64_t number = it == nextNumber.end() ? 2 : it->second;
    std::string candidate;
    for (;; ++number) {
      const std::string counter = " (" + std::to_string(number) + ")";
      // The new name must still fit the file system: shorten the stem at a character boundary.
      // An extension so long that no character of the stem would be left is not kept apart:
      // the whole name is shortened instead, so the name never loses its stem.
      const size_t firstChar = std::max<size_t>(1, Utf8SequenceLength(AsBytes(stem)));
      // With " (2)" an extension of 250 bytes still fits beside a one-byte stem (4 + 250 + 1 =
      // 255); one of 251 does not.
      const bool keepExtension =
          !extension.empty() && counter.size() + extension.size() + firstChar <= kMaxNameBytes;
      const std::string& base = keepExtension ? stem : entry.name;
      const std::string tail = keepExtension ? counter + extension : counter;
      candidate = Utf8Prefix(base, kMaxNameBytes - tail.size()) + tail;
      if (!taken.contains(Upper(candidate)))
        break;
    }
    taken.insert(Upper(candidate));
    nextNumber[offered] = number + 1;
    entry.name = Utf8Repaired(AsBytes(candidate));
  }
}

std::optional<std::vector<ClipManifest::Entry>>
ClipManifest::Decode(std::span<const uint8_t> bytes) {
  if (bytes.size() < 4)
    return std::nullopt;
  uint64_t count = ReadLittleEndian(bytes, 0, 4);
  if (count > kMaxEntries)
    return std::nullopt;
  std::vector<Entry> entries;
  uint64_t total = 0;
  size_t pos = 4;
  for (uint64_t i = 0; i < count; ++i) {
    if (bytes.size() - pos < 2)
      return std::nullopt;
    size_t nameLength = ReadLittleEndian(bytes, pos, 2);
    pos += 2;
    // pos never exceeds the size, so the subtraction cannot wrap. The 8 covers the size field
    // behind the name, which is then read without a further check.
    if (bytes.size() - pos < nameLength + 8)
      return std::nullopt;
    auto name = SanitizeName(bytes.subspan(pos, nameLength));
    if (!name)
      return std::nullopt;
    pos += nameLength;
    uint64_t size = ReadLittleEndian(bytes, pos, 8);
    // Comparing with what is left, rather than adding first, keeps a huge size from wrapping the
    // sum; total never passes kMaxTotalBytes.
    if (size > kMaxTotalBytes - total)
      return std::nullopt;
    total += size;
    entries.push_back({std::move(*name), size});
    pos += 8;
  }
  // Bytes left over after the last entry mean that count and content disagree, so the list is
  // refused.
  if (pos != bytes.size())
    return std::nullopt;
  UniquifyNames(entries);
  return entries;
}

std::vector<uint8_t> ClipManifest::Encode(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out;
  ByteWriter w(out);
  w.U32(static_cast<uint32_t>(entries.size()));
  for (const auto& e : entries) {
    w.U16(static_cast<uint16_t>(e.name.size()));
    w.Bytes(AsBytes(e.name));
    w.U64(e.size);
  }
  return out;
}

} // namespace Quorvane::Stream
