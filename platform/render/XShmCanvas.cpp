/*
 * Keeps one picture in memory and sends it to X drawables, from a shared segment where the server
 * allows it and from the heap otherwise. The constructor only decides whether sharing is possible;
 * Resize then gets the memory, through Attach or malloc, and has to succeed before there are
 * pixels to write. Put and PutClipped queue a request that the server reads from the segment
 * later, and leave its number in lastPutSerial_. AwaitPuts uses that number to tell when the
 * pixels may be written again. PutPatch goes around the segment and sends the caller's own pixels.
 */
#include "platform/render/XShmCanvas.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <cstdlib>

namespace Quorvane::Render {
namespace {

// Set while a segment is being attached: a server that cannot map it (another host's) answers
// with an error, which must not end the process.
bool attachFailed = false;
int NoteAttachError(Display*, XErrorEvent*) {
  attachFailed = true;
  return 0;
}

// Whole blocks of 16 pixels a row, as SIMD converters write them.
int PaddedWidth(int width) {
  // Adding 15 and clearing the low four bits rounds up: 1366 becomes 1381, then 1376, while 1920
  // stays 1920.
  return (width + 15) & ~15;
}

} // namespace

XShmCanvas::XShmCanvas(Display* display) : display_(display) {
  if (!display_) {
    whyNot_ = "no X display";
    return;
  }
  if (!XShmQueryExtension(display_)) {
    whyNot_ = "the X server has no MIT-SHM";
    return;
  }
  Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
  // With these masks in least-significant-byte-first order, the pixel value 0x112233 lies in
  // memory as 33 22 11 00, which is blue, green, red and an unused byte.
  const bool bgrx = visual && visual->c_class == TrueColor && visual->red_mask == 0xff0000 &&
                    visual->green_mask == 0xff00 && visual->blue_mask == 0xff &&
                    DefaultDepth(display_, DefaultScreen(display_)) == 24 &&
                    ImageByteOrder(display_) == LSBFirst;
  if (!bgrx) {
    whyNot_ = "the screen's visual is not 24-bit BGRX";
    return;
  }
  shmAvailable_ = true;
}

// The display must still be open here unless it was null, in which case image_ and gc_ are null
// too and no X call is made.
XShmCanvas::~XShmCanvas() {
  Release();
  if (gc_)
    XFreeGC(display_, static_cast<GC>(gc_));
}

// Can be called in any state, also twice. It leaves the size at 0, so the next Resize cannot
// mistake the canvas for one that already fits.
void XShmCanvas::Release() {
  if (image_) {
    auto* info = static_cast<XShmSegmentInfo*>(shm_);
    XShmDetach(display_, info);
    // Waits until the server has handled the queued puts and the detach, so nothing still reads
    // the segment when it is unmapped below. That is also why no put is outstanding afterwards.
    XSync(display_, False);
    XDestroyImage(static_cast<XImage*>(image_)); // frees the XImage, not the segment
    lastPutSerial_ = 0;
    shmdt(info->shmaddr);
    delete info;
    image_ = nullptr;
    shm_ = nullptr;
  }
  std::free(heap_);
  heap_ = nullptr;
  pixels_ = nullptr;
  stride_ = width_ = height_ = 0;
}

// Expects an empty canvas, as Release leaves it. The members are set only at the end; each failure
// undoes the steps taken so far and leaves its reason in whyNot_.
bool XShmCanvas::Attach(int width, int height) {
  Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
  auto* info = new XShmSegmentInfo{};
  const int rows = height + 1; // the spare row
  XImage* image = XShmCreateImage(display_, visual, 24, ZPixmap, nullptr, info,
                                  unsigned(PaddedWidth(width)), unsigned(rows));
  // Depth 24 does not settle the storage size: a server may pack such pixels into 3 bytes, and
  // writers here count on 4.
  if (!image || image->bits_per_pixel != 32) {
    if (image)
      XDestroyImage(image);
    delete info;
    whyNot_ = "the server's shared images are not 32 bits a pixel";
    return false;
  }
  // Removed at once: the segment lives while it is attached here and at the server.
  info->shmid = shmget(IPC_PRIVATE, size_t(image->bytes_per_line) * size_t(rows), IPC_CREAT | 0600);
  if (info->shmid < 0) {
    XDestroyImage(image);
    delete info;
    whyNot_ = "no shared memory segment";
    return false;
  }
  info->shmaddr = image->data = static_cast<char*>(shmat(info->shmid, nullptr, 0));
  info->readOnly = False;
  if (info->shmaddr == reinterpret_cast<char*>(-1)) {
    // Nothing is attached on this path, so without the removal the segment would outlive the
    // process.
    shmctl(info->shmid, IPC_RMID, nullptr);
    image->data = nullptr;
    XDestroyImage(image);
    delete info;
    whyNot_ = "cannot map the shared memory segment";
    return false;
  }
  // Flushes out errors of earlier requests while the former handler is still in place, so they are
  // not taken for a failed attach.
  XSync(display_, False);
  attachFailed = false;
  auto previous = XSetErrorHandler(NoteAttachError);
  XShmAttach(display_, info);
  // XShmAttach only queues the request. This round trip brings a refusal in before the former
  // handler returns.
  XSync(display_, False);
  XSetErrorHandler(previous);
  shmctl(info->shmid, IPC_RMID, nullptr);
  if (attachFailed) {
    XDestroyImage(image);
    shmdt(info->shmaddr);
    delete info;
    whyNot_ = "the X server cannot attach our shared memory";
    return false;
  }
  image_ = image;
  shm_ = info;
  pixels_ = reinterpret_cast<uint8_t*>(image->data);
  stride_ = image->bytes_per_line;
  return true;
}

bool XShmCanvas::Resize(int width, int height) {
  if (width <= 0 || height <= 0)
    return false;
  // The old pixels stay as they were, whichever kind of memory holds them.
  if (pixels_ && width == width_ && height == height_)
    return true;
  Release();
  if (shmAvailable_ && !Attach(width, height))
    shmAvailable_ = false; // the rest of the run uses ordinary memory
  if (!image_) {
    stride_ = PaddedWidth(width) * 4;
    heap_ = static_cast<uint8_t*>(std::malloc(size_t(stride_) * size_t(height + 1)));
    if (!heap_) {
      stride_ = 0;
      return false;
    }
    pixels_ = heap_;
  }
  width_ = width;
  height_ = height;
  return true;
}

bool XShmCanvas::Put(unsigned long drawable, int srcX, int srcY, int x, int y, int width,
                     int height) {
  // In a canvas 1366 wide, 10 columns from srcX 1360 would reach 1370 and are refused, although
  // the padded row has 1376.
  if (!image_ || width <= 0 || height <= 0 || srcX < 0 || srcY < 0 || srcX + width > width_ ||
      srcY + height > height_)
    return false; // the spare row, or what lies past the picture, is never shown
  if (!gc_)
    gc_ = XCreateGC(display_, RootWindow(display_, DefaultScreen(display_)), 0, nullptr);
  // Read before the call, since afterwards NextRequest would already name a later request.
  lastPutSerial_ = NextRequest(display_);
  XShmPutImage(display_, drawable, static_cast<GC>(gc_), static_cast<XImage*>(image_), srcX, srcY,
               x, y, unsigned(width), unsigned(height), True);
  XFlush(display_);
  return true;
}

// The latest number is enough because the server handles a connection's requests in order. With
// lastPutSerial_ at 815, a known 812 leads to a round trip, and 815 or more returns at once.
void XShmCanvas::AwaitPuts() {
  if (!image_ || lastPutSerial_ == 0)
    return;
  // Request numbers wrap at 32 bits on the wire; Xlib widens them, so a plain compare holds.
  if (LastKnownRequestProcessed(display_) < lastPutSerial_)
    XSync(display_, False);
  lastPutSerial_ = 0;
}

} // namespace Quorvane::Render

namespace Quorvane::Render {

bool XShmCanvas::PutClipped(unsigned long drawable, int x, int y, const std::vector<Box>& clip) {
  if (!image_)
    return false;
  if (clip.empty())
    return true; // nothing of it may be drawn
  if (!gc_)
    gc_ = XCreateGC(display_, RootWindow(display_, DefaultScreen(display_)), 0, nullptr);
  std::vector<XRectangle> rects;
  rects.reserve(clip.size());
  for (const auto& b : clip)
    rects.push_back(
        {short(b.x), short(b.y), (unsigned short)(b.width), (unsigned short)(b.height)});
  auto* gc = static_cast<GC>(gc_);
  // The origin 0, 0 keeps the boxes in drawable coordinates, and Unsorted promises nothing about
  // their order.
  XSetClipRectangles(display_, gc, 0, 0, rects.data(), int(rects.size()), Unsorted);
  lastPutSerial_ = NextRequest(display_);
  XShmPutImage(display_, drawable, gc, static_cast<XImage*>(image_), 0, 0, x, y, unsigned(width_),
               unsigned(height_), True);
  // Put and PutPatch draw with the same gc_, and a clip left on it would cut their pictures as
  // well.
  XSetClipMask(display_, gc, None);
  XFlush(display_);
  return true;
}

bool XShmCanvas::PutPatch(unsigned long drawable, int x, int y, const uint8_t* pixels, int stride,
                          int width, int height) {
  if (!shmAvailable_ || width <= 0 || height <= 0)
    return false;
  if (!gc_)
    gc_ = XCreateGC(display_, RootWindow(display_, DefaultScreen(display_)), 0, nullptr);
  Visual* visual = DefaultVisual(display_, DefaultScreen(display_));
  // The image only borrows the pixels: XPutImage copies them out before it returns.
  XImage* image = XCreateImage(display_, visual, 24, ZPixmap, 0,
                               reinterpret_cast<char*>(const_cast<uint8_t*>(pixels)),
                               unsigned(width), unsigned(height), 32, stride);
  if (!image)
    return false;
  XPutImage(display_, drawable, static_cast<GC>(gc_), image, 0, 0, x, y, unsigned(width),
            unsigned(height));
  // XDestroyImage frees the data it points to, and these pixels belong to the caller.
  image->data = nullptr;
  XDestroyImage(image);
  XFlush(display_);
  return true;
}

} // namespace Quorvane::Render
