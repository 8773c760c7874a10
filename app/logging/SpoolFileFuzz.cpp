// Spool files are read back from disk, where anything may have been left.
#include "app/logging/RemoteLog.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace Quorvane::Logging;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1)
    return 0;
  // The first byte picks which chunk fails, to exercise the resume offset.
  unsigned failAt = data[0] % 4;
  std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
  unsigned calls = 0;
  size_t sentBytes = 0;
  auto result = RemoteLogFormat::SendSpoolBytes(bytes, [&](const std::string& chunk, size_t lines) {
    if (chunk.empty() || chunk.back() != '\n' || chunk.size() > RemoteLogFormat::kBatchBytes ||
        lines == 0 || lines > RemoteLogFormat::kBatchLines)
      __builtin_trap();
    if (++calls == failAt)
      return PostResult{PostResult::failed, std::nullopt};
    sentBytes += chunk.size();
    return PostResult{PostResult::sent, std::nullopt};
  });
  if (result.offset > bytes.size())
    __builtin_trap();
  if (result.code == 0 && result.offset != 0)
    __builtin_trap();
  // A resumed tail starts at a line boundary.
  if (result.offset > 0 && bytes[result.offset - 1] != '\n')
    __builtin_trap();
  return 0;
}
