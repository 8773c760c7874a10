#pragma once
// The lab's release signer: signs release blocks with the lab release keys the build made (or
// with keys a test makes), and writes the witness stores' three files for a release.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <openssl/base.h>
#include <openssl/evp.h>

namespace Quorvane::Lab {

class ReleaseSigner {
public:
  // A fresh RSA-2048 key (tests that inject their own keys).
  static ReleaseSigner Generate();
  // The build's lab key number 1 or 2; none when the build used a real key directory.
  static std::optional<ReleaseSigner> BuildKey(int number);

  std::vector<uint8_t> SpkiDer() const;
  // RSASSA-PKCS1-v1_5 with SHA-256 over the message's bytes.
  std::string Sign(const std::string& message) const;

private:
  explicit ReleaseSigner(bssl::UniquePtr<EVP_PKEY> key);
  std::shared_ptr<EVP_PKEY> key_;
};

// "quorvane-release-v1\n<version>\n<component> <digest>\n..." for the given component digests.
std::string ReleaseBlock(const std::string& version,
                         const std::vector<std::pair<std::string, std::string>>& components);

} // namespace Quorvane::Lab
