#pragma once
// The HUD's text measurer: the width in points of one line of text in one of the HUD's four
// styles, with extra letter spacing, through pango. The brand faces are looked up by their
// PostScript names in fontconfig; where they are not installed (they are not shipped) the
// system sans and monospace faces at the same sizes and weights stand in. Widths are cached by
// style, tracking and text; the cache is dropped whole past 4096 entries.
//
// Threads: main thread only (no lock; the frame builder is its one caller).

#include "base/LogSink.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

typedef struct _PangoContext PangoContext;
typedef struct _PangoFontMap PangoFontMap;

namespace Quorvane::Hud {

class HudFont {
public:
  HudFont();
  ~HudFont();
  HudFont(const HudFont&) = delete;
  HudFont& operator=(const HudFont&) = delete;

  // The resolved face names, worked out once per process; empty when not installed.
  static const std::string& SansMediumName();
  static const std::string& SansRegularName();
  static const std::string& MonoName();
  // True when fontconfig has a face whose PostScript name is exactly `name` (and, when asked,
  // that is fixed pitch).
  static bool HasPostScriptName(const std::string& name, bool fixedPitch = false);
  // Logs which faces resolved ("[HUD] sans asked=…", "[HUD] mono asked=…").
  static void LogResolution(const Base::LogSink& log);
  // "111\x01text" for style 1 and tracking 1.1.
  static std::string CacheKey(const std::string& text, uint8_t style, double tracking);

  double TextWidth(const std::string& text, uint8_t style, double tracking);
  size_t CacheSize() const { return cache_.size(); }
  size_t Measurements() const { return measurements_; }

  static constexpr size_t kCacheLimit = 4096;

private:
  double Measure(const std::string& text, uint8_t style, double tracking);

  PangoFontMap* fontMap_;
  PangoContext* context_;
  std::unordered_map<std::string, double> cache_;
  size_t measurements_ = 0;
};

} // namespace Quorvane::Hud
