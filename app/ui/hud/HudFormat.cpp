#include "app/ui/hud/HudFormat.h"

#include <unicode/ubrk.h>
#include <unicode/utext.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>
#include <memory>
#include <vector>

namespace Quorvane::Hud {

std::string hudFormat(const char* format, double value) {
  char buffer[128];
  // A figure that is not a number reads as zero: the HUD never shows "nan" or "inf".
  const int n = std::snprintf(buffer, sizeof buffer, format, std::isfinite(value) ? value : 0.0);
  if (n < 0)
    return {};
  return std::string(buffer, std::min<size_t>(static_cast<size_t>(n), sizeof buffer - 1));
}

std::string hudCountText(uint64_t count) {
  if (count > 999'999'999)
    return hudFormat("%.2f G", static_cast<double>(count) / 1e9);
  if (count >= 100'000'000)
    return hudFormat("%.1f M", static_cast<double>(count) / 1e6);
  const std::string digits = std::to_string(count);
  if (digits.size() < 4)
    return digits;
  std::string out;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0)
      out += ' ';
    out += digits[i];
  }
  return out;
}

std::string hudMbpsText(uint32_t bps) {
  if (bps == 0)
    return kDash;
  return hudFormat("%.1f", bps / 1e6);
}

int64_t SaturatingInt(double value) {
  if (std::isnan(value))
    return 0;
  if (value >= 9.2e18)
    return std::numeric_limits<int64_t>::max();
  if (value <= -9.2e18)
    return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(value);
}

namespace {

std::string MinutesSeconds(int64_t total, const char* format) {
  // Huge inputs stay printable: minutes are capped far beyond any session.
  total = std::clamp<int64_t>(total, 0, int64_t{1} << 40);
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, format, static_cast<long long>(total / 60),
                static_cast<int>(total % 60));
  return buffer;
}

} // namespace

std::string hudElapsedText(double seconds) {
  return MinutesSeconds(std::isfinite(seconds) ? SaturatingInt(seconds) : 0, "%02lld:%02d");
}

std::string hudCountdownText(double seconds) {
  return MinutesSeconds(std::isfinite(seconds) ? SaturatingInt(std::round(seconds)) : 0,
                        "%lld:%02d");
}

std::string hudClockText(double secondsSince1970) {
  int h = 0, m = 0, s = 0;
  if (std::isfinite(secondsSince1970) && std::fabs(secondsSince1970) < 1e15) {
    const time_t t = static_cast<time_t>(std::floor(secondsSince1970));
    struct tm local {};
    if (localtime_r(&t, &local)) {
      h = local.tm_hour;
      m = local.tm_min;
      s = local.tm_sec;
    }
  }
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", h, m, s);
  return buffer;
}

namespace {

// In ASCII every byte is a grapheme of its own but for CR LF, which is one; the HUD's lines are
// almost all ASCII, and opening a break iterator for each one cost more than drawing it.
bool AsciiBoundaries(const std::string& text, size_t limit, std::vector<size_t>& out) {
  for (unsigned char c : text)
    if (c >= 0x80)
      return false;
  for (size_t i = 0; i < text.size() && out.size() < limit; ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
      ++i;
    out.push_back(i + 1);
  }
  return true;
}

// Byte offsets of the grapheme boundaries after the start, up to `limit` of them.
std::vector<size_t> Boundaries(const std::string& text, size_t limit) {
  std::vector<size_t> out;
  if (AsciiBoundaries(text, limit, out))
    return out;
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (U_FAILURE(status))
    return out;
  UBreakIterator* it = ubrk_open(UBRK_CHARACTER, nullptr, nullptr, 0, &status);
  if (U_SUCCESS(status)) {
    ubrk_setUText(it, ut, &status);
    if (U_SUCCESS(status)) {
      for (int32_t b = ubrk_next(it); b != UBRK_DONE && out.size() < limit; b = ubrk_next(it))
        out.push_back(static_cast<size_t>(b));
    }
    ubrk_close(it);
  }
  utext_close(ut);
  return out;
}

} // namespace

size_t GraphemeCount(const std::string& text) {
  return Boundaries(text, std::numeric_limits<size_t>::max()).size();
}

std::string GraphemePrefix(const std::string& text, size_t count) {
  if (count == 0)
    return {};
  const auto b = Boundaries(text, count);
  if (b.size() < count)
    return text;
  return text.substr(0, b.back());
}

} // namespace Quorvane::Hud
