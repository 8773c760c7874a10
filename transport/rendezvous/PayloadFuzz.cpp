/*
 * Decodes the input once as a single CBOR item and gives that value to each payload decoder below,
 * whatever message the bytes resemble. Some results are checked against rules a decoder must keep,
 * and a breach traps so that the fuzzer reports it.
 */
#include <cstddef>
#include <cstdint>

#include "transport/rendezvous/Messages.h"

using namespace Quorvane::Transport;
using namespace Quorvane::Transport::Rendezvous;

// Every payload reader on the same decoded value.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CborValue payload;
  size_t position = 0;
  if (!CborDecodeItem(data, size, position, payload, 0))
    return 0;

  auto hello = DecodeClientHelloOk(payload);
  // A refused hello is fine; an accepted one must have both names, a certSpki and a pref of 0 to
  // 3.
  if (hello.Ok() && (hello->expectCN.empty() || hello->expectTenant.empty() ||
                     !hello->hasCertSpki || hello->pref > 3)) {
    __builtin_trap();
  }
  (void)DecodeSessionIncoming(payload);
  (void)DecodeSessionClose(payload);
  DecodeErrorMessage(payload);
  DecodeTrustPayload(payload);

  auto candidates = DecodeCandidates(payload);
  if (candidates.Ok()) {
    for (const auto& c : candidates->cands) {
      if (c.ip.empty() || c.port == 0 || c.kind == CandidateKind::lan)
        __builtin_trap();
    }
    // Every candidate read is written again and reads back the same.
    const auto bytes = EncodeCandidates(*candidates);
    CborValue again;
    size_t at = 0;
    if (!CborDecodeItem(bytes.data(), bytes.size(), at, again, 0))
      __builtin_trap();
    auto back = DecodeCandidates(again);
    if (!back.Ok() || back->cands != candidates->cands)
      __builtin_trap();
  }
  return 0;
}
