#pragma once
// Release signatures: RSASSA-PKCS1-v1_5 with SHA-256 over a release block, checked against the
// release public keys compiled into the build (or keys a test passes in).

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace Quorvane::Support {

using Bytes = std::vector<uint8_t>;

// The two compiled release keys, each the DER of an RSA SubjectPublicKeyInfo, first then second.
const std::vector<Bytes>& CompiledReleaseKeys();

// True when one of the keys (tried in order) verifies the signature over the message's bytes.
bool VerifyReleaseSignature(std::string_view signature, std::string_view message,
                            const std::vector<Bytes>& keys);

// The inner PKCS#1 RSAPublicKey of an rsaEncryption SubjectPublicKeyInfo, read by position the
// way the published key layout is laid out; none when a byte read would leave the data.
std::optional<Bytes> RsaKeyFromSubjectPublicKeyInfo(const Bytes& der);
// Steps the cursor over a SEQUENCE header; false (cursor unspecified) when there is none.
bool EnterDerSequence(const Bytes& der, size_t& cursor);

} // namespace Quorvane::Support
