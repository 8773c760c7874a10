#pragma once
// The maintenance password is kept only as a salted PBKDF2-HMAC-SHA256 hash of its upper-cased
// text, so the state file never holds it in the clear; typed passwords are compared through the
// hash in constant time.

#include <nlohmann/json.hpp>

#include <string>
#include <string_view>

namespace Quorvane::Kiosk {

// Trims white space and line breaks at both ends and upper-cases ASCII letters; a non-string
// gives the empty string.
std::string NormaliseExitPassword(const nlohmann::json& value);

// {"kdf": "pbkdf2-sha256", "iterations": n, "salt": hex, "hash": hex}; nothing (null) when the
// random source fails.
nlohmann::json HashExitPassword(std::string_view normalised);
bool IsExitPasswordRecord(const nlohmann::json& value);
bool VerifyExitPassword(const nlohmann::json& record, std::string_view normalised);

// Constant-time comparison of equal-length byte strings (false for different lengths).
bool ConstantTimeEquals(std::string_view a, std::string_view b);
std::string HexEncode(std::string_view bytes);
bool RandomBytes(void* out, size_t length);

} // namespace Quorvane::Kiosk
