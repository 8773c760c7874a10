/*
 * Turns the argument list into launch options by scanning the list afresh for each option instead
 * of walking it in order. Arguments nobody asks for are therefore passed over without an error,
 * and the value of one option can also be found as an option itself. ValueAfter serves the options
 * that carry text, a local search serves the plain flags, and the quit delay goes on through
 * ParseDecimal. No state is kept between calls.
 */
#include "app/entry/CommandLine.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

namespace Quorvane::Entry {

std::optional<std::string> ValueAfter(const std::vector<std::string>& args,
                                      const std::string& flag) {
  auto it = std::find(args.begin(), args.end(), flag);
  if (it == args.end() || it + 1 == args.end())
    return std::nullopt;
  return *(it + 1);
}

std::optional<double> ParseDecimal(const std::string& text) {
  // Checked by hand first: strtod would also take "inf", "nan", hex and leading blanks.
  size_t i = 0;
  const size_t n = text.size();
  if (i < n && (text[i] == '+' || text[i] == '-'))
    ++i;
  // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "+" do
  // not.
  size_t digits = 0;
  while (i < n && std::isdigit(static_cast<unsigned char>(text[i])))
    ++i, ++digits;
  if (i < n && text[i] == '.') {
    ++i;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i])))
      ++i, ++digits;
  }
  if (digits == 0)
    return std::nullopt;
  if (i < n && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < n && (text[i] == '+' || text[i] == '-'))
      ++i;
    size_t exponentDigits = 0;
    while (i < n && std::isdigit(static_cast<unsigned char>(text[i])))
      ++i, ++exponentDigits;
    if (exponentDigits == 0)
      return std::nullopt;
  }
  if (i != n)
    return std::nullopt;
  // from_chars takes no plus sign, though "+2.5" is as decimal as "2.5".
  const size_t start = text[0] == '+' ? 1 : 0;
  double value = 0;
  // The shape is right by now, so range is what can still fail: "1e999" is well formed but gives
  // result_out_of_range.
  auto [end, ec] = std::from_chars(text.data() + start, text.data() + n, value);
  if (ec != std::errc() || end != text.data() + n || !std::isfinite(value))
    return std::nullopt;
  return value;
}

std::string FormatSeconds(double value) {
  char buffer[64];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  if (ec != std::errc())
    return "0.0";
  std::string text(buffer, end);
  // to_chars writes 30 as "30", which gets ".0" added; a text with a point, an exponent, or the
  // letters of "inf" and "nan" is left alone.
  if (text.find_first_of(".eni") == std::string::npos)
    text += ".0";
  return text;
}

LaunchOptions ParseLaunchOptions(const std::vector<std::string>& args) {
  LaunchOptions options;
  options.connectTarget = ValueAfter(args, "--connect");
  // A delay that does not parse becomes 0, which means no timer, just as if the option were
  // absent.
  if (auto delay = ValueAfter(args, "--quit-after"))
    options.quitAfter = ParseDecimal(*delay).value_or(0);
  // Starts past the program path; the size test keeps begin() + 1 from stepping beyond the end of
  // an empty list.
  auto given = [&](const char* flag) {
    return std::find(args.size() > 1 ? args.begin() + 1 : args.end(), args.end(), flag) !=
           args.end();
  };
  options.kioskShell = given("--kiosk-shell");
  options.help = given("--help") || given("-h");
  options.version = given("--version");
  options.runReport = ValueAfter(args, "--run-report").value_or("");
  options.screenshot = ValueAfter(args, "--screenshot").value_or("");
  options.labConfig = ValueAfter(args, "--lab-config").value_or("");
  options.panelCalls = ValueAfter(args, "--panel-calls").value_or("");
  return options;
}

std::string UsageText(const std::string& program, bool labBuild) {
  std::string text =
      "Usage: " + program +
      " [OPTION...]\n"
      "Stream your remote workstation to this computer.\n\n"
      "  --connect MACHINE     connect to the machine once signed in\n"
      "  --quit-after SECONDS  quit that long after the window came up\n"
      "  --run-report FILE     write what the run saw as JSON when quitting (and on SIGUSR2)\n"
      "  --screenshot FILE     write a PNG of the stream view once it shows\n";
  if (labBuild)
    text += "  --lab-config FILE     use the lab's services named in FILE (quorvane-lab up)\n";
  text += "  --version             print the version and exit\n"
          "  -h, --help            print this help and exit\n";
  return text;
}

} // namespace Quorvane::Entry
