/*
 * Makes an EGL context that needs no surface and gives it a framebuffer object with one RGBA8
 * renderbuffer as its drawing target. Create returns an object only when Init has got through all
 * its steps; after a failure part way, the destructor releases what the members set so far
 * describe. The GL calls in Resize and RendererName act on the current context, so MakeCurrent has
 * to come first if another context was made current in between.
 */
#include "platform/render/EglOffscreen.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

namespace Quorvane::Render {
namespace {

EGLDisplay OpenDisplay() {
  EGLDisplay display = EGL_NO_DISPLAY;
  // Both names are client extensions, hence the query without a display. eglGetPlatformDisplayEXT
  // may be called only where they are present.
  if (epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_MESA_platform_surfaceless") &&
      epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_platform_base"))
    display = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (display == EGL_NO_DISPLAY)
    display = eglGetDisplay(EGL_DEFAULT_DISPLAY);
  return display;
}

EGLContext MakeContext(EGLDisplay display, bool es) {
  // The bound API is per-thread state that decides which kind of context eglCreateContext makes,
  // so it has to be set before that call.
  if (!eglBindAPI(es ? EGL_OPENGL_ES_API : EGL_OPENGL_API))
    return EGL_NO_CONTEXT;
  EGLint renderable = es ? EGL_OPENGL_ES3_BIT : EGL_OPENGL_BIT;
  const EGLint configAttributes[] = {EGL_RENDERABLE_TYPE, renderable, EGL_NONE};
  EGLConfig config = nullptr;
  EGLint count = 0;
  // Surfaceless contexts may also be made without a config.
  if (!eglChooseConfig(display, configAttributes, &config, 1, &count) || count == 0)
    config = EGL_NO_CONFIG_KHR;
  const EGLint desktop[] = {EGL_CONTEXT_MAJOR_VERSION,
                            3,
                            EGL_CONTEXT_MINOR_VERSION,
                            3,
                            EGL_CONTEXT_OPENGL_PROFILE_MASK,
                            EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT,
                            EGL_NONE};
  const EGLint gles[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_NONE};
  return eglCreateContext(display, config, EGL_NO_CONTEXT, es ? gles : desktop);
}

} // namespace

std::unique_ptr<EglOffscreen> EglOffscreen::Create(int width, int height, std::string* error,
                                                   Api api) {
  std::unique_ptr<EglOffscreen> offscreen(new EglOffscreen);
  if (!offscreen->Init(width, height, error, api))
    return nullptr;
  return offscreen;
}

bool EglOffscreen::Init(int width, int height, std::string* error, Api api) {
  // Reads the EGL error at the moment of failure. A failure on the GL side, such as an incomplete
  // framebuffer, can therefore show 0x3000, which is EGL_SUCCESS.
  auto fail = [&](const std::string& why) {
    if (error)
      *error = why + " (EGL error 0x" + [] {
        char hex[16];
        snprintf(hex, sizeof hex, "%x", eglGetError());
        return std::string(hex);
      }() + ")";
    return false;
  };
  EGLDisplay display = OpenDisplay();
  if (display == EGL_NO_DISPLAY)
    return fail("no EGL display");
  EGLint major = 0, minor = 0;
  if (!eglInitialize(display, &major, &minor))
    return fail("EGL does not initialise");
  // Stored only once the display is initialised, so the destructor makes no EGL calls on one that
  // never was.
  display_ = display;
  if (!epoxy_has_egl_extension(display, "EGL_KHR_surfaceless_context"))
    return fail("EGL has no surfaceless contexts");
  EGLContext context = api == Api::esOnly ? EGL_NO_CONTEXT : MakeContext(display, false);
  // Reached for esOnly as well as after a refused desktop context; es_ thus tells which API was
  // tried last.
  if (context == EGL_NO_CONTEXT) {
    context = MakeContext(display, true);
    es_ = true;
  }
  if (context == EGL_NO_CONTEXT)
    return fail("no OpenGL 3.3 or ES 3.0 context");
  context_ = context;
  if (!MakeCurrent())
    return fail("the context cannot be made current");
  glGenFramebuffers(1, &framebuffer_);
  glGenRenderbuffers(1, &colour_);
  Resize(width, height);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE)
    return fail("the framebuffer is incomplete");
  return true;
}

EglOffscreen::~EglOffscreen() {
  // GL names belong to a context, so this one must be current while they are deleted. It is then
  // released, because EGL puts off destroying a context that is still current.
  if (context_ && MakeCurrent()) {
    glDeleteFramebuffers(1, &framebuffer_);
    glDeleteRenderbuffers(1, &colour_);
  }
  if (display_) {
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    if (context_)
      eglDestroyContext(display_, context_);
    // The display is shared by every user in the process; EGL counts nothing, so it stays open.
  }
}

bool EglOffscreen::MakeCurrent() {
  if (!eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_))
    return false;
  // Zero during the first call from Init, which comes before the framebuffer is generated.
  if (framebuffer_)
    glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  return true;
}

void EglOffscreen::Resize(int width, int height) {
  width_ = width;
  height_ = height;
  // New storage replaces the old under the same renderbuffer name, so resizing creates no further
  // GL objects.
  glBindRenderbuffer(GL_RENDERBUFFER, colour_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  glBindFramebuffer(GL_FRAMEBUFFER, framebuffer_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
}

std::string EglOffscreen::RendererName() const {
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  return name ? name : "";
}

} // namespace Quorvane::Render
