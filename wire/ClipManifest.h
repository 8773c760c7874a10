#pragma once

// The list of files on offer that the machine sends before any file content. Its names become
// local file names, so the reader refuses the whole list at the first doubtful name or size.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Stream {

class ClipManifest {
public:
  struct Entry {
    std::string name;
    uint64_t size = 0;
    bool operator==(const Entry&) const = default;
  };

  static constexpr uint32_t kMaxEntries = 4096;
  static constexpr uint64_t kMaxTotalBytes = 0x40000000; // 1 GiB, itself allowed
  static constexpr size_t kMaxNameBytes = 255;           // longest file name the file system takes

  // The entries with safe, unique names, or none when the manifest is refused.
  static std::optional<std::vector<Entry>> Decode(std::span<const uint8_t> bytes);

  // The last path component as text when it is an acceptable file name, otherwise none.
  static std::optional<std::string> SanitizeName(std::span<const uint8_t> name);
  static bool IsReservedDeviceName(std::span<const uint8_t> name);
  // Renames later entries whose names equal an earlier one ignoring the case of a to z.
  static void UniquifyNames(std::vector<Entry>& entries);

  // Unsigned little-endian integer of 1 to 8 bytes; the caller checks the bounds.
  static uint64_t ReadLittleEndian(std::span<const uint8_t> bytes, size_t at, size_t count);
  static std::vector<uint8_t> AsciiUppercased(std::span<const uint8_t> bytes);

  // Writes a manifest (for tests and the lab's simulated machine).
  static std::vector<uint8_t> Encode(const std::vector<Entry>& entries);
};

} // namespace Quorvane::Stream
