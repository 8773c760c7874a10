#pragma once
// Loads a host's TLS identity (certificate chain and private key) into a BoringSSL context. A
// ".keyref" file beside the key names a key in a platform key store; none exists here, so such
// a reference is recognised and checked but can only fail, and a PEM key beside it is used.

#include "transport/base/Status.h"

#include <openssl/base.h>

#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace Quorvane::Transport::Tls {

struct HostKeyRef {
  std::string provider;
  std::string keyName;
};

struct HostKeyCandidate {
  int32_t kind = 0; // 1 key reference, 0 PEM key file
  std::string path;
};

inline constexpr int32_t kKeyRefCandidate = 1;
inline constexpr int32_t kPemKeyCandidate = 0;
inline constexpr size_t kMaxKeyRefSize = 4096;

// A key held by a platform key store: signs a SHA-256 digest into a raw P-256 r||s signature.
class HostKeySigner {
public:
  virtual ~HostKeySigner() = default;
  virtual bool Sign(const uint8_t digest[32], std::array<uint8_t, 64>& signature) = 0;
  virtual std::string LastError() const = 0;
};

using HostKeySignerFactory = Result<std::shared_ptr<HostKeySigner>> (*)(const HostKeyRef& ref);
// No platform key store exists on this system; the default factory always refuses.
// Threads: the factory slot is atomic, so setting it may race with contexts being loaded; a
// context's signer is swapped under its holder's mutex while handshakes may sign with it.
void SetHostKeySignerFactory(HostKeySignerFactory factory);

Result<HostKeyRef> ParseHostKeyRef(std::string_view text);
Result<std::vector<HostKeyCandidate>> HostKeyCandidates(const std::string& keyPath);
Status LoadHostIdentity(SSL_CTX* ctx, const std::string& certPath, const std::string& keyPath);
Status LoadRendezvousClientIdentity(SSL_CTX* ctx, const std::string& certPath,
                                    const std::string& keyPath);

} // namespace Quorvane::Transport::Tls
