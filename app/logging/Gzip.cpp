/*
 * Packs a byte string into one gzip member and unpacks one again, with zlib doing the DEFLATE
 * work. GzipFrame puts its own header in front, compresses in a single call and appends the
 * checksum from Crc32 and the input length. Gunzip leaves the wrapper and its checksum to zlib.
 * Both give nullopt on failure rather than partial output.
 */
#include "app/logging/Gzip.h"
#include "wireformat/ByteOrder.h"

#include <zlib.h>

#include <array>

namespace Quorvane::Logging {

namespace {
const std::array<uint32_t, 256>& CrcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      // Entry n is what eight single-bit steps make of n: 0x80 shifts down to 1 in seven steps and
      // the eighth turns it into 0xEDB88320.
      uint32_t c = n;
      for (int k = 0; k < 8; ++k)
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  return table;
}

void PutLe32(std::string& out, uint32_t v) {
  uint8_t bytes[4];
  WireFormat::StoreLe32(bytes, v);
  out.append(reinterpret_cast<const char*>(bytes), sizeof bytes);
}
} // namespace

uint32_t Crc32(std::string_view bytes) {
  const auto& table = CrcTable();
  // Starting from all ones and inverting at the end gives 0 for empty input.
  uint32_t c = 0xffffffffu;
  for (unsigned char b : bytes)
    c = table[(c ^ b) & 0xff] ^ (c >> 8);
  return c ^ 0xffffffffu;
}

std::optional<std::string> GzipFrame(std::string_view bytes) {
  if (bytes.empty())
    return std::nullopt;
  z_stream z{};
  // Negative window bits: raw DEFLATE, so the header and trailer below are ours, byte for byte.
  if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
      Z_OK)
    return std::nullopt;
  std::string out;
  static const char kHeader[10] = {'\x1f', '\x8b', 8, 0, 0, 0, 0, 0, 0, '\xff'};
  out.assign(kHeader, sizeof kHeader);
  // With this much room one Z_FINISH call can complete the stream, so no output loop is needed.
  size_t bound = deflateBound(&z, static_cast<uLong>(bytes.size()));
  out.resize(sizeof kHeader + bound);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data() + sizeof kHeader);
  z.avail_out = static_cast<uInt>(bound);
  int rc = deflate(&z, Z_FINISH);
  size_t produced = bound - z.avail_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END || produced == 0)
    return std::nullopt;
  out.resize(sizeof kHeader + produced);
  PutLe32(out, Crc32(bytes));
  PutLe32(out, static_cast<uint32_t>(bytes.size() & 0xffffffffu));
  return out;
}

std::optional<std::string> Gunzip(std::string_view bytes) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    // Input cut short ends here: with nothing left to read, inflate answers Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END)
      break;
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > (64u << 20))
      break;
  } while (rc != Z_STREAM_END);
  // inflate stops at the member's end, so input left over means something follows it.
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole)
    return std::nullopt;
  return out;
}

} // namespace Quorvane::Logging
