/*
 * Picks OpenGL or X shared memory from the renderer name of a small offscreen probe.
 * MachinePresentChoice runs the probe and ChoosePresentPath turns its name or error into a path
 * and a logged reason, without touching GL itself.
 */
#include "platform/render/PresentPath.h"

#include "platform/render/EglOffscreen.h"

#include <algorithm>
#include <cctype>

namespace Quorvane::Render {

bool IsSoftwareRasteriser(const std::string& name) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matched as substrings, since a renderer name can carry more than the word; entries must be
  // lower case because the name was lowered.
  for (const char* word : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe"})
    if (lower.find(word) != std::string::npos)
      return true;
  return false;
}

PresentChoice ChoosePresentPath(const std::string& glRenderer, const std::string& probeError) {
  PresentChoice choice;
  choice.glRenderer = glRenderer;
  // Must come before the rasteriser test: an empty name matches none of its words and would end up
  // on the OpenGL path.
  if (glRenderer.empty()) {
    choice.path = PresentPath::xshm;
    choice.reason = "no OpenGL" + (probeError.empty() ? std::string() : " (" + probeError + ")");
  } else if (IsSoftwareRasteriser(glRenderer)) {
    choice.path = PresentPath::xshm;
    choice.reason = "OpenGL is a software rasteriser (" + glRenderer + ")";
  } else {
    choice.path = PresentPath::gl;
    choice.reason = "OpenGL on " + glRenderer;
  }
  return choice;
}

const PresentChoice& MachinePresentChoice() {
  // Initialised once, even with concurrent first callers; a later change of renderer isn't
  // noticed.
  static const PresentChoice choice = [] {
    std::string error;
    auto offscreen = EglOffscreen::Create(16, 16, &error);
    return ChoosePresentPath(offscreen ? offscreen->RendererName() : "", error);
  }();
  return choice;
}

const char* PresentPathName(PresentPath path) {
  return path == PresentPath::gl ? "OpenGL" : "X shared memory";
}

} // namespace Quorvane::Render
