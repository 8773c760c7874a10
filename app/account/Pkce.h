#pragma once
// Proof-key parameters of one sign-in (code challenge method S256) and the URL-safe random text
// they and the sign-in's state are made of. Random bytes and the digest come from BoringSSL.
//
// Pure functions and values: any thread.

#include <cstdint>
#include <span>
#include <string>

namespace Quorvane::Account {

struct Pkce {
  std::string verifier;  // 86 characters from 64 random bytes
  std::string challenge; // 43 characters
  std::string method = "S256";

  static Pkce Make();
  static Pkce FromVerifier(std::string verifier);
};

// Base64url without padding.
std::string Base64UrlNoPad(std::span<const uint8_t> bytes);
// `n` random bytes as Base64url without padding.
std::string RandomUrlSafe(size_t n);
// The S256 challenge of a verifier: Base64url of its SHA-256 digest.
std::string PkceChallenge(const std::string& verifier);

} // namespace Quorvane::Account
