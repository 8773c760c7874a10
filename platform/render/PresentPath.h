#pragma once
// How stream pictures reach the screen. OpenGL where a GPU draws; where GL is Mesa's software
// rasteriser (virtual machines, thin clients, Xvfb) or missing, its upload, draw and read-back
// cost more than a frame, so pictures are converted with libswscale and put as X shared-memory
// images instead.

#include <string>

namespace Quorvane::Render {

enum class PresentPath { gl, xshm };

struct PresentChoice {
  PresentPath path = PresentPath::gl;
  std::string glRenderer; // GL_RENDERER of the probe ("" when no context could be made)
  std::string reason;     // why this path, for the log
};

// A GL_RENDERER string of a software rasteriser.
bool IsSoftwareRasteriser(const std::string& rendererName);
// Pure: the path for a probe's renderer name ("" when no GL context could be made).
PresentChoice ChoosePresentPath(const std::string& glRenderer, const std::string& probeError);
// Probes the machine's GL once per process (an offscreen context) and chooses.
const PresentChoice& MachinePresentChoice();
const char* PresentPathName(PresentPath path);

} // namespace Quorvane::Render
