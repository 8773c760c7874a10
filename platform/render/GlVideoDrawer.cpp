/*
 * Turns planar YCbCr frames into RGB in two steps that share the three textures, format_ and
 * block_. Upload checks a frame, copies its planes and records its format and colour constants;
 * Draw picks a program and fills the uniforms from those, so one upload can be drawn many times.
 * The fragment shader has two builds, for normalised and for integer textures, and ProgramFor
 * compiles each on first use. Init fixes norm16_, from which Upload and Draw must both derive the
 * same choice for 10-bit frames.
 */
#include "platform/render/GlVideoDrawer.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>

namespace Quorvane::Render {
namespace {

// The picture's corners in texture space, (0, 0) = its top-left texel; clip space has +y up, so
// row 0 lands at the top of the viewport: upright and unmirrored.
constexpr const char* kVertexBody = R"(
uniform vec2 uScale;
out vec2 vTex;
void main() {
  const vec2 corners[6] = vec2[6](vec2(0.0, 0.0), vec2(1.0, 0.0), vec2(0.0, 1.0),
                                  vec2(0.0, 1.0), vec2(1.0, 0.0), vec2(1.0, 1.0));
  vec2 c = corners[gl_VertexID];
  vTex = c;
  gl_Position = vec4((c.x * 2.0 - 1.0) * uScale.x, (1.0 - c.y * 2.0) * uScale.y, 0.0, 1.0);
}
)";

// Both versions of plane() return the same scale, so one set of uRange values serves either: a
// 16-bit texel of 940 reads as 940 / 65535, about 0.0143, from GL_R16 and from GL_R16UI alike.
// Integer textures cannot be filtered, so that version fetches the nearest texel and clamps the
// index, while the other blends neighbouring chroma samples. uRange.x and .z are the offsets taken
// off luma and chroma, .y and .w the gains applied after them. The PQ step runs on the unclamped
// RGB.
constexpr const char* kFragmentBody = R"(
#ifdef QV_INTEGER_PLANES
uniform highp usampler2D uY;
uniform highp usampler2D uCb;
uniform highp usampler2D uCr;
float plane(highp usampler2D s, vec2 t) {
  ivec2 size = textureSize(s, 0);
  ivec2 p = clamp(ivec2(t * vec2(size)), ivec2(0), size - 1);
  return float(texelFetch(s, p, 0).r) / 65535.0;
}
#else
uniform sampler2D uY;
uniform sampler2D uCb;
uniform sampler2D uCr;
float plane(sampler2D s, vec2 t) { return texture(s, t).r; }
#endif
uniform vec4 uCoefficients;
uniform vec4 uRange;
uniform vec4 uHdr;
in vec2 vTex;
out vec4 fragColour;

// SMPTE ST 2084: signal to linear light, 1.0 = 10000 cd/m2.
vec3 pqToLinear(vec3 e) {
  const float m1 = 0.1593017578125;
  const float m2 = 78.84375;
  const float c1 = 0.8359375;
  const float c2 = 18.8515625;
  const float c3 = 18.6875;
  vec3 p = pow(clamp(e, 0.0, 1.0), vec3(1.0 / m2));
  return pow(max(p - c1, 0.0) / (c2 - c3 * p), vec3(1.0 / m1));
}

vec3 linearToSrgb(vec3 c) {
  c = clamp(c, 0.0, 1.0);
  vec3 low = c * 12.92;
  vec3 high = 1.055 * pow(c, vec3(1.0 / 2.4)) - 0.055;
  return mix(low, high, step(vec3(0.0031308), c));
}

// HDR10 on a standard-range screen: reference white (203 cd/m2) becomes white, the BT.2020
// primaries become BT.709 ones and what lies above reference white is clipped.
vec3 pqToSdr(vec3 rgb) {
  vec3 lin = pqToLinear(rgb) * (10000.0 / 203.0);
  const mat3 bt2020ToBt709 = mat3(1.660491, -0.124550, -0.018151,
                                  -0.587641, 1.132900, -0.100579,
                                  -0.072850, -0.008349, 1.118730);
  return linearToSrgb(bt2020ToBt709 * lin);
}

void main() {
  float y = (plane(uY, vTex) - uRange.x) * uRange.y;
  float cb = (plane(uCb, vTex) - uRange.z) * uRange.w;
  float cr = (plane(uCr, vTex) - uRange.z) * uRange.w;
  vec3 rgb = vec3(y + uCoefficients.x * cr,
                  y + uCoefficients.y * cb + uCoefficients.z * cr,
                  y + uCoefficients.w * cb);
  if (uHdr.x > 0.5)
    rgb = pqToSdr(rgb);
  fragColour = vec4(clamp(rgb, 0.0, 1.0), 1.0);
}
)";

// Returns 0 on failure, which is never a valid shader name; the caller owns any other result and
// must delete it.
unsigned Compile(unsigned kind, const std::string& source, std::string* error) {
  unsigned shader = glCreateShader(kind);
  const char* text = source.c_str();
  glShaderSource(shader, 1, &text, nullptr);
  glCompileShader(shader);
  int ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    // Zero-filled, with one byte held back from GL, so the text ends in a null even if the driver
    // writes no log.
    char info[1024] = {};
    glGetShaderInfoLog(shader, sizeof info - 1, nullptr, info);
    if (error)
      *error = std::string("shader does not compile: ") + info;
    glDeleteShader(shader);
    return 0;
  }
  return shader;
}

struct PlaneLayout {
  int width;
  int height;
};

// Chroma sizes round up so that an odd last column or row keeps its sample: a 5x3 picture has 3x2
// chroma planes.
PlaneLayout PlaneSize(Video::PixelFormat format, int plane, int width, int height) {
  if (plane == 0 || format == Video::PixelFormat::yuv444p8)
    return {width, height};
  return {(width + 1) / 2, (height + 1) / 2};
}

} // namespace

// Owns the linked program, so an early return from ProgramFor also deletes it. GL ignores uniform
// writes to location -1, which makes the defaults harmless for a uniform the linker has dropped.
struct GlVideoDrawer::Program {
  unsigned id = 0;
  int scale = -1, coefficients = -1, range = -1, hdr = -1;
  ~Program() {
    if (id)
      glDeleteProgram(id);
  }
};

GlVideoDrawer::GlVideoDrawer(Base::LogSink log) : log_(std::move(log)) {}

GlVideoDrawer::~GlVideoDrawer() {
  // Names of 0 are ignored here, so this also holds when Init stopped before creating the
  // textures. The programs go afterwards, when the unique_ptr members are destroyed, and need the
  // same context.
  glDeleteTextures(3, textures_);
  if (vertexArray_)
    glDeleteVertexArrays(1, &vertexArray_);
}

std::unique_ptr<GlVideoDrawer> GlVideoDrawer::Create(Base::LogSink log, std::string* error) {
  return Create(std::move(log), Options{}, error);
}

std::unique_ptr<GlVideoDrawer> GlVideoDrawer::Create(Base::LogSink log, Options options,
                                                     std::string* error) {
  std::unique_ptr<GlVideoDrawer> drawer(new GlVideoDrawer(std::move(log)));
  if (!drawer->Init(options, error))
    return nullptr;
  return drawer;
}

bool GlVideoDrawer::Init(Options options, std::string* error) {
  es_ = !epoxy_is_desktop_gl();
  // epoxy gives the version as ten times the major number plus the minor, so 3.3 is 33.
  int version = epoxy_gl_version();
  if ((es_ && version < 30) || (!es_ && version < 33)) {
    if (error)
      *error = "OpenGL 3.3 or OpenGL ES 3.0 is needed, the context has " +
               std::to_string(version / 10) + "." + std::to_string(version % 10);
    return false;
  }
  // Desktop GL has GL_R16 in its core, ES only through the extension. The option forces the
  // integer path even where normalised textures exist.
  norm16_ =
      !options.integerTenBitPlanes && (!es_ || epoxy_has_gl_extension("GL_EXT_texture_norm16"));
  glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxTextureSize_);
  // A core profile refuses to draw without a bound vertex array, even though the vertex shader
  // builds its corners from gl_VertexID and reads no attributes.
  glGenVertexArrays(1, &vertexArray_);
  glGenTextures(3, textures_);
  for (unsigned texture : textures_) {
    glBindTexture(GL_TEXTURE_2D, texture);
    // Linear filtering at the picture's border would otherwise blend in samples from the opposite
    // edge. The filters themselves are set in Upload, since they depend on the texture format.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  }
  // Building the normalised program now lets Create report a shader problem. The integer one waits
  // for the first 10-bit draw that needs it.
  return ProgramFor(false, error) != nullptr;
}

GlVideoDrawer::Program* GlVideoDrawer::ProgramFor(bool integerPlanes, std::string* error) {
  auto& slot = integerPlanes ? integer_ : normalised_;
  if (slot)
    return slot.get();
  // GLSL wants the version line ahead of everything else but comments and blanks, so the header
  // goes before the shared body and the define after the version.
  std::string header = es_ ? "#version 300 es\nprecision highp float;\n" : "#version 330 core\n";
  if (integerPlanes)
    header += "#define QV_INTEGER_PLANES 1\n";
  unsigned vs = Compile(GL_VERTEX_SHADER, header + kVertexBody, error);
  // Skipped when the vertex shader failed, so error keeps the message of the first failure.
  unsigned fs = vs ? Compile(GL_FRAGMENT_SHADER, header + kFragmentBody, error) : 0;
  if (!fs) {
    if (vs)
      glDeleteShader(vs);
    return nullptr;
  }
  auto program = std::make_unique<Program>();
  program->id = glCreateProgram();
  glAttachShader(program->id, vs);
  glAttachShader(program->id, fs);
  glLinkProgram(program->id);
  // An attached shader is only marked for deletion here and goes away together with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  int ok = 0;
  glGetProgramiv(program->id, GL_LINK_STATUS, &ok);
  if (!ok) {
    char info[1024] = {};
    glGetProgramInfoLog(program->id, sizeof info - 1, nullptr, info);
    if (error)
      *error = std::string("shaders do not link: ") + info;
    return nullptr;
  }
  // Sampler bindings are stored in the program, so setting them once is enough. Units 0, 1 and 2
  // match the plane order that Upload and Draw use.
  glUseProgram(program->id);
  glUniform1i(glGetUniformLocation(program->id, "uY"), 0);
  glUniform1i(glGetUniformLocation(program->id, "uCb"), 1);
  glUniform1i(glGetUniformLocation(program->id, "uCr"), 2);
  program->scale = glGetUniformLocation(program->id, "uScale");
  program->coefficients = glGetUniformLocation(program->id, "uCoefficients");
  program->range = glGetUniformLocation(program->id, "uRange");
  program->hdr = glGetUniformLocation(program->id, "uHdr");
  // The slot is filled only after a successful link. After a failure it stays empty and the next
  // call tries again.
  slot = std::move(program);
  return slot.get();
}

UploadResult GlVideoDrawer::Upload(const Video::VideoFrame& frame) {
  int depth = frame ? BitDepthOf(frame.Format()) : 0;
  int width = frame ? frame.Width() : 0;
  int height = frame ? frame.Height() : 0;
  if (depth == 0 || width <= 0 || height <= 0)
    return UploadResult::badFrame;
  if (width > maxTextureSize_ || height > maxTextureSize_) {
    if (log_)
      log_("[Renderer] frame " + std::to_string(width) + "x" + std::to_string(height) +
           " exceeds the texture limit " + std::to_string(maxTextureSize_) + "; not drawn");
    return UploadResult::tooLarge;
  }
  // Three texture layouts follow from this: 8-bit planes use GL_R8, 10-bit ones GL_R16 or, without
  // normalised 16-bit textures, GL_R16UI. Integer textures also require GL_RED_INTEGER as the
  // pixel format, as GL rejects a mix of the two kinds.
  bool wide = depth == 10;
  bool integer = wide && !norm16_;
  unsigned internal = !wide ? GL_R8 : (integer ? GL_R16UI : GL_R16);
  unsigned external = integer ? GL_RED_INTEGER : GL_RED;
  unsigned type = wide ? GL_UNSIGNED_SHORT : GL_UNSIGNED_BYTE;
  int bytes = wide ? 2 : 1;
  // Empties the queue of older errors so that the check after the loop sees only those raised by
  // this upload.
  while (glGetError() != GL_NO_ERROR) {
  }
  // With the default alignment of 4, GL would round a 10-byte row up to 12 and read each following
  // row from the wrong place.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  for (int plane = 0; plane < 3; ++plane) {
    PlaneLayout size = PlaneSize(frame.Format(), plane, width, height);
    int stride = frame.Stride(plane);
    // The row length is given to GL in samples, not bytes, so the stride must be a whole number of
    // samples and cover the plane's width. Bottom-up frames with a negative stride are refused.
    if (!frame.Plane(plane) || stride <= 0 || stride % bytes != 0 || stride / bytes < size.width)
      return UploadResult::badFrame;
    glActiveTexture(GL_TEXTURE0 + plane);
    glBindTexture(GL_TEXTURE_2D, textures_[plane]);
    // Storage is reallocated only when size or format changes; a stream of equal frames just
    // overwrites the texels below.
    if (texWidth_[plane] != size.width || texHeight_[plane] != size.height ||
        texInternal_[plane] != internal) {
      glTexImage2D(GL_TEXTURE_2D, 0, int(internal), size.width, size.height, 0, external, type,
                   nullptr);
      // GL treats an integer texture with linear filtering as incomplete, and sampling it would
      // not give the picture.
      int filter = integer ? GL_NEAREST : GL_LINEAR;
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
      glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
      texWidth_[plane] = size.width;
      texHeight_[plane] = size.height;
      texInternal_[plane] = internal;
    }
    // Skips the padding at the end of each row: a 10-bit plane 1920 wide with a stride of 3904
    // bytes has rows of 1952 samples.
    glPixelStorei(GL_UNPACK_ROW_LENGTH, stride / bytes);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, size.width, size.height, external, type,
                    frame.Plane(plane));
  }
  // Unpack state belongs to the context, and a leftover row length would skew later texture
  // uploads by other code.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glActiveTexture(GL_TEXTURE0);
  if (glGetError() != GL_NO_ERROR) {
    // Planes are at least 1 wide, so a stored width of 0 never matches and is enough to force new
    // storage for all three.
    texWidth_[0] = texWidth_[1] = texWidth_[2] = 0; // reallocate next time
    format_ = Video::PixelFormat::none;
    return UploadResult::failed;
  }
  format_ = frame.Format();
  block_ = ColourBlockFor(frame.Format(), frame.Colour());
  return UploadResult::ok;
}

bool GlVideoDrawer::Draw(const PixelRect& viewport, int drawableWidth, int drawableHeight) {
  glViewport(0, 0, drawableWidth, drawableHeight);
  // glClear obeys the scissor box, so a leftover one would leave part of the drawable uncleared.
  // Blending and depth testing could alter or drop the picture.
  glDisable(GL_SCISSOR_TEST);
  glDisable(GL_BLEND);
  glDisable(GL_DEPTH_TEST);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  if (!HasPicture())
    return false;
  // Must come out as it did in Upload, since a sampler of the wrong kind for the texture gives
  // undefined values. This holds because norm16_ does not change after Init.
  bool integer = BitDepthOf(format_) == 10 && !norm16_;
  Program* program = ProgramFor(integer, nullptr);
  if (!program)
    return false;
  // An empty viewport stands for the whole drawable. The rectangle counts y from the top and GL
  // from the bottom: with a drawable 30 high, y 0 and height 20 become a GL y of 10.
  PixelRect rect = viewport;
  if (rect.width <= 0 || rect.height <= 0)
    rect = {0, 0, drawableWidth, drawableHeight};
  // GL's window origin is the bottom-left corner.
  glViewport(rect.x, drawableHeight - (rect.y + rect.height), rect.width, rect.height);
  glUseProgram(program->id);
  glUniform2f(program->scale, 1.0f, 1.0f);
  glUniform4fv(program->coefficients, 1, block_.coefficients.data());
  glUniform4fv(program->range, 1, block_.range.data());
  glUniform4fv(program->hdr, 1, block_.hdr.data());
  // Bound again on each draw, because other code in the context may have changed the units since
  // the upload.
  for (int plane = 0; plane < 3; ++plane) {
    glActiveTexture(GL_TEXTURE0 + plane);
    glBindTexture(GL_TEXTURE_2D, textures_[plane]);
  }
  glActiveTexture(GL_TEXTURE0);
  glBindVertexArray(vertexArray_);
  glDrawArrays(GL_TRIANGLES, 0, 6);
  glBindVertexArray(0);
  return true;
}

std::vector<uint8_t> ReadBackRgba(int width, int height) {
  std::vector<uint8_t> pixels(size_t(width) * size_t(height) * 4);
  // With either side 0 there is nothing to read, and taking the address of the first element below
  // would be invalid.
  if (pixels.empty())
    return pixels;
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
  size_t row = size_t(width) * 4;
  std::vector<uint8_t> line(row);
  // Swaps rows from the outside in and stops at the middle: with 5 rows, 0 trades with 4 and 1
  // with 3, while row 2 stays.
  for (int top = 0, bottom = height - 1; top < bottom; ++top, --bottom) {
    std::memcpy(line.data(), &pixels[top * row], row);
    std::memcpy(&pixels[top * row], &pixels[bottom * row], row);
    std::memcpy(&pixels[bottom * row], line.data(), row);
  }
  return pixels;
}

std::string CurrentRendererName() {
  const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
  // Constructing a std::string from a null pointer is undefined, so a failed query becomes an
  // empty name.
  return name ? std::string(name) : std::string();
}

} // namespace Quorvane::Render
