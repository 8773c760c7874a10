/*
 * Turns camera pictures into H.264 units, one call per picture. Create checks the size, opens
 * libx264 and allocates the frames and the packet; Encode brings YUYV or decoded MJPEG into the
 * one 4:2:0 input frame, and EncodeConverted sends it and gathers what comes out. The libavcodec
 * objects live in State and are reused from call to call, so calls must not overlap. A picture
 * refused on its way to the encoder uses up no timestamp.
 */
#include "platform/video/H264Encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

namespace Quorvane::Video {

struct H264Encoder::State {
  AVCodecContext* encoder = nullptr;
  AVCodecContext* jpeg = nullptr; // made on the first MJPEG picture
  AVFrame* input = nullptr;       // 4:2:0, the encoder's own picture
  AVFrame* decoded = nullptr;     // what the JPEG decoder gave
  AVPacket* packet = nullptr;
  SwsContext* scale = nullptr;
  int scaleFrom = -1; // pixel format the scaler was made for

  // The libav free functions accept null, so a State left half built by a failed Create is
  // released here too.
  ~State() {
    avcodec_free_context(&encoder);
    avcodec_free_context(&jpeg);
    av_frame_free(&input);
    av_frame_free(&decoded);
    av_packet_free(&packet);
    sws_freeContext(scale);
  }
};

namespace {

std::string AvError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void ApplyBitrate(AVCodecContext* c, int bitsPerSecond) {
  c->bit_rate = bitsPerSecond;
  c->rc_max_rate = bitsPerSecond;
  // At most a second's worth of bytes in any one second: a key frame cannot flood the link.
  c->rc_buffer_size = bitsPerSecond;
}

} // namespace

H264Encoder::H264Encoder(int width, int height)
    : width_(width), height_(height), state_(std::make_unique<State>()) {}

// Defined here, where State is complete, because unique_ptr needs the full type to delete it.
H264Encoder::~H264Encoder() = default;

std::unique_ptr<H264Encoder> H264Encoder::Create(int width, int height, int bitsPerSecond,
                                                 std::string& error) {
  // 4:2:0 keeps one chroma sample for each 2x2 pixels, so both sides must be even.
  if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > 4096 ||
      height > 4096) {
    error = "unsupported picture size " + std::to_string(width) + "x" + std::to_string(height);
    return nullptr;
  }
  const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
  if (codec == nullptr) {
    error = "libx264 is not available in this libavcodec";
    return nullptr;
  }
  std::unique_ptr<H264Encoder> self(new H264Encoder(width, height));
  State& s = *self->state_;
  s.encoder = avcodec_alloc_context3(codec);
  AVCodecContext* c = s.encoder;
  c->width = width;
  c->height = height;
  c->pix_fmt = AV_PIX_FMT_YUV420P;
  // One tick is one picture: pts 30 is one second in.
  c->time_base = AVRational{1, kFps};
  c->framerate = AVRational{kFps, 1};
  // With scenecut=0 below, a sudden change in the picture brings no key frame of its own: they
  // come at pictures 0, 60, 120.
  c->gop_size = kGop;
  c->keyint_min = kGop;
  c->max_b_frames = 0;
  c->thread_count = 1; // one picture in, one out: no frame threads holding pictures back
  c->profile = FF_PROFILE_H264_MAIN;
  ApplyBitrate(c, bitsPerSecond);
  av_opt_set(c->priv_data, "preset", "veryfast", 0);
  av_opt_set(c->priv_data, "tune", "zerolatency", 0);
  av_opt_set(c->priv_data, "profile", "main", 0);
  // Parameter sets in front of every key frame, in band: the packager takes them from there.
  av_opt_set(c->priv_data, "x264-params", "repeat-headers=1:scenecut=0", 0);
  int status = avcodec_open2(c, codec, nullptr);
  if (status < 0) {
    error = "libx264 refused the settings: " + AvError(status);
    return nullptr;
  }
  s.input = av_frame_alloc();
  s.input->format = AV_PIX_FMT_YUV420P;
  s.input->width = width;
  s.input->height = height;
  s.packet = av_packet_alloc();
  s.decoded = av_frame_alloc();
  if (av_frame_get_buffer(s.input, 0) < 0) {
    error = "out of memory for the picture";
    return nullptr;
  }
  return self;
}

void H264Encoder::SetBitrate(int bitsPerSecond) {
  // libx264 through libavcodec picks up a changed rate on the next picture (it reconfigures).
  ApplyBitrate(state_->encoder, bitsPerSecond);
}

std::optional<H264Encoder::Picture> H264Encoder::Encode(std::span<const uint8_t> pixels,
                                                        CameraPixels layout) {
  State& s = *state_;
  const uint8_t* srcData[4] = {};
  int srcStride[4] = {};
  int srcFormat;
  if (layout == CameraPixels::yuyv) {
    // Rows are taken as unpadded, two bytes a pixel: 1280x720 needs exactly 1843200 bytes.
    if (pixels.size() != static_cast<size_t>(width_) * static_cast<size_t>(height_) * 2)
      return std::nullopt;
    srcData[0] = pixels.data();
    srcStride[0] = width_ * 2;
    srcFormat = AV_PIX_FMT_YUYV422;
  } else {
    if (s.jpeg == nullptr) {
      const AVCodec* mjpeg = avcodec_find_decoder(AV_CODEC_ID_MJPEG);
      if (mjpeg == nullptr)
        return std::nullopt;
      s.jpeg = avcodec_alloc_context3(mjpeg);
      if (avcodec_open2(s.jpeg, mjpeg, nullptr) < 0) {
        avcodec_free_context(&s.jpeg);
        return std::nullopt;
      }
    }
    // The decoder reads the packet in place; it only needs the bytes alive during the call.
    av_packet_unref(s.packet);
    s.packet->data = const_cast<uint8_t*>(pixels.data());
    s.packet->size = static_cast<int>(std::min<size_t>(pixels.size(), INT32_MAX));
    int sent = avcodec_send_packet(s.jpeg, s.packet);
    // The packet only borrowed the caller's bytes. The encoder's output goes through this same
    // packet later, so the pointer must not stay in it.
    s.packet->data = nullptr;
    s.packet->size = 0;
    if (sent < 0 || avcodec_receive_frame(s.jpeg, s.decoded) < 0)
      return std::nullopt;
    if (s.decoded->width != width_ || s.decoded->height != height_) {
      av_frame_unref(s.decoded);
      return std::nullopt;
    }
    // Only the plane pointers are copied, not the pixels, so s.decoded must keep its reference
    // until sws_scale has read them.
    for (int i = 0; i < 4; ++i) {
      srcData[i] = s.decoded->data[i];
      srcStride[i] = s.decoded->linesize[i];
    }
    srcFormat = s.decoded->format;
  }
  // A scaler fits one source format: going from YUYV to MJPEG, or to a JPEG with other chroma
  // sampling, needs a new one. The size is the same on both sides, so only the format changes.
  if (s.scale == nullptr || s.scaleFrom != srcFormat) {
    sws_freeContext(s.scale);
    s.scale = sws_getContext(width_, height_, static_cast<AVPixelFormat>(srcFormat), width_,
                             height_, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr, nullptr, nullptr);
    s.scaleFrom = srcFormat;
    if (s.scale == nullptr)
      return std::nullopt;
  }
  // The encoder may still hold a reference to the last picture's buffer; in that case the frame
  // gets a buffer of its own before it is overwritten.
  if (av_frame_make_writable(s.input) < 0)
    return std::nullopt;
  sws_scale(s.scale, srcData, srcStride, 0, height_, s.input->data, s.input->linesize);
  av_frame_unref(s.decoded);
  return EncodeConverted();
}

std::optional<H264Encoder::Picture> H264Encoder::EncodeConverted() {
  State& s = *state_;
  // Counted in pictures, to match the time base; the encoder needs rising timestamps.
  s.input->pts = pts_++;
  // Leaves the picture type to the encoder, so key frames follow the GOP settings.
  s.input->pict_type = AV_PICTURE_TYPE_NONE;
  if (avcodec_send_frame(s.encoder, s.input) < 0)
    return std::nullopt;
  Picture picture;
  bool any = false;
  // Takes packets until the encoder has no more to give, copying the bytes out before each packet
  // is released. One key packet marks the whole picture as a key frame.
  while (avcodec_receive_packet(s.encoder, s.packet) == 0) {
    picture.annexB.insert(picture.annexB.end(), s.packet->data, s.packet->data + s.packet->size);
    picture.keyFrame = picture.keyFrame || (s.packet->flags & AV_PKT_FLAG_KEY) != 0;
    any = true;
    av_packet_unref(s.packet);
  }
  // No packet at all is reported as none, not as an empty Picture.
  if (!any)
    return std::nullopt;
  return picture;
}

} // namespace Quorvane::Video
