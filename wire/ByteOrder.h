#pragma once
// The stream's records read and write their fields with the shared little-endian helpers, by the
// short names they have always used here.

#include "wireformat/ByteOrder.h"

namespace Quorvane::Stream {

using WireFormat::ByteWriter;
using WireFormat::LoadLittleEndian;
using WireFormat::LoadU16;
using WireFormat::LoadU32;
using WireFormat::LoadU64;

} // namespace Quorvane::Stream
