#pragma once
// A test program's fonts pinned to DejaVu (Sans and Sans Mono) by a fontconfig file of its own,
// so that measured and drawn text does not depend on the machine's fonts. Register it once per
// program: `::testing::AddGlobalTestEnvironment(new Testing::PinnedFonts("name"))`, before
// anything asks fontconfig.
//
// Threads: set up and torn down by GoogleTest on the main thread.

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace Quorvane::Platform::Testing {

class PinnedFonts : public ::testing::Environment {
public:
  explicit PinnedFonts(std::string name) : name_(std::move(name)) {}
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("qv-" + name_ + "-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_ / "cache");
    std::ofstream(dir_ / "fonts.conf")
        << "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n"
           "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n  <cachedir>"
        << (dir_ / "cache").string()
        << "</cachedir>\n"
           "  <alias><family>Sans</family><prefer><family>DejaVu Sans</family></prefer></alias>\n"
           "  <alias><family>Monospace</family><prefer><family>DejaVu Sans Mono</family>"
           "</prefer></alias>\n</fontconfig>\n";
    setenv("FONTCONFIG_FILE", (dir_ / "fonts.conf").c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

private:
  std::string name_;
  std::filesystem::path dir_;
};

} // namespace Quorvane::Platform::Testing
