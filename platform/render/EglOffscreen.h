#pragma once
// A GL context with no window: EGL on Mesa's surfaceless platform (or the default display when
// that is missing), a 3.3 core context (ES 3.0 when desktop GL is refused) and a framebuffer
// object of a fixed size bound for drawing. Tests, screenshots and benchmarks draw into it and
// read it back. LIBGL_ALWAYS_SOFTWARE=1 keeps it on the software rasteriser.
//
// Threads: Create makes the context current on the calling thread; use it there only.

#include <memory>
#include <string>

namespace Quorvane::Render {

class EglOffscreen {
public:
  // desktopThenEs: OpenGL 3.3 core, else ES 3.0; esOnly: ES 3.0 (the path of ES-only drivers,
  // run by the tests on Mesa's ES implementation).
  enum class Api { desktopThenEs, esOnly };
  static std::unique_ptr<EglOffscreen> Create(int width, int height, std::string* error = nullptr,
                                              Api api = Api::desktopThenEs);
  ~EglOffscreen();
  EglOffscreen(const EglOffscreen&) = delete;
  EglOffscreen& operator=(const EglOffscreen&) = delete;

  bool MakeCurrent();
  // A new size for the framebuffer (contents undefined); binds it.
  void Resize(int width, int height);
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool IsEs() const { return es_; }
  std::string RendererName() const;

private:
  EglOffscreen() = default;
  bool Init(int width, int height, std::string* error, Api api);

  void* display_ = nullptr;
  void* context_ = nullptr;
  unsigned framebuffer_ = 0;
  unsigned colour_ = 0;
  int width_ = 0;
  int height_ = 0;
  bool es_ = false;
};

} // namespace Quorvane::Render
