#pragma once
// One headless X server per test program, for tests of GTK windows and WebKitGTK views. The first
// call starts Xvfb on a display number drawn at random (XDisplayNumbers; another one when a server
// already holds it), points DISPLAY at it and initialises GTK; the server is stopped by its pid
// when the program exits, and ends with the program when that dies without exiting (an abort).
// Later calls reuse it.
//
// Threads: call from the test's main thread (the one that runs the GTK main loop); elsewhere the
// call fails.

#include <string>
#include <vector>

namespace Quorvane::Platform::Testing {

class XvfbDisplay {
public:
  // Starts the server and GTK once; false (with the reason in `error`) when either fails.
  static bool Ensure(std::string* error = nullptr);
  // ":N" of the running server, empty before Ensure succeeded.
  static std::string Name();
  // The screen Ensure starts ("WIDTHxHEIGHTxDEPTH", 1920x1080x24 unless set); only a call before
  // the first Ensure has an effect.
  static void SetScreenGeometry(const std::string& geometry);
  // The display numbers Ensure tries, in order, instead of random ones; only a call before the
  // first Ensure has an effect.
  static void SetDisplayNumbers(std::vector<int> numbers);
};

} // namespace Quorvane::Platform::Testing
