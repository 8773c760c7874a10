#pragma once
// One gzip member (RFC 1952) around a raw DEFLATE stream of the whole input, with a fixed header:
// no name, no time, operating system "unknown". Fixed so that identical bodies compress to
// identical bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Logging {

uint32_t Crc32(std::string_view bytes);
// None for empty input or when the compressor fails.
std::optional<std::string> GzipFrame(std::string_view bytes);
// Decompresses one gzip member; none when it is not a whole, valid member (cut short, followed by
// anything, or inflating past 64 MiB, which nothing legitimate does).
std::optional<std::string> Gunzip(std::string_view bytes);

} // namespace Quorvane::Logging
