#pragma once
// One private PulseAudio server per test program, for tests of sound output and capture. The
// first call starts `pulseaudio` on a socket in a fresh temporary folder with a null sink
// "qv_null" (48 kHz stereo) as the default sink, and points PULSE_SERVER at it; the server is
// stopped by its pid when the program exits. Later calls reuse it. It needs no sound hardware
// and no user session, and it stays off the session and system buses and out of any other
// sound server's folders, whatever the program's environment says.
//
// Threads: any, one at a time.

#include <string>
#include <vector>

namespace Quorvane::Platform::Testing {

class PulseAudioServer {
public:
  // Starts the server once; false (with the reason in `error`) when it cannot.
  static bool Ensure(std::string* error = nullptr);
  // "unix:/…/native" of the running server, empty before Ensure succeeded.
  static std::string Address();
  // Runs pactl against the server; true when it exits with 0. `out` gets its standard output.
  static bool Pactl(const std::vector<std::string>& args, std::string* out = nullptr);
};

} // namespace Quorvane::Platform::Testing
