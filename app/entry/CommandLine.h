#pragma once
// The program's own reading of its command line. GApplication is told to leave the arguments
// alone; every option the app knows is read here, from the argument list as the process got it
// (the program path included).
//
// Threads: pure functions.

#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Entry {

struct LaunchOptions {
  std::optional<std::string> connectTarget; // the text after the first "--connect"
  double quitAfter = 0;                     // seconds; 0: never quit on a timer
  bool kioskShell = false;                  // "--kiosk-shell" after the program name
  // Ours besides: what the run saw, written as JSON when the app quits; a PNG of the stream view.
  std::string runReport;
  std::string screenshot;
  // The lab's client config (lab builds only): where the lab's services are and which
  // certificate authority vouches for them.
  std::string labConfig;
  // Lab builds only: a JSON file of bridge calls the settings panel's page makes once the stream
  // shows ([[method, args...], ...]); the program quits when they are answered.
  std::string panelCalls;
  // "--help"/"-h" and "--version" after the program name: the text is printed, nothing starts.
  bool help = false, version = false;
};

// The "--help" text: the options a person may give.
std::string UsageText(const std::string& program, bool labBuild);

// The value after the first occurrence of `flag`, none when it is absent or last.
std::optional<std::string> ValueAfter(const std::vector<std::string>& args,
                                      const std::string& flag);
// A whole decimal number ("2.5", "30", "-1", "1e3"); none for anything else, "inf", "nan" and hex
// included, and for leading or trailing white space.
std::optional<double> ParseDecimal(const std::string& text);
// A double as the log lines print it: "30.0", "2.5", "0.0".
std::string FormatSeconds(double value);

LaunchOptions ParseLaunchOptions(const std::vector<std::string>& args);

} // namespace Quorvane::Entry
