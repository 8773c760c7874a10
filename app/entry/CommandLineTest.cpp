// The command line as the program reads it, and the decimal text of the quit delay.

#include "app/entry/CommandLine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace Quorvane::Entry {
namespace {

// Compares the optional as a whole, so a refusal and a parsed 0 would not be confused. The
// expected values are exactly representable as doubles, which is why plain equality is enough
// here.
TEST(CommandLine, QuitDelayIsAWholeDecimalText) {
  struct Case {
    const char* text;
    std::optional<double> value;
  };
  const Case cases[] = {
      {"5", 5},
      {"2.5", 2.5},
      {"30", 30},
      {"-1", -1},
      {"1e1", 10},
      {".5", 0.5},
      {"5.", 5},
      {"5s", std::nullopt},
      {" 5", std::nullopt},
      {"5 ", std::nullopt},
      {"", std::nullopt},
      {"inf", std::nullopt},
      {"-inf", std::nullopt},
      {"nan", std::nullopt},
      {"0x10", std::nullopt},
      {"infinity", std::nullopt},
      {"1e", std::nullopt},
      {".", std::nullopt},
      {"1e999", std::nullopt},
      {"+", std::nullopt},
      {"+2.5", 2.5},
      {"+-1", std::nullopt},
  };
  // The quotes in the failure message make a leading or trailing blank visible.
  for (const auto& c : cases)
    EXPECT_EQ(ParseDecimal(c.text), c.value) << '"' << c.text << '"';
}

// Whole numbers must gain ".0", while 2.5 already has its point and must stay as it is.
TEST(CommandLine, DelaysPrintAsTheLogLinesShowThem) {
  EXPECT_EQ(FormatSeconds(30), "30.0");
  EXPECT_EQ(FormatSeconds(0), "0.0");
  EXPECT_EQ(FormatSeconds(2.5), "2.5");
  EXPECT_EQ(FormatSeconds(10), "10.0");
}

// Covers both lookups together, because they scan the same list independently: in the row where
// "--quit-after" follows "--connect", that word is the target and still introduces the delay of 5.
TEST(CommandLine, TargetAndDelayAreTheFirstOccurrences) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::string> target;
    // 0 stands both for no option and for a text that does not parse, so the "5s" row and the bare
    // "quorvane" row expect the same.
    double quitAfter;
  };
  const Case cases[] = {
      {{"quorvane"}, std::nullopt, 0},
      {{"quorvane", "--connect"}, std::nullopt, 0},
      {{"quorvane", "--connect", "m1"}, "m1", 0},
      {{"quorvane", "--connect", "m1", "--connect", "m2"}, "m1", 0},
      // The target is whatever follows, even another option.
      {{"quorvane", "--connect", "--quit-after", "5"}, "--quit-after", 5},
      {{"quorvane", "--connect", "m", "--quit-after", "5", "--quit-after", "9"}, "m", 5},
      {{"quorvane", "--connect", "m", "--quit-after", "5s"}, "m", 0},
      {{"quorvane", "--connect", "m", "--quit-after", " 5"}, "m", 0},
      {{"quorvane", "--connect", "m", "--quit-after", "inf"}, "m", 0},
      {{"quorvane", "--connect", "m", "--quit-after"}, "m", 0},
      {{"quorvane", "--connect", "m", "--quit-after", "2.5"}, "m", 2.5},
      {{"quorvane", "--Connect", "m"}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto options = ParseLaunchOptions(c.args);
    // The argument count in the message narrows down which row failed.
    EXPECT_EQ(options.connectTarget, c.target) << c.args.size();
    EXPECT_EQ(options.quitAfter, c.quitAfter) << c.args.size();
  }
}

// The flag sits between two options with values, which shows that it takes no value itself and
// does not disturb the lookups around it.
TEST(CommandLine, OurOwnOptionsAndTheKioskShell) {
  auto options = ParseLaunchOptions({"quorvane", "--run-report", "/tmp/r.json", "--screenshot",
                                     "/tmp/s.png", "--lab-config", "/tmp/lab.json", "--kiosk-shell",
                                     "--panel-calls", "/tmp/calls.json"});
  EXPECT_EQ(options.runReport, "/tmp/r.json");
  EXPECT_EQ(options.screenshot, "/tmp/s.png");
  EXPECT_EQ(options.labConfig, "/tmp/lab.json");
  EXPECT_EQ(options.panelCalls, "/tmp/calls.json");
  EXPECT_TRUE(options.kioskShell);
  // The program path itself never counts as the option.
  EXPECT_FALSE(ParseLaunchOptions({"--kiosk-shell"}).kioskShell);
  // Flags are matched as whole arguments, so a form with "=1" is a different word.
  EXPECT_FALSE(ParseLaunchOptions({"quorvane", "--kiosk-shell=1"}).kioskShell);
}

// Checks both flags in each row, so that finding one is shown not to set the other.
TEST(CommandLine, HelpAndVersion) {
  struct Case {
    std::vector<std::string> args;
    bool help, version;
  } cases[] = {
      {{"quorvane", "--help"}, true, false},
      {{"quorvane", "-h"}, true, false},
      {{"quorvane", "--connect", "m", "--version"}, false, true},
      {{"--help"}, false, false},                         // the program path is not an option
      {{"quorvane", "--connect", "--help"}, true, false}, // the value of --connect still counts
      {{"quorvane", "--helpful"}, false, false},
  };
  for (const auto& c : cases) {
    auto options = ParseLaunchOptions(c.args);
    // The last argument identifies the row, as the deciding word stands at the end of each list.
    EXPECT_EQ(options.help, c.help) << c.args.back();
    EXPECT_EQ(options.version, c.version) << c.args.back();
  }
  // Only lab builds offer the lab's config.
  EXPECT_NE(UsageText("quorvane", true).find("--lab-config"), std::string::npos);
  EXPECT_EQ(UsageText("quorvane", false).find("--lab-config"), std::string::npos);
}

} // namespace
} // namespace Quorvane::Entry
