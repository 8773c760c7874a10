#pragma once
// A picture in memory the X server shares with us (MIT-SHM): pixels are written here and put on
// a drawable with one request and no copy through the socket. Without the extension (a remote
// display) the same pixels are kept in ordinary memory and nothing can be put: UsesShm() says
// which, and the caller draws them another way.
//
// Threads: the X calls run on the thread that owns the Display (GTK's main thread).

#include <cstdint>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace Quorvane::Render {

class XShmCanvas {
public:
  explicit XShmCanvas(Display* display);
  ~XShmCanvas();
  XShmCanvas(const XShmCanvas&) = delete;
  XShmCanvas& operator=(const XShmCanvas&) = delete;

  // The server offers shared images for a 24-bit true-colour picture of 32-bit BGRX pixels.
  bool ShmAvailable() const { return shmAvailable_; }
  // At least width x height pixels (kept when already that size), with rows padded to whole
  // blocks of 16 pixels and one spare row past the last: converters that write whole blocks of
  // pixels and pairs of rows (libswscale's SIMD kernels) write straight into the image. Neither
  // the padding nor the spare row is ever put. False when no memory.
  bool Resize(int width, int height);
  uint8_t* Pixels() const { return pixels_; }
  int Stride() const { return stride_; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  bool UsesShm() const { return image_ != nullptr; }
  // Puts the part (srcX, srcY, width, height) at (x, y) of the drawable and sends the request
  // on at once, without waiting for the server: a round trip per picture would hold the caller's
  // thread while the server copies. False without shared memory.
  bool Put(unsigned long drawable, int srcX, int srcY, int x, int y, int width, int height);
  // Call before the pixels are written again: returns once the server has read every picture
  // put so far. The server answers each put with a completion event, which the display's event
  // reader takes in by the next picture, so this waits only for a put still being read.
  void AwaitPuts();
  struct Box {
    int x, y, width, height;
  };
  // The whole picture at (x, y) of the drawable, only inside `clip` (drawable coordinates).
  bool PutClipped(unsigned long drawable, int x, int y, const std::vector<Box>& clip);
  // A few BGRX pixels of the caller's (rows `stride` bytes apart) at (x, y) of the drawable,
  // copied through the socket: for small patches beside the shared picture. False without the
  // server's BGRX visual.
  bool PutPatch(unsigned long drawable, int x, int y, const uint8_t* pixels, int stride, int width,
                int height);
  // Why shared images are not used ("" when they are).
  const std::string& WhyNot() const { return whyNot_; }

private:
  void Release();
  bool Attach(int width, int height);

  Display* display_;
  bool shmAvailable_ = false;
  std::string whyNot_;
  void* image_ = nullptr; // XImage
  void* shm_ = nullptr;   // XShmSegmentInfo
  void* gc_ = nullptr;    // for drawables of the root's depth
  uint8_t* pixels_ = nullptr;
  uint8_t* heap_ = nullptr;
  int stride_ = 0, width_ = 0, height_ = 0;
  unsigned long lastPutSerial_ = 0; // the request number of the last put, 0: none outstanding
};

} // namespace Quorvane::Render
