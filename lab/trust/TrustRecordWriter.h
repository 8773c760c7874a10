#pragma once
// The lab's side of trust records: writes the binary form the client reads.

#include "transport/trust/TrustRecords.h"

#include <cstdint>
#include <string>
#include <vector>

namespace Quorvane::Lab {

using Transport::Trust::Bytes;

// Appends items in the record encoding (big-endian lengths, counts and numbers).
class RecordWriter {
public:
  RecordWriter& Text(const std::string& text);
  RecordWriter& Blob(const Bytes& bytes);
  RecordWriter& Count(uint32_t value);
  RecordWriter& Number(uint64_t value);
  const Bytes& GetBytes() const { return out_; }

private:
  Bytes out_;
};

Bytes EncodeTrustAnchor(const Transport::Trust::TrustAnchor& anchor);

struct TrustListSpec {
  std::string tenantId;
  uint64_t issuedAt = 0;
  uint64_t expiresAt = 0;
  uint64_t completeAsOf = 0;
  // seq is issuedAt / 1000 unless set.
  uint64_t seqOverride = 0;
  std::vector<Transport::Trust::SignedRecord> entries;
};
Bytes EncodeTrustList(const TrustListSpec& spec);

} // namespace Quorvane::Lab
