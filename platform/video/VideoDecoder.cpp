#include "platform/video/VideoDecoder.h"

#include "platform/core/Mutex.h"
#include "platform/core/UsableCores.h"

#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

namespace Quorvane::Video {

namespace {

double SteadySeconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}

PixelFormat FromAv(int format) {
  switch (format) {
  case AV_PIX_FMT_YUV420P:
  case AV_PIX_FMT_YUVJ420P:
    return PixelFormat::yuv420p8;
  case AV_PIX_FMT_YUV444P:
  case AV_PIX_FMT_YUVJ444P:
    return PixelFormat::yuv444p8;
  case AV_PIX_FMT_YUV420P10LE:
    return PixelFormat::yuv420p10;
  default:
    return PixelFormat::none;
  }
}

AVPixelFormat ToAv(PixelFormat format) {
  switch (format) {
  case PixelFormat::yuv420p8:
    return AV_PIX_FMT_YUV420P;
  case PixelFormat::yuv444p8:
    return AV_PIX_FMT_YUV444P;
  case PixelFormat::yuv420p10:
    return AV_PIX_FMT_YUV420P10LE;
  case PixelFormat::none:
    break;
  }
  return AV_PIX_FMT_NONE;
}

ColourTags TagsOf(const AVFrame* f) {
  ColourTags tags;
  tags.primaries = static_cast<uint8_t>(f->color_primaries);
  tags.transfer = static_cast<uint8_t>(f->color_trc);
  tags.matrix = static_cast<uint8_t>(f->colorspace);
  if (f->color_range == AVCOL_RANGE_JPEG || f->format == AV_PIX_FMT_YUVJ420P ||
      f->format == AV_PIX_FMT_YUVJ444P) {
    tags.range = ColourRange::full;
  } else if (f->color_range == AVCOL_RANGE_MPEG) {
    tags.range = ColourRange::video;
  }
  return tags;
}

std::shared_ptr<const AVFrame> Share(AVFrame* frame) {
  return std::shared_ptr<const AVFrame>(frame, [](const AVFrame* f) {
    AVFrame* owned = const_cast<AVFrame*>(f);
    av_frame_free(&owned);
  });
}

void AppendAnnexB(std::vector<uint8_t>& out, std::span<const uint8_t> unit) {
  static const uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

bool SameUnit(const std::optional<std::vector<uint8_t>>& stored, std::span<const uint8_t> unit) {
  return stored && stored->size() == unit.size() &&
         std::equal(unit.begin(), unit.end(), stored->begin());
}

// The decoder's slice threads all wake for every picture, whether or not a slice is left for them
// (the lab's encoder cuts a picture into one slice per core of its machine). One per core made
// presenting a 1080p60 stream cost 0.02-0.04 core more than two, on a loaded eight-core machine,
// for a decode under a millisecond quicker and no better glass-to-glass latency at the 95th
// percentile; two per 1080p's worth of pixels keeps a picture's decode well inside its frame
// interval at larger sizes too.
constexpr int64_t kPixelsPerTwoThreads = 1920 * 1088;

} // namespace

int VideoDecoder::SliceThreadsFor(int width, int height) {
  const int64_t pixels = int64_t(std::max(width, 0)) * std::max(height, 0);
  const int64_t wanted = 2 * ((pixels + kPixelsPerTwoThreads - 1) / kPixelsPerTwoThreads);
  return int(std::clamp<int64_t>(wanted, 1, std::clamp(Platform::UsableCores(), 1, 8)));
}

const char* PixelFormatName(PixelFormat format) {
  switch (format) {
  case PixelFormat::yuv420p8:
    return "yuv420p8";
  case PixelFormat::yuv444p8:
    return "yuv444p8";
  case PixelFormat::yuv420p10:
    return "yuv420p10";
  case PixelFormat::none:
    break;
  }
  return "none";
}

int VideoFrame::Width() const {
  return frame_ ? frame_->width : 0;
}
int VideoFrame::Height() const {
  return frame_ ? frame_->height : 0;
}
const uint8_t* VideoFrame::Plane(int index) const {
  return frame_ && index >= 0 && index < kPlaneCount ? frame_->data[index] : nullptr;
}
int VideoFrame::Stride(int index) const {
  return frame_ && index >= 0 && index < kPlaneCount ? frame_->linesize[index] : 0;
}

namespace {
Platform::Mutex gDefaultSinkMutex;
DecoderLogSink gDefaultSink QV_GUARDED_BY(gDefaultSinkMutex);
} // namespace

void SetDefaultDecoderLogSink(DecoderLogSink sink) {
  Platform::MutexLock lock(gDefaultSinkMutex);
  gDefaultSink = std::move(sink);
}

DecoderLogSink DefaultDecoderLogSink() {
  {
    Platform::MutexLock lock(gDefaultSinkMutex);
    if (gDefaultSink)
      return gDefaultSink;
  }
  // Nobody installed a writer: standard error, without the debug lines.
  return [](std::string_view line, bool debug) {
    if (debug)
      return;
    std::string text(line);
    text += '\n';
    (void)!write(STDERR_FILENO, text.data(), text.size());
  };
}

VideoDecoder::VideoDecoder() : VideoDecoder(Options{}) {}

VideoDecoder::VideoDecoder(Options options)
    : options_(options), log_(DefaultDecoderLogSink()), now_(SteadySeconds) {
  packet_ = av_packet_alloc();
  frame_ = av_frame_alloc();
  downloaded_ = av_frame_alloc();
  lastFPSTime_ = now_();
}

VideoDecoder::~VideoDecoder() {
  Invalidate();
  av_packet_free(&packet_);
  av_frame_free(&frame_);
  av_frame_free(&downloaded_);
  sws_freeContext(sws_);
}

void VideoDecoder::Log(const std::string& line, bool debug) const {
  if (log_)
    log_(line, debug);
}

std::string VideoDecoder::HexBytes(std::span<const uint8_t> bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < bytes.size() && i < 8; ++i) {
    if (i)
      out += ' ';
    out += kHex[bytes[i] >> 4];
    out += kHex[bytes[i] & 15];
  }
  return out;
}

PixelFormat VideoDecoder::OutputFormat() const {
  // 10-bit 4:4:4 is delivered as 10-bit 4:2:0, the one 10-bit layout the renderer takes.
  if (is10Bit_)
    return PixelFormat::yuv420p10;
  return is444_ ? PixelFormat::yuv444p8 : PixelFormat::yuv420p8;
}

void VideoDecoder::DestroySession() {
  avcodec_free_context(&context_);
  sessionFormat_.reset();
}

void VideoDecoder::Invalidate() {
  // Decoding is synchronous, so no picture is in flight here.
  DestroySession();
  formatDescription_.reset();
}

// One access unit: its parameter sets kept, the session made or kept for them, its pictures
// decoded. True when a picture came out.
bool VideoDecoder::Decode(std::span<const uint8_t> data, uint32_t frameId, uint32_t flags) {
  currentFrameId_ = frameId;
  emittedThisCall_ = false;
  FollowStreamFlags(flags);
  auto units = SplitAnnexB(data);
  if (units.empty())
    return false;
  std::vector<std::span<const uint8_t>> pictures;
  const bool changed = TakeParameterSets(units, pictures);
  if (!ReadySession(changed))
    return false;
  if (pictures.empty() || !BuildPacket(pictures, changed))
    return false;
  return DecodePacket();
}

// A change of codec or sample layout needs a new session.
void VideoDecoder::FollowStreamFlags(uint32_t flags) {
  const bool hevc = flags & StreamFlags::hevc;
  const bool c444 = flags & StreamFlags::chroma444;
  const bool ten = flags & StreamFlags::tenBit;
  const bool hdr = flags & StreamFlags::hdr10;
  if (hevc == isHEVC_ && c444 == is444_ && ten == is10Bit_ && hdr == isHdr10_)
    return;
  Log(std::string("[VideoDecoder] Stream changed to ") + (hevc ? "H.265" : "H.264") + " " +
      (c444 ? "4:4:4" : "4:2:0") + (hdr ? " HDR10" : (ten ? " 10-bit" : "")) +
      " — recreating session");
  Invalidate();
  isHEVC_ = hevc, is444_ = c444, is10Bit_ = ten, isHdr10_ = hdr;
}

// Keeps the unit's parameter sets and hands back its picture units; true when a set changed.
bool VideoDecoder::TakeParameterSets(const std::vector<std::span<const uint8_t>>& units,
                                     std::vector<std::span<const uint8_t>>& pictures) {
  bool changed = false;
  for (auto unit : units) {
    if (unit.size() < 2)
      continue;
    int type = NalUnitType(unit, isHEVC_);
    if (TotalDecoded() == 0 && pictures.empty()) {
      Log("[VideoDecoder] NAL type=" + std::to_string(type) +
          " len=" + std::to_string(unit.size()) + " hevc=" + (isHEVC_ ? "true" : "false") +
          " hex=" + HexBytes(unit));
    }
    const char* name = nullptr;
    std::optional<std::vector<uint8_t>>* slot = ParameterSetSlot(type, name);
    if (!slot) {
      pictures.push_back(unit);
      continue;
    }
    if (!SameUnit(*slot, unit)) {
      *slot = std::vector<uint8_t>(unit.begin(), unit.end());
      changed = true;
    }
    if (name) {
      Log(std::string("[VideoDecoder] Got HEVC ") + name + ": " + std::to_string(unit.size()) +
          " bytes");
    }
  }
  return changed;
}

// Where a parameter set of this type is kept (name: HEVC's, for the log); none for other units.
std::optional<std::vector<uint8_t>>* VideoDecoder::ParameterSetSlot(int type, const char*& name) {
  if (!isHEVC_) {
    if (type == NalType::h264Sps)
      return &spsData_;
    if (type == NalType::h264Pps)
      return &ppsData_;
    return nullptr;
  }
  if (type == NalType::hevcVps) {
    name = "VPS";
    return &vpsData_;
  }
  if (type == NalType::hevcSps) {
    name = "SPS";
    return &spsData_;
  }
  if (type == NalType::hevcPps) {
    name = "PPS";
    return &ppsData_;
  }
  return nullptr;
}

// A format description for the parameter sets, and a session that decodes it.
bool VideoDecoder::ReadySession(bool changed) {
  if (changed || !formatDescription_) {
    if (!CreateFormatDescription())
      return false;
    if (context_) {
      // The open decoder follows new parameter sets in band as long as the sample layout it
      // was opened for stays the same.
      const SequenceInfo& was = sessionFormat_->sequence;
      const SequenceInfo& now = formatDescription_->sequence;
      if (was.chromaFormat == now.chromaFormat && was.bitDepthLuma == now.bitDepthLuma &&
          was.bitDepthChroma == now.bitDepthChroma) {
        Log("[VideoDecoder] parameter sets changed — session kept");
        sessionFormat_ = formatDescription_;
        sessionNeedsParameterSets_ = true;
      } else {
        DestroySession();
      }
    }
  }
  return context_ || CreateDecompressionSession();
}

// The pictures into the packet, after the parameter sets when the session needs them.
bool VideoDecoder::BuildPacket(const std::vector<std::span<const uint8_t>>& pictures,
                               bool changed) {
  packetBytes_.clear();
  if (sessionNeedsParameterSets_ || changed) {
    if (isHEVC_ && vpsData_)
      AppendAnnexB(packetBytes_, *vpsData_);
    AppendAnnexB(packetBytes_, *spsData_);
    AppendAnnexB(packetBytes_, *ppsData_);
    sessionNeedsParameterSets_ = false;
  }
  for (auto unit : pictures)
    AppendAnnexB(packetBytes_, unit);
  av_packet_unref(packet_);
  if (av_new_packet(packet_, static_cast<int>(packetBytes_.size())) < 0) {
    totalFailed_.fetch_add(1);
    return false;
  }
  std::memcpy(packet_->data, packetBytes_.data(), packetBytes_.size());
  return true;
}

bool VideoDecoder::DecodePacket() {
  decodeStartTime_ = now_();
  int status = avcodec_send_packet(context_, packet_);
  if (status == AVERROR_INVALIDDATA) {
    // Damaged picture data: the decoder's own verdict on this picture, reported like any other
    // picture that failed to come out, so the owner hears of it and asks for a key frame.
    HandleOutput(status, nullptr);
    return false;
  }
  if (status < 0) {
    uint64_t failed = totalFailed_.fetch_add(1) + 1;
    if (failed < 21 || failed % 100 == 0) {
      Log("[VideoDecoder] DecodeFrame failed: " + std::to_string(status) +
          " flags=0 (failures=" + std::to_string(failed) + ")");
    }
    return false;
  }
  bool anyOutput = false;
  while (avcodec_receive_frame(context_, frame_) >= 0) {
    anyOutput = true;
    bool damaged = frame_->decode_error_flags != 0 || (frame_->flags & AV_FRAME_FLAG_CORRUPT);
    HandleOutput(damaged ? AVERROR_INVALIDDATA : 0, damaged ? nullptr : frame_);
    av_frame_unref(frame_);
  }
  // One access unit in must give its picture out; nothing at all is an output without a picture.
  if (!anyOutput)
    HandleOutput(0, nullptr);

  uint64_t decoded = TotalDecoded();
  if (decoded < 4 || decoded % 100 == 0) {
    Log("[VideoDecoder] DecodeFrame OK, totalDecoded=" + std::to_string(decoded) +
            " flagsOut=" + (emittedThisCall_ ? "0" : "2"),
        true);
  }
  return emittedThisCall_;
}

bool VideoDecoder::CreateFormatDescription() {
  if (!spsData_ || !ppsData_) {
    Log("[VideoDecoder] No SPS/PPS yet — cannot build a format description; frame undecodable");
    return false;
  }
  if (isHEVC_ && !vpsData_)
    return false;
  auto sequence = isHEVC_ ? ParseHevcSps(*spsData_) : ParseH264Sps(*spsData_);
  if (!sequence) {
    uint64_t failed = totalFailed_.fetch_add(1) + 1;
    if (failed <= 5 || failed % 100 == 0) {
      Log("[VideoDecoder] Failed to create format description: " +
          std::to_string(AVERROR_INVALIDDATA) +
          " (vps=" + std::to_string(vpsData_ ? vpsData_->size() : 0) + " sps=" +
          std::to_string(spsData_->size()) + " pps=" + std::to_string(ppsData_->size()) + ")");
    }
    return false;
  }
  formatDescription_ = FormatDescription{isHEVC_, *sequence};
  currentWidth_ = sequence->width;
  currentHeight_ = sequence->height;
  Log("[VideoDecoder] Format description created: " + std::to_string(currentWidth_) + "x" +
      std::to_string(currentHeight_) + " " + (isHEVC_ ? "H.265" : "H.264"));
  return true;
}

namespace {
// The hardware's surfaces where the device takes the stream's profile; otherwise libavcodec's
// own format, so that such a stream is decoded in software by the same context.
AVPixelFormat PreferVaapi(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_VAAPI)
      return *f;
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f) {
    const AVPixFmtDescriptor* d = av_pix_fmt_desc_get(*f);
    if (d && !(d->flags & AV_PIX_FMT_FLAG_HWACCEL))
      return *f;
  }
  return AV_PIX_FMT_NONE;
}

// The GPU's surfaces or nothing: a probe that let libavcodec fall back to its own formats would
// measure the CPU and claim what the hardware cannot do.
AVPixelFormat RequireVaapi(AVCodecContext*, const AVPixelFormat* formats) {
  for (const AVPixelFormat* f = formats; *f != AV_PIX_FMT_NONE; ++f)
    if (*f == AV_PIX_FMT_VAAPI)
      return *f;
  return AV_PIX_FMT_NONE;
}

// Whether a picture read back from the GPU has the chroma layout and depth of `wanted` (the
// device's own surface layouts, semi-planar or packed, stand for the planar one asked).
bool SameLayout(int format, PixelFormat wanted) {
  const AVPixFmtDescriptor* got = av_pix_fmt_desc_get(static_cast<AVPixelFormat>(format));
  const AVPixFmtDescriptor* want = av_pix_fmt_desc_get(ToAv(wanted));
  return got && want && got->log2_chroma_w == want->log2_chroma_w &&
         got->log2_chroma_h == want->log2_chroma_h && got->comp[0].depth == want->comp[0].depth;
}

// A low-latency decoder: slice threads only, pictures out as soon as they are decoded; on the
// device's GPU when one is given (only there when `hardwareOnly`).
AVCodecContext* OpenDecoder(bool hevc, int threads, AVBufferRef* device, int* status,
                            bool hardwareOnly = false) {
  const AVCodec* codec = avcodec_find_decoder(hevc ? AV_CODEC_ID_HEVC : AV_CODEC_ID_H264);
  if (!codec) {
    *status = AVERROR_DECODER_NOT_FOUND;
    return nullptr;
  }
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (!ctx) {
    *status = AVERROR(ENOMEM);
    return nullptr;
  }
  ctx->thread_type = FF_THREAD_SLICE;
  ctx->thread_count = threads;
  ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
  if (device) {
    ctx->hw_device_ctx = av_buffer_ref(device);
    ctx->get_format = hardwareOnly ? RequireVaapi : PreferVaapi;
  }
  // A picture built on a missing reference is a failure to report, not one to show.
  ctx->flags &= ~AV_CODEC_FLAG_OUTPUT_CORRUPT;
  *status = avcodec_open2(ctx, codec, nullptr);
  if (*status < 0) {
    avcodec_free_context(&ctx);
    return nullptr;
  }
  return ctx;
}
} // namespace

bool VideoDecoder::CreateDecompressionSession() {
  if (!formatDescription_)
    return false;
  if (options_.hardware && !vaapiTried_) {
    vaapiTried_ = true;
    std::string why;
    vaapi_ = VaapiDevice::Open(options_.hardwareDevice, &why);
    Log(vaapi_ ? "[VideoDecoder] VA-API device " + vaapi_->Path()
               : "[VideoDecoder] VA-API unavailable (" + why + "); decoding in software");
  }
  int status = 0;
  const SequenceInfo& sequence = formatDescription_->sequence;
  const int threads = options_.sliceThreads > 0 ? options_.sliceThreads
                                                : SliceThreadsFor(sequence.width, sequence.height);
  context_ = OpenDecoder(isHEVC_, threads, vaapi_ ? vaapi_->Ref() : nullptr, &status);
  if (!context_ && vaapi_) {
    Log("[VideoDecoder] VA-API session failed (" + std::to_string(status) +
        "); decoding in software");
    vaapi_.reset();
    context_ = OpenDecoder(isHEVC_, threads, nullptr, &status);
  }
  if (!context_) {
    Log("[VideoDecoder] Failed to create decompression session: " + std::to_string(status));
    return false;
  }
  sessionFormat_ = formatDescription_;
  sessionNeedsParameterSets_ = true;
  ++sessionsCreated_;
  isHardware_ = false; // until a picture comes from the GPU
  Log(std::string("[VideoDecoder] Decompression session created (hardware=") +
      (vaapi_ ? "VA-API if the profile allows" : "false") + ", " + std::to_string(threads) +
      " slice threads)");
  return true;
}

VideoFrame VideoDecoder::MakeOutputFrame(AVFrame* decoded) {
  PixelFormat target = OutputFormat();
  const bool gpu = decoded->format == AV_PIX_FMT_VAAPI;
  isHardware_ = gpu;
  if (gpu) {
    // The GPU's surface into system memory (NV12 or P010), converted below like any layout that
    // is not the announced one.
    av_frame_unref(downloaded_);
    if (av_hwframe_transfer_data(downloaded_, decoded, 0) < 0 ||
        av_frame_copy_props(downloaded_, decoded) < 0)
      return {};
    decoded = downloaded_;
  }
  ColourTags tags = TagsOf(decoded);
  if (is10Bit_ && isHdr10_) {
    ColourRange range = tags.range == ColourRange::unspecified ? ColourRange::video : tags.range;
    tags = kHdr10Tags;
    tags.range = range;
  }
  AVFrame* out = av_frame_alloc();
  if (!out)
    return {};
  if (FromAv(decoded->format) == target) {
    if (av_frame_ref(out, decoded) < 0) {
      av_frame_free(&out);
      return {};
    }
    return VideoFrame(Share(out), target, tags);
  }
  // The stream's layout differs from the one its flags announce: convert, keeping the range.
  out->format = ToAv(target);
  out->width = decoded->width;
  out->height = decoded->height;
  if (av_frame_get_buffer(out, 0) < 0) {
    av_frame_free(&out);
    return {};
  }
  sws_ = sws_getCachedContext(sws_, decoded->width, decoded->height,
                              static_cast<AVPixelFormat>(decoded->format), out->width, out->height,
                              ToAv(target), SWS_BILINEAR, nullptr, nullptr, nullptr);
  if (!sws_) {
    av_frame_free(&out);
    return {};
  }
  int full = tags.range == ColourRange::full ? 1 : 0;
  const int* coefficients = sws_getCoefficients(SWS_CS_DEFAULT);
  sws_setColorspaceDetails(sws_, coefficients, full, coefficients, full, 0, 1 << 16, 1 << 16);
  sws_scale(sws_, decoded->data, decoded->linesize, 0, decoded->height, out->data, out->linesize);
  av_frame_copy_props(out, decoded);
  return VideoFrame(Share(out), target, tags);
}

void VideoDecoder::HandleOutput(int status, AVFrame* frame) {
  double now = now_();
  double micros = (now - decodeStartTime_) * 1'000'000.0;
  uint32_t us = micros <= 0              ? 0
                : micros >= 4294967295.0 ? 4294967295u
                                         : static_cast<uint32_t>(micros);
  lastDecodeTimeUs_ = us;

  VideoFrame out;
  if (status == 0 && frame) {
    out = MakeOutputFrame(frame);
    if (!out)
      status = AVERROR(ENOMEM);
  }
  if (status == 0 && out) {
    uint64_t total = totalDecoded_.fetch_add(1) + 1;
    if (total <= 3) {
      Log("[VideoDecoder] Frame " + std::to_string(total) +
          " decoded: " + std::to_string(out.Width()) + "x" + std::to_string(out.Height()) +
          ", format=" + std::to_string(static_cast<int>(out.Format())) +
          ", decode_time=" + std::to_string(us) + "us");
    }
    ++frameCount_;
    double elapsed = now - lastFPSTime_;
    if (elapsed >= 1.0) {
      decodeFps_ = static_cast<double>(frameCount_) / elapsed;
      frameCount_ = 0;
      lastFPSTime_ = now;
    }
    emittedThisCall_ = true;
    if (onFrameDecoded)
      onFrameDecoded(out, currentFrameId_, us);
    return;
  }
  uint64_t failed = totalFailed_.fetch_add(1) + 1;
  if (failed <= 20 || failed % 100 == 0)
    Log("[VideoDecoder] Decode callback error: " + std::to_string(status));
  if (now - lastRecoveryRequest_ >= 2.0) {
    lastRecoveryRequest_ = now;
    Log("[VideoDecoder] decode failure " + std::to_string(status) + " — requesting keyframe");
    if (onDecodeFailure)
      onDecodeFailure();
  }
}

bool VideoDecoder::ProbeHardwareDecode(const ProbeStream& stream, PixelFormat pixelFormat,
                                       std::string_view name, const DecoderLogSink& log,
                                       const std::string& devicePath) {
  auto say = [&](const std::string& line) {
    if (log)
      log(line, false);
  };
  const std::string prefix = "[VideoDecoder] " + std::string(name);
  if (stream.units[0].empty() || stream.units[2].empty() || !ParseHevcSps(stream.units[1])) {
    say(prefix + " probe: no format description (" + std::to_string(AVERROR_INVALIDDATA) + ")");
    return false;
  }
  // Without a GPU there is no hardware session to make.
  std::string why;
  auto device = VaapiDevice::Open(devicePath, &why);
  int status = device ? 0 : AVERROR(ENODEV);
  AVCodecContext* ctx = device ? OpenDecoder(true, 1, device->Ref(), &status, true) : nullptr;
  if (!ctx) {
    say(prefix + " hardware decode unavailable (session " + std::to_string(status) + ")");
    return false;
  }
  std::vector<uint8_t> bytes;
  for (const auto& unit : stream.units)
    AppendAnnexB(bytes, unit);
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  AVFrame* readBack = av_frame_alloc();
  bool result = false;
  if (packet && frame && readBack && av_new_packet(packet, static_cast<int>(bytes.size())) >= 0) {
    std::memcpy(packet->data, bytes.data(), bytes.size());
    status = avcodec_send_packet(ctx, packet);
    bool matched = false;
    if (status >= 0) {
      avcodec_send_packet(ctx, nullptr); // one picture: drain it
      while (avcodec_receive_frame(ctx, frame) >= 0) {
        // Only a picture the GPU made counts, in the layout asked for.
        if (frame->decode_error_flags == 0 && frame->format == AV_PIX_FMT_VAAPI &&
            av_hwframe_transfer_data(readBack, frame, 0) >= 0)
          matched = SameLayout(readBack->format, pixelFormat);
        av_frame_unref(readBack);
        av_frame_unref(frame);
      }
    }
    result = status >= 0 && matched;
    say(prefix + " hardware decode " +
        (result ? std::string("available")
                : "unavailable (probe frame " + std::to_string(status) + ")"));
  }
  av_frame_free(&readBack);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avcodec_free_context(&ctx);
  return result;
}

bool VideoDecoder::SupportsHardware444() {
  static const bool answer = ProbeHardwareDecode(Probe444Stream(), PixelFormat::yuv444p8, "4:4:4");
  return answer;
}

bool VideoDecoder::SupportsHardware10Bit() {
  static const bool answer =
      ProbeHardwareDecode(Probe10BitStream(), PixelFormat::yuv420p10, "10-bit");
  return answer;
}

// One grey 64x64 intra picture each, encoded once with an HEVC encoder and kept as constants.
const ProbeStream& VideoDecoder::Probe444Stream() {
  static const ProbeStream stream{{
      std::vector<uint8_t>{0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00,
                           0x9e, 0x08, 0x00, 0x00, 0x03, 0x00, 0x00, 0x1e, 0x95, 0x94, 0x09},
      std::vector<uint8_t>{0x42, 0x01, 0x01, 0x04, 0x08, 0x00, 0x00, 0x03, 0x00, 0x9e, 0x08,
                           0x00, 0x00, 0x03, 0x00, 0x00, 0x1e, 0x90, 0x04, 0x10, 0x20, 0xb2,
                           0xca, 0xca, 0x94, 0x98, 0x5e, 0x02, 0xd0, 0x10, 0x00, 0x00, 0x03,
                           0x00, 0x10, 0x00, 0x00, 0x03, 0x01, 0x90, 0x80},
      std::vector<uint8_t>{0x44, 0x01, 0xc0, 0x73, 0x18, 0x30, 0x08, 0x90},
      std::vector<uint8_t>{0x28, 0x01, 0xac, 0x76, 0x0d, 0x90, 0x91, 0xd2, 0x38},
  }};
  return stream;
}

const ProbeStream& VideoDecoder::Probe10BitStream() {
  static const ProbeStream stream{{
      std::vector<uint8_t>{0x40, 0x01, 0x0c, 0x01, 0xff, 0xff, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00,
                           0x90, 0x00, 0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x1e, 0x95, 0x94, 0x09},
      std::vector<uint8_t>{0x42, 0x01, 0x01, 0x02, 0x20, 0x00, 0x00, 0x03, 0x00, 0x90, 0x00,
                           0x00, 0x03, 0x00, 0x00, 0x03, 0x00, 0x1e, 0xa0, 0x20, 0x81, 0x04,
                           0xd9, 0x65, 0x65, 0x4a, 0x4c, 0x2f, 0x01, 0x68, 0x08, 0x00, 0x00,
                           0x03, 0x00, 0x08, 0x00, 0x00, 0x03, 0x00, 0xc8, 0x40},
      std::vector<uint8_t>{0x44, 0x01, 0xc0, 0x73, 0xc0, 0x89},
      std::vector<uint8_t>{0x28, 0x01, 0xac, 0x76, 0x0d, 0x90, 0x91, 0xd2, 0x38},
  }};
  return stream;
}

} // namespace Quorvane::Video
