/*
 * Checks the anchor parser's promises on raw input, aborting if an accepted anchor breaks one,
 * then runs signature verification without judging its result.
 */
#include "transport/trust/TrustRecords.h"

#include <cstdlib>

using namespace Quorvane::Transport::Trust;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  TrustAnchor anchor;
  if (ParseTrustAnchor({data, size}, anchor)) {
    // What the reader accepts must keep the record's promises.
    if (!IsLowerUuidText(anchor.anchorId) || !IsLowerUuidText(anchor.tenantId) ||
        anchor.usages.empty() || anchor.usages.size() > 8 || anchor.spkiSha256.size() != 32 ||
        anchor.certDer.empty() || anchor.certDer.size() > 4096 ||
        !(anchor.notBefore < anchor.notAfter) || StatusRank(anchor.status) < 0)
      std::abort();
  }
  // Five bytes split into a two-byte message and a three-byte signature; an odd byte goes to the
  // signature.
  VerifyWithKeys(AnchorSigningKeys(), {data, size / 2}, {data + size / 2, size - size / 2});
  return 0;
}
