/*
 * Feeds raw input to the list parser and to full verification. ParseTrustList promises its rules
 * for each list it accepts, so a broken one aborts; VerifyTrustList only has to return.
 */
#include "transport/trust/TrustRecords.h"

#include <cstdlib>

using namespace Quorvane::Transport::Trust;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TrustList list;
  if (ParseTrustList({data, size}, list)) {
    if (list.entries.empty() || list.entries.size() > kMaxListEntries ||
        list.seq != list.issuedAt / 1000 || !(list.issuedAt < list.expiresAt))
      std::abort();
    for (const auto& e : list.entries)
      if (e.anchor.tenantId != list.tenantId)
        std::abort();
  }
  // A 100-byte input becomes a 100-byte record with its own first 72 bytes as signature.
  Quorvane::Transport::Trust::SignedRecord signed_{Bytes(data, data + size),
                                                   Bytes(data, data + (size < 72 ? size : 72))};
  bool behind = false;
  TrustList out;
  VerifyTrustList(TrustListSigningKeys(), AnchorSigningKeys(), signed_, {1800000000000000ULL, true},
                  out, behind);
  return 0;
}
