#pragma once

// The options of `quorvane-lab up` and `quorvane-lab demo`, read from the command line into the
// lab world's options; a refused option says why on stderr and leaves ok false.

#include <string>

#include "lab/up/LabWorld.h"

namespace Quorvane::Lab {

struct UpArgs {
  LabWorldOptions options;
  std::string configOut;
  std::string controlDir;
  bool soak = false;
  bool relayFirst = false;
  bool help = false;
  bool ok = true;
  // Asked for on the command line, applied to the monitors once every option is read.
  bool stamped = false;
  int monitorCount = 1;
  // --stream-size and --stream-fps: the test picture's shape; 0 keeps 1080p60's.
  int streamWidth = 0;
  int streamHeight = 0;
  int streamFps = 0;
};

// allowConfigOut: `up` (every option); otherwise `demo`, which takes only the path options.
UpArgs ParseUpArgs(int argc, char** argv, bool allowConfigOut, const char* usage);

// What `up --help` prints after the usage line.
const char* UpHelp();

} // namespace Quorvane::Lab
