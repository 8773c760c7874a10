/*
 * Turns a normalised password into a JSON record and later checks a typed password against it.
 * HashExitPassword draws a fresh salt, derives the hash and stores both as hex; VerifyExitPassword
 * validates the record, decodes both and derives again with the record's own iteration count.
 * Callers pass the text through NormaliseExitPassword first, since hashing and checking take it as
 * given. No state is shared between calls.
 */
#include "kioskhelper/ExitPassword.h"

#include <openssl/base.h>
#if !defined(OPENSSL_IS_BORINGSSL)
#error "BoringSSL is required"
#endif
#include <openssl/crypto.h>
#include <openssl/digest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

namespace Quorvane::Kiosk {
namespace {

constexpr unsigned kIterations = 210000; // current guidance for PBKDF2-HMAC-SHA256
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

// Accepts lower-case digits only, the form HexEncode writes. On a bad character it returns false
// and out may hold the part decoded so far.
bool HexDecode(const std::string& text, std::string* out) {
  if (text.size() % 2)
    return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    auto nibble = [](char c) {
      return c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
    };
    int hi = nibble(text[i]), lo = nibble(text[i + 1]);
    if (hi < 0 || lo < 0)
      return false;
    out->push_back(char(hi << 4 | lo));
  }
  return true;
}

// Gives kHashBytes raw bytes, or an empty string when PBKDF2 fails. Verification then fails too,
// because an empty string never has the length of a stored hash.
std::string Derive(std::string_view password, std::string_view salt, unsigned iterations) {
  std::string out(kHashBytes, '\0');
  if (!PKCS5_PBKDF2_HMAC(password.data(), password.size(),
                         reinterpret_cast<const uint8_t*>(salt.data()), salt.size(), iterations,
                         EVP_sha256(), out.size(), reinterpret_cast<uint8_t*>(out.data())))
    return {};
  return out;
}

} // namespace

std::string NormaliseExitPassword(const nlohmann::json& value) {
  if (!value.is_string())
    return {};
  const auto& text = value.get_ref<const std::string&>();
  const char* space = " \t\r\n\v\f";
  auto first = text.find_first_not_of(space);
  if (first == std::string::npos)
    return {};
  auto last = text.find_last_not_of(space);
  std::string out = text.substr(first, last - first + 1);
  for (char& c : out)
    if (c >= 'a' && c <= 'z')
      c = char(c - 'a' + 'A');
  return out;
}

bool RandomBytes(void* out, size_t length) {
  return RAND_bytes(static_cast<uint8_t*>(out), length) == 1;
}

std::string HexEncode(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

bool ConstantTimeEquals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

nlohmann::json HashExitPassword(std::string_view normalised) {
  std::string salt(kSaltBytes, '\0');
  if (!RandomBytes(salt.data(), salt.size()))
    return nullptr;
  std::string hash = Derive(normalised, salt, kIterations);
  if (hash.empty())
    return nullptr;
  return {{"kdf", "pbkdf2-sha256"},
          {"iterations", kIterations},
          {"salt", HexEncode(salt)},
          {"hash", HexEncode(hash)}};
}

bool IsExitPasswordRecord(const nlohmann::json& value) {
  if (!value.is_object())
    return false;
  // Looked at by type first: a record with a kdf of another type is not ours, not an error.
  auto kdf = value.find("kdf");
  if (kdf == value.end() || *kdf != "pbkdf2-sha256")
    return false;
  auto iterations = value.find("iterations");
  auto salt = value.find("salt");
  auto hash = value.find("hash");
  std::string bytes;
  // The order matters: the salt is tested for emptiness before the same buffer is reused for the
  // hash. The upper bound on iterations keeps a damaged record from demanding an endless
  // derivation and lets the value fit the unsigned that VerifyExitPassword reads.
  return iterations != value.end() && iterations->is_number_unsigned() && *iterations >= 1000u &&
         *iterations <= 10000000u && salt != value.end() && salt->is_string() &&
         HexDecode(*salt, &bytes) && !bytes.empty() && hash != value.end() && hash->is_string() &&
         HexDecode(*hash, &bytes) && bytes.size() == kHashBytes;
}

bool VerifyExitPassword(const nlohmann::json& record, std::string_view normalised) {
  if (!IsExitPasswordRecord(record))
    return false;
  std::string salt, expected;
  // The results need no check, because IsExitPasswordRecord has just decoded the same two strings.
  HexDecode(record["salt"], &salt);
  HexDecode(record["hash"], &expected);
  std::string actual = Derive(normalised, salt, record["iterations"].get<unsigned>());
  return ConstantTimeEquals(actual, expected);
}

} // namespace Quorvane::Kiosk
