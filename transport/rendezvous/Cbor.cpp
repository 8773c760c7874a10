/*
 * Writes and reads the CBOR of rendezvous messages. The writers append to the caller's vector,
 * with CborWriteHead choosing the shortest head. CborDecodeItem builds a CborValue tree by
 * recursion, moving one shared position through the input and checking lengths, counts and depth
 * before it relies on them. The field readers then go through Find, so the first of several equal
 * keys wins and a value that is not a map reads like an absent key.
 */
#include "transport/rendezvous/Cbor.h"

#include <cstring>

#include "transport/crypto/Base64.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Transport::Rendezvous {

// The result points into this value's own map, so it is valid only until that map is changed or
// destroyed.
const CborValue* CborValue::Find(std::string_view key) const {
  if (kind != CborKind::Map)
    return nullptr;
  for (const auto& pair : map) {
    if (pair.first == key)
      return &pair.second;
  }
  return nullptr;
}

// Text and bytes are wiped whatever kind says, so strings left in a partly decoded value go too.
// Map keys are wiped like values.
void CborWipe(CborValue& value) {
  Crypto::SecureZero(value.text.data(), value.text.size());
  Crypto::SecureZero(value.bytes.data(), value.bytes.size());
  for (CborValue& item : value.array)
    CborWipe(item);
  for (CborPair& pair : value.map) {
    Crypto::SecureZero(pair.first.data(), pair.first.size());
    CborWipe(pair.second);
  }
}

// The major type, 0 to 7, fills the top three bits and the argument follows big-endian. Example:
// type 3 with 500 gives m = 0x60, then 0x60 + 25 = 0x79, then 0x01 0xF4.
void CborWriteHead(std::vector<uint8_t>& out, uint8_t majorType, uint64_t argument) {
  const uint8_t m = static_cast<uint8_t>(majorType << 5);
  int width;
  if (argument < 24) {
    out.push_back(static_cast<uint8_t>(m + argument));
    return;
  } else if (argument <= 0xFF) {
    out.push_back(m + 24);
    width = 1;
  } else if (argument <= 0xFFFF) {
    out.push_back(m + 25);
    width = 2;
  } else if (argument <= 0xFFFFFFFFull) {
    out.push_back(m + 26);
    width = 4;
  } else {
    out.push_back(m + 27);
    width = 8;
  }
  for (int i = width - 1; i >= 0; --i)
    out.push_back(static_cast<uint8_t>(argument >> (8 * i)));
}

void CborWriteText(std::vector<uint8_t>& out, std::string_view text) {
  CborWriteHead(out, 3, text.size());
  out.insert(out.end(), text.begin(), text.end());
}

void CborWriteUint(std::vector<uint8_t>& out, uint64_t value) {
  CborWriteHead(out, 0, value);
}

void CborWriteBytes16(std::vector<uint8_t>& out, const uint8_t bytes[16]) {
  // The head of a 16-byte byte string, as CborWriteHead would build it: 2 << 5 is 0x40, plus 16.
  out.push_back(0x50);
  out.insert(out.end(), bytes, bytes + 16);
}

void CborWriteBytes(std::vector<uint8_t>& out, const uint8_t* data, size_t length) {
  CborWriteHead(out, 2, length);
  // With length 0 data is not used, so it may be null; the output is the single head byte 0x40.
  if (length != 0)
    out.insert(out.end(), data, data + length);
}

// Callers start at depth 0, and an item at depth 8 is still read. Bytes left after the item are no
// error; a caller that wants the whole input used must compare position with length. After a
// failure position stays where reading stopped.
bool CborDecodeItem(const uint8_t* data, size_t length, size_t& position, CborValue& out,
                    int depth) {
  if (depth > kCborMaxDepth)
    return false;
  // Also establishes that position does not exceed length, which keeps the subtractions length -
  // position below from wrapping around.
  if (position >= length)
    return false;
  const uint8_t initial = data[position++];
  const uint8_t info = initial & 0x1F;
  const uint8_t major = initial >> 5;
  uint64_t argument = 0;
  if (info < 24) {
    argument = info;
  } else if (info <= 27) {
    // Values 24 to 27 stand for widths 1, 2, 4 and 8. Example: head 0x19 has info 25, so 1 << 1 =
    // 2 bytes follow.
    const size_t width = size_t{1} << (info - 24);
    if (length - position < width)
      return false;
    for (size_t i = 0; i < width; ++i)
      argument = (argument << 8) | data[position + i];
    position += width;
  } else {
    // 28 to 30 are reserved and 31 marks indefinite length, so only items that state their length
    // up front are read.
    return false;
  }

  switch (major) {
  case 0:
    out.kind = CborKind::Uint;
    out.number = argument;
    return true;
  case 2:
  case 3: {
    // Compared as 64 bits against what is left, before the cast and the copy, so a huge claimed
    // length fails without an allocation.
    if (argument > length - position)
      return false;
    const uint8_t* start = data + position;
    const size_t n = static_cast<size_t>(argument);
    if (major == 2) {
      out.kind = CborKind::Bytes;
      out.bytes.assign(start, start + n);
    } else {
      out.kind = CborKind::Text;
      out.text.assign(reinterpret_cast<const char*>(start), n);
    }
    position += n;
    return true;
  }
  case 4: {
    // The elements are allocated before any of them is read, so the claimed count has to be
    // bounded first. The limit holds per array, not for the whole tree.
    if (argument > kCborMaxEntries)
      return false;
    out.kind = CborKind::Array;
    out.array.clear();
    out.array.resize(static_cast<size_t>(argument));
    for (auto& element : out.array) {
      if (!CborDecodeItem(data, length, position, element, depth + 1))
        return false;
    }
    return true;
  }
  case 5: {
    if (argument > kCborMaxEntries)
      return false;
    out.kind = CborKind::Map;
    out.map.clear();
    out.map.reserve(static_cast<size_t>(argument));
    for (uint64_t i = 0; i < argument; ++i) {
      CborValue key;
      if (!CborDecodeItem(data, length, position, key, depth + 1))
        return false;
      if (key.kind != CborKind::Text)
        return false;
      CborValue value;
      if (!CborDecodeItem(data, length, position, value, depth + 1))
        return false;
      out.map.push_back(CborPair{std::move(key.text), std::move(value)});
    }
    return true;
  }
  case 7:
    // 20 is false and 21 true. Below, 22 (null) and 23 (undefined) both become Null, and readers
    // cannot tell them apart.
    if (argument == 20 || argument == 21) {
      out.kind = CborKind::Bool;
      out.boolean = argument == 21 ? 1 : 0;
      return true;
    }
    if (argument == 22 || argument == 23) {
      out.kind = CborKind::Null;
      return true;
    }
    return false;
  default: // negative integers and tags
    return false;
  }
}

bool CborFindText(const CborValue& map, std::string_view key, std::string& out) {
  const CborValue* value = map.Find(key);
  if (value == nullptr || value->kind != CborKind::Text)
    return false;
  out = value->text;
  return true;
}

// Accepts a byte string or Base64 text. An empty byte string returns false but has already emptied
// out; the other refusals leave out as it was.
bool CborReadBytes(const CborValue& map, std::string_view key, std::vector<uint8_t>& out) {
  const CborValue* value = map.Find(key);
  if (value == nullptr)
    return false;
  if (value->kind == CborKind::Bytes) {
    out = value->bytes;
    return !out.empty();
  }
  if (value->kind != CborKind::Text)
    return false;
  const std::string& text = value->text;
  // Refusing empty text here keeps the result non-empty: text that passes the comparison below
  // cannot stem from zero bytes.
  if (text.empty() || text.size() % 4 != 0)
    return false;
  std::vector<uint8_t> decoded;
  if (!Encoding::Base64Decode(text, decoded))
    return false;
  // The decoder is lenient; only the canonical spelling of the bytes is accepted. The spelling
  // made to compare is the secret's as much as the text is, and goes as the decoded bytes do.
  std::string canonical = Encoding::Base64Encode(decoded.data(), decoded.size());
  // Example: 01 02 is spelled "AQI=". "AQJ=" differs only in unused trailing bits; if the decoder
  // lets it through as the same two bytes, they encode back to "AQI=" and the text is refused.
  const bool same = canonical == text;
  Crypto::SecureZero(canonical.data(), canonical.size());
  if (!same) {
    Crypto::SecureZero(decoded.data(), decoded.size());
    return false;
  }
  out = std::move(decoded);
  return true;
}

bool CborFindUint(const CborValue& map, std::string_view key, uint64_t& out) {
  const CborValue* value = map.Find(key);
  if (value == nullptr || value->kind != CborKind::Uint)
    return false;
  out = value->number;
  return true;
}

bool CborFindBool(const CborValue& map, std::string_view key, bool& out) {
  const CborValue* value = map.Find(key);
  if (value == nullptr || value->kind != CborKind::Bool)
    return false;
  out = value->boolean != 0;
  return true;
}

// Takes byte strings only, with no Base64 form as in CborReadBytes. out must have room for size
// bytes; a shorter or longer value is refused, not cut or padded.
bool CborFindFixedBytes(const CborValue& map, std::string_view key, uint8_t* out, size_t size) {
  const CborValue* value = map.Find(key);
  if (value == nullptr || value->kind != CborKind::Bytes || value->bytes.size() != size) {
    return false;
  }
  std::memcpy(out, value->bytes.data(), size);
  return true;
}

} // namespace Quorvane::Transport::Rendezvous
