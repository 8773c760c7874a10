/*
 * Builds the record's two display labels from its current fields without changing them.
 */
#include "app/stream/session/SessionStatus.h"

namespace Quorvane::Stream {

std::string SessionStatus::ColourFormatLabel() const {
  std::string label = serverChroma444 ? "4:4:4" : "4:2:0";
  // HDR10 is tested first, so a stream with both flags reads "4:2:0 HDR10" and never carries two
  // suffixes.
  if (serverHdr10)
    label += " HDR10";
  else if (serverTenBit)
    label += " 10-bit";
  return label;
}

std::string SessionStatus::StreamingModeLabel() const {
  const char* mode = serverMode == StreamingMode::quality      ? "QUALITY CBR"
                     : serverMode == StreamingMode::responsive ? "RESPONSIVE VBR"
                                                               : "ADAPTIVE VBR";
  return std::string(mode) + " Q" + std::to_string(serverQuality);
}

} // namespace Quorvane::Stream
