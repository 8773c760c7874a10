/*
 * Measures text widths with pango and remembers them by key. TextWidth answers empty text and
 * known keys itself and hands the rest to Measure, which lays the text out in the face resolved
 * for its style. Those faces come from a fontconfig search by PostScript name and sit in function
 * statics, so the first request settles them for every instance. The font map, context and width
 * cache belong to the instance.
 */
#include "app/ui/hud/HudFont.h"

#include "app/ui/hud/HudFormat.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>
#include <optional>

namespace Quorvane::Hud {

namespace {

// The face fontconfig would give for a PostScript name, if one has exactly that name.
struct Found {
  std::string postScriptName;
  bool fixedPitch = false;
};

// Gives nothing when fontconfig cannot start or lists no such face. The list, object set and
// pattern are all owned here and freed before returning.
std::optional<Found> LookUp(const std::string& name) {
  if (!FcInit())
    return std::nullopt;
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(name.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_POSTSCRIPT_NAME, FC_SPACING, nullptr);
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  std::optional<Found> out;
  for (int i = 0; set && i < set->nfont && !out; ++i) {
    FcChar8* ps = nullptr;
    // The name is compared again byte for byte, so a looser match by fontconfig does not count.
    // The string belongs to the font set and is not to be kept past its destruction; the result
    // copies the requested name instead.
    if (FcPatternGetString(set->fonts[i], FC_POSTSCRIPT_NAME, 0, &ps) == FcResultMatch && ps &&
        name == reinterpret_cast<const char*>(ps)) {
      // A face that states no spacing keeps this default and so counts as not fixed pitch.
      int spacing = FC_PROPORTIONAL;
      FcPatternGetInteger(set->fonts[i], FC_SPACING, 0, &spacing);
      out = Found{name, spacing == FC_MONO};
    }
  }
  if (set)
    FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return out;
}

std::string ResolveSans(const char* name) {
  return HudFont::HasPostScriptName(name) ? name : "";
}

} // namespace

bool HudFont::HasPostScriptName(const std::string& name, bool fixedPitch) {
  auto found = LookUp(name);
  return found && (!fixedPitch || found->fixedPitch);
}

const std::string& HudFont::SansMediumName() {
  static const std::string name = ResolveSans("NeueMontreal-Medium");
  return name;
}

const std::string& HudFont::SansRegularName() {
  static const std::string name = ResolveSans("NeueMontreal-Regular");
  return name;
}

const std::string& HudFont::MonoName() {
  static const std::string name = [] {
    // Order is preference: the first face that is both installed and fixed pitch wins.
    for (const char* candidate : {"Monaco", "PTMono-Regular", "AndaleMono"})
      if (HasPostScriptName(candidate, true))
        return std::string(candidate);
    return std::string();
  }();
  return name;
}

void HudFont::LogResolution(const Base::LogSink& log) {
  for (const char* candidate : {"NeueMontreal-Medium", "NeueMontreal-Regular"}) {
    auto found = LookUp(candidate);
    const std::string got = found ? found->postScriptName : "nil";
    log(std::string("[HUD] sans asked=") + candidate + " got=" + got +
        " resolved=" + (got == candidate ? "true" : "false"));
  }
  const std::string& mono = MonoName();
  // With no mono face resolved, Monaco is looked up once more, so the log can tell a missing face
  // from one that is there but not fixed pitch.
  auto found = LookUp(mono.empty() ? "Monaco" : mono);
  log(std::string("[HUD] mono asked=Monaco got=") + (found ? found->postScriptName : "nil") +
      " fixedPitch=" + (found && found->fixedPitch ? "true" : "false") +
      " chain=" + (mono.empty() ? "SYSTEM FALLBACK" : mono));
}

// Tracking goes in as whole tenths, cut toward zero: style 3 with tracking 0 gives "30" before the
// separator.
std::string HudFont::CacheKey(const std::string& text, uint8_t style, double tracking) {
  return std::to_string(style) + std::to_string(SaturatingInt(tracking * 10)) + "\x01" + text;
}

HudFont::HudFont()
    : fontMap_(pango_cairo_font_map_new()), context_(pango_font_map_create_context(fontMap_)) {}

HudFont::~HudFont() {
  g_object_unref(context_);
  g_object_unref(fontMap_);
}

double HudFont::TextWidth(const std::string& text, uint8_t style, double tracking) {
  if (text.empty())
    return 0;
  const std::string key = CacheKey(text, style, tracking);
  if (auto it = cache_.find(key); it != cache_.end())
    return it->second;
  const double width = Measure(text, style, tracking);
  // The check comes before the insert, so the cache can hold 4097 widths; the next miss empties
  // it.
  if (cache_.size() > kCacheLimit)
    cache_.clear();
  cache_.emplace(key, width);
  return width;
}

double HudFont::Measure(const std::string& text, uint8_t style, double tracking) {
  ++measurements_;
  PangoFontDescription* font = pango_font_description_new();
  // Styles 0 and 1 share the medium face at 26 and 12 points, 2 is regular, and 3 or above is
  // mono.
  const std::string& named = style <= 1   ? SansMediumName()
                             : style == 2 ? SansRegularName()
                                          : MonoName();
  pango_font_description_set_family(font, !named.empty() ? named.c_str()
                                          : style >= 3   ? "Monospace"
                                                         : "Sans");
  pango_font_description_set_weight(font, style <= 1 ? PANGO_WEIGHT_MEDIUM : PANGO_WEIGHT_NORMAL);
  // One point is one logical pixel here.
  pango_font_description_set_absolute_size(font, (style == 0 ? 26 : 12) * PANGO_SCALE);
  PangoLayout* layout = pango_layout_new(context_);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_single_paragraph_mode(layout, TRUE);
  // The clamp keeps the cast to int in range: 1000 points is 1,024,000 pango units. Tracking that
  // is not finite is measured as none.
  if (tracking != 0 && std::isfinite(tracking)) {
    PangoAttrList* attrs = pango_attr_list_new();
    pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(
                                      std::clamp(tracking, -1000.0, 1000.0) * PANGO_SCALE)));
    pango_layout_set_attributes(layout, attrs);
    // The layout holds its own reference to the list, so this one is dropped.
    pango_attr_list_unref(attrs);
  }
  pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
  int width = 0, height = 0;
  pango_layout_get_size(layout, &width, &height);
  g_object_unref(layout);
  pango_font_description_free(font);
  return static_cast<double>(width) / PANGO_SCALE;
}

} // namespace Quorvane::Hud
