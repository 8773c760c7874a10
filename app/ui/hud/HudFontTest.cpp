// The measurer on real pango with fontconfig pinned to DejaVu, so widths do not depend on the
// fonts of the machine that runs the test.
#include "app/ui/hud/HudFont.h"
#include "app/ui/hud/HudGtk.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "platform/testing/PinnedFonts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace Quorvane::Hud {
namespace {

// Registered during static initialisation, so the fonts are pinned before the first test runs.
// That matters because HudFont keeps the first face names it resolves for the rest of the process.
const auto* const kFonts =
    ::testing::AddGlobalTestEnvironment(new Platform::Testing::PinnedFonts("hudfont"));

TEST(HudFont, BrandFacesAreNotShippedSoTheSystemFacesStandIn) {
  EXPECT_EQ(HudFont::SansMediumName(), "");
  EXPECT_EQ(HudFont::MonoName(), "");
  EXPECT_TRUE(HudFont::HasPostScriptName("DejaVuSans"));
  EXPECT_TRUE(HudFont::HasPostScriptName("DejaVuSansMono", true));
  // The face exists, as shown above, so only the fixed pitch condition can make this false.
  EXPECT_FALSE(HudFont::HasPostScriptName("DejaVuSans", true));
  std::vector<std::string> lines;
  // The sink is handed a view of a temporary string, so each line is copied.
  HudFont::LogResolution([&lines](std::string_view l) { lines.emplace_back(l); });
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[HUD] sans asked=NeueMontreal-Medium got=nil resolved=false",
                       "[HUD] sans asked=NeueMontreal-Regular got=nil resolved=false",
                       "[HUD] mono asked=Monaco got=nil fixedPitch=false chain=SYSTEM FALLBACK"}));
}

TEST(HudFont, CacheKeyAndCache) {
  // The literal is split after the escape because "a", "b" and "c" are hex digits and would be
  // read as part of it.
  EXPECT_EQ(HudFont::CacheKey("abc", 1, 1.1), std::string("111\x01"
                                                          "abc"));
  EXPECT_EQ(HudFont::CacheKey("abc", 3, 0), std::string("30\x01"
                                                        "abc"));
  HudFont font;
  EXPECT_EQ(font.TextWidth("", 2, 0), 0);
  EXPECT_EQ(font.Measurements(), 0u);
  const double w = font.TextWidth("2560 \u00d7 1440", 2, 0);
  EXPECT_GT(w, 40);
  EXPECT_EQ(font.TextWidth("2560 \u00d7 1440", 2, 0), w);
  EXPECT_EQ(font.Measurements(), 1u);
  // One width is already cached, so 4096 new texts bring the count to 4097, the largest size the
  // cache reaches.
  for (int i = 0; font.CacheSize() <= HudFont::kCacheLimit; ++i)
    font.TextWidth("t" + std::to_string(i), 2, 0);
  EXPECT_EQ(font.CacheSize(), HudFont::kCacheLimit + 1);
  font.TextWidth("one more", 2, 0); // the 4098th distinct key empties the cache first
  EXPECT_EQ(font.CacheSize(), 1u);
}

TEST(HudFont, StylesAndTracking) {
  HudFont font;
  const std::string text = "VIDEO  \u00b7  OVERLAY CLOSES IN 0:42";
  const double plain = font.TextWidth(text, 1, 0);
  const double tracked = font.TextWidth(text, 1, 1.1);
  EXPECT_NEAR(tracked - plain, 1.1 * 31, 3); // 31 characters, each a little wider apart
  // Both styles use the same face and weight, and 26 to 12 points is a ratio of about 2.17, hence
  // more than double.
  EXPECT_GT(font.TextWidth("Frame rate", 0, 0), 2 * font.TextWidth("Frame rate", 1, 0));
  // Monospace: every character as wide as the next.
  EXPECT_NEAR(font.TextWidth("iiii", 3, 0), font.TextWidth("MMMM", 3, 0), 0.01);
  EXPECT_LT(font.TextWidth("iiii", 2, 0), font.TextWidth("MMMM", 2, 0));
}

} // namespace
} // namespace Quorvane::Hud

namespace Quorvane::Hud {
namespace {

TEST(HudImages, BundleImageReadsOnlyPlainNames) {
  // The process id keeps runs at the same time out of each other's directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("qv-hudimg-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "inner");
  // Width and height differ, so the height check below cannot pass on the width by mistake. The
  // pixels are never set, as only the size is compared.
  GdkPixbuf* dot = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, 2, 3);
  ASSERT_TRUE(gdk_pixbuf_save(dot, (dir / "logo.png").c_str(), "png", nullptr, nullptr));
  ASSERT_TRUE(gdk_pixbuf_save(dot, (dir / "inner" / "deep.png").c_str(), "png", nullptr, nullptr));
  g_object_unref(dot);
  std::ofstream(dir / "broken.png") << "not a picture";
  GdkPixbuf* logo = BundleImage(dir, "logo");
  ASSERT_NE(logo, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_height(logo), 3);
  g_object_unref(logo);
  // Seen from the inner directory, "../logo" points at a real picture, so a null result means the
  // name was refused and not that the file was missing.
  for (const char* bad : {"missing", "broken", "inner/deep", "../logo", "", ".."})
    EXPECT_EQ(BundleImage(dir / "inner", bad), nullptr) << bad;
  // Asked again where the file does exist, so this one covers content that cannot be decoded.
  EXPECT_EQ(BundleImage(dir, "broken"), nullptr);
  std::filesystem::remove_all(dir);
}

} // namespace
} // namespace Quorvane::Hud
