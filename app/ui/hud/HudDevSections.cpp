// The developer panel's five sections, the closing countdown in the first title and the copy
// tail. This client decodes with libavcodec, so the decoder, renderer and tail texts name what
// really runs here.
#include "app/ui/hud/HudFigures.h"
#include "app/ui/hud/HudFormat.h"

#include <algorithm>
#include <cctype>

#ifndef QV_BUILD_IDENTIFIER
// Used when the build does not define the identifier itself; the #ifndef lets a value from the
// compiler's command line win.
#define QV_BUILD_IDENTIFIER "2026-10-15-0001"
#endif

namespace Quorvane::Hud {

// Has external linkage, unlike the helpers below, so other sources can show the same identifier as
// the panel and the copy tail.
const char* BuildIdentifier() {
  return QV_BUILD_IDENTIFIER;
}

namespace {

using G = HudGrade;

// The unit is appended after formatting and never goes through the format string, so a percent
// sign needs no escaping: 63.4 with "%.0f" and " %" gives "63 %".
std::string Fmt(double v, const char* format, const char* unit) {
  return hudFormat(format, v) + unit;
}
// Takes 32 bits; a caller with a wider or floating value has to convert it first, as the unshed
// budget row does.
std::string Mbps(uint32_t bps) {
  return hudMbpsText(bps) + " Mbps";
}
std::string OrDash(const std::string& s) {
  return s.empty() ? kDash : s;
}
// Searching backwards from position 0 can match only at the start, so the rest of the string is
// not scanned.
bool StartsWith(const std::string& s, const char* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Judges by name alone. The words are in lower case because they are compared with a lowered copy;
// "llvmpipe (LLVM 15.0.6, 256 bits)" matches on its first word.
bool SoftwareRasteriser(const std::string& name) {
  std::string lower = name;
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes,
  // hence the unsigned char.
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* word : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "lavapipe",
                           "x shared memory", "via libswscale", "via libyuv"})
    if (lower.find(word) != std::string::npos)
      return true;
  return false;
}

// Replaces a figure's grade with stale once its source is too old. The limits are inclusive: host
// statistics aged 2.9 s keep their grade, at 3 s they lose it. Pick the method by where the figure
// comes from, host statistics or arriving frames.
struct Dating {
  const HudFigures& f;
  G Host(G g) const { return f.S->hostAge >= 3 ? G::stale : g; }
  G Frame(G g) const { return f.lastFrame >= 2 ? G::stale : g; }
  // During a stall the computed grade stands even if the host statistics are old as well, so the
  // stall is not greyed out.
  G HostUnlessStalled(G g) const { return f.state == StreamState::stalled ? g : Host(g); }
};

// Any codec number other than 1 reads as H.264.
std::string CodecText(const HudInput& in) {
  return std::string(in.serverCodec == 1 ? "H.265 HEVC " : "H.264 AVC ") + in.colourLabel +
         (in.codecVerified ? " verified" : " declared");
}

// Names what the frame rate is graded against: the host's rate for one stream, the arrived rate
// when there are several.
std::string SourceWord(const HudFigures& f) {
  return f.n > 1 ? "arrived" : "host";
}

// What the sections' rows read: the figures, their dating and the all-monitors label.
struct DevRows {
  // A reference, here and in Dating, so the rows object must not outlive the figures it was built
  // from.
  const HudFigures& f;
  const Dating d{f};
  const bool multi = f.n >= 2;
  // Marks figures that cover all monitors. With a single stream the label stays bare, as there is
  // nothing to tell apart.
  std::string All(const char* label) const {
    return std::string(label) + (multi ? " \u00b7 all" : "");
  }
};

// Rows appear in the order they are pushed. Graded rates and times pass through Dating; plain
// facts and most of the 60 s extremes carry no grade.
HudDevSection VideoSection(const DevRows& r) {
  const HudFigures& f = r.f;
  const Dating& d = r.d;
  const HudInput& in = r.f.input;
  const HudSample& S = *r.f.S;
  const HudStreamSample& st = r.f.stream;
  auto all = [&r](const char* label) { return r.All(label); };
  const bool stalled = f.state == StreamState::stalled, idle = f.state == StreamState::idle;
  HudDevSection video{"VIDEO", {}};
  auto& v = video.rows;
  // The suffix explains a low rate: stalled is tested first, then idle.
  v.push_back({"Frame rate",
               Fmt(f.shown, "%.1f", " fps") + (stalled ? "  no frames"
                                               : idle  ? "  idle"
                                                       : ""),
               d.HostUnlessStalled(f.shownG)});
  v.push_back({"Frame rate, 60 s low", Fmt(f.shownLow60, "%.1f", " fps"),
               d.HostUnlessStalled(f.shownLow60G)});
  v.push_back(
      {"Frame rate, 3 s low", Fmt(f.shownLow3, "%.1f", " fps"), d.HostUnlessStalled(f.shownLow3G)});
  v.push_back({"Decoded", Fmt(f.decoded, "%.1f", " fps"), d.HostUnlessStalled(f.decodedG)});
  v.push_back({"Decoded, 60 s peak", Fmt(f.decodedPeak60, "%.1f", " fps"), G::none});
  v.push_back({"Arrived", Fmt(f.arrived, "%.1f", " fps"), d.Frame(f.arrivedG)});
  v.push_back({"Arrived, 60 s low", Fmt(f.arrivedLow60, "%.1f", " fps"), G::none});
  v.push_back({all("Host encode"), Fmt(f.hostEnc, "%.1f", " fps"), d.Host(f.hostEncG)});
  v.push_back({all("Host encode, 60 s low"), Fmt(f.hostEncLow60, "%.1f", " fps"), G::none});
  // The format forces a sign, so 58.5 fps against a total target of 60 reads "-1.5 fps" and an
  // excess reads with a plus.
  v.push_back(
      {all("Overshoot"), Fmt(f.hostEnc - f.totalTarget, "%+.1f", " fps"), d.Host(f.overshootG)});
  v.push_back({"Target", hudFormat("%.0f", f.Z) + " fps " + (S.targetFromHost ? "host" : "client"),
               G::none});
  std::string graded;
  // Old host statistics matter here only for a single stream, which is graded against the host.
  // With several streams the arrived rate is used, so the test falls through to stalled, idle or
  // the expected rate.
  if (f.n <= 1 && S.hostAge >= 3)
    graded = "host stats stale";
  else if (stalled)
    graded = "no frames";
  else if (idle)
    graded = SourceWord(f) + " idle";
  else
    graded = hudFormat("%.1f", f.expected) + " fps " + SourceWord(f);
  v.push_back({"Graded against", graded, G::none});
  v.push_back({"Frame budget", Fmt(f.B, "%.2f", " ms"), G::none});
  v.push_back({"Decode time", Fmt(f.decodeTime, "%.1f", " ms"), d.Frame(f.decodeTimeG)});
  // Both values are in milliseconds: 4 ms of a 16 ms budget reads "25 %". The grade is that of the
  // decode time itself.
  v.push_back({"Decode time, of budget", Fmt(f.decodeTime / f.B * 100, "%.0f", " %"),
               d.Frame(f.decodeTimeG)});
  // 255 marks a decoder that does not report its backlog; it must not be printed as a count. The
  // peak row below tests the same mark.
  v.push_back({"Decode backlog",
               st.backlog == 255
                   ? std::string("not exposed")
                   : std::to_string(st.backlog) + " / " + std::to_string(S.backlogMax),
               d.Frame(f.backlogG)});
  v.push_back({"Decode backlog, 60 s peak",
               st.backlog == 255 ? std::string(kDash) : std::to_string(f.backlogPeak60), G::none});
  v.push_back({"Deficit", Fmt(f.deficit, "%.1f", " fps"), d.Frame(f.deficitG)});
  v.push_back({"To glass", Fmt(st.toGlassPct, "%.1f", " %"), d.Frame(f.toGlassG)});
  // Shared by the Resolution and Requested rows, so both warn together and the reader sees the two
  // sizes to compare.
  const G mismatch = f.sizeMismatch ? G::warn : G::none;
  const auto& m = f.facts;
  // A width of 0 stands for an unknown size; the height is not tested separately.
  v.push_back(
      {"Resolution",
       m.w == 0 ? std::string(kDash) : std::to_string(m.w) + " \u00d7 " + std::to_string(m.h),
       mismatch});
  v.push_back({"Requested",
               m.reqW == 0 ? std::string(kDash)
                           : std::to_string(m.reqW) + " \u00d7 " + std::to_string(m.reqH),
               mismatch});
  v.push_back(
      {"Display refresh", m.hz == 0 ? std::string(kDash) : std::to_string(m.hz) + " Hz", G::none});
  v.push_back({"Codec", CodecText(in), G::none});
  v.push_back({"Quality",
               in.serverQuality == 0 ? std::string(kDash) : "Q" + std::to_string(in.serverQuality),
               G::none});
  std::string decoder = "Software";
  if (in.hardwareDecode)
    decoder =
        in.decoderAcceleration.empty() ? "Hardware" : "Hardware (" + in.decoderAcceleration + ")";
  v.push_back({"Decoder", decoder, G::none});
  // A name that SoftwareRasteriser does not recognise is shown as hardware, so a new software
  // renderer has to be added to its word list.
  v.push_back({"Renderer",
               in.rendererName.empty()
                   ? std::string(kDash)
                   : (SoftwareRasteriser(in.rendererName) ? "Software (" : "Hardware (") +
                         in.rendererName + ")",
               G::none});
  // A count of 0 is shown as 1.
  v.push_back({"Monitors", std::to_string(std::max<int64_t>(in.monitorCount, 1)), G::none});

  return video;
}

// Several rows here combine streams, hence the labels made with `all`. Host figures are dated by
// the host statistics' age, link and client queue figures by the last frame.
HudDevSection NetworkSection(const DevRows& r) {
  const HudFigures& f = r.f;
  const Dating& d = r.d;
  const HudInput& in = r.f.input;
  const HudSample& S = *r.f.S;
  const HudStreamSample& st = r.f.stream;
  const bool multi = r.multi;
  auto all = [&r](const char* label) { return r.All(label); };
  HudDevSection network{"NETWORK", {}};
  auto& n = network.rows;
  // With several monitors this row is the selected stream's share and a second row gives the sum.
  // With one, the sum stands under the plain label.
  n.push_back({"Received", Mbps(multi ? st.arrivedBps : S.receivedBps), G::none});
  if (multi)
    n.push_back({"Received \u00b7 all", Mbps(S.receivedBps), G::none});
  n.push_back({all("Host encode rate"), Mbps(S.hostEncodeBps), d.Host(G::none)});
  n.push_back({all("Delivered"), Mbps(S.deliveredBps), d.Host(G::none)});
  // A negative delivery means there is no figure. Its grade needs both recent frames and recent
  // host statistics, so either one being old makes it stale.
  n.push_back({all("Delivery"), f.delivery < 0 ? std::string(kDash) : Fmt(f.delivery, "%.0f", " %"),
               f.lastFrame >= 2 || S.hostAge >= 3 ? G::stale : f.deliveryG});
  n.push_back({all("Budget"), Mbps(S.budgetBps), d.Host(G::none)});
  n.push_back(
      {all("Budget, unshed"),
       f.unshedBudget == 0 ? std::string(kDash) : Mbps(static_cast<uint32_t>(f.unshedBudget)),
       G::none});
  // Carries the stale grade at all times, so that an estimate never looks like a current
  // measurement. 0 means there is no estimate yet.
  n.push_back({all("Available, estimated"),
               S.availBps == 0 ? std::string("measuring") : Mbps(S.availBps), G::stale});
  n.push_back({all("Headroom"), f.headroom < 0 ? std::string(kDash) : Fmt(f.headroom, "%.0f", " %"),
               d.Host(f.headroomG)});
  n.push_back({all("ABR throttle"), std::to_string(S.abrScalePct) + " %", d.Host(f.abrG)});
  n.push_back({all("Link RTT"), Fmt(f.linkRtt, "%.1f", " ms"), d.Frame(f.linkG)});
  n.push_back(
      {all("Queue, client"), "+" + Fmt(f.clientQueue, "%.1f", " ms"), d.Frame(f.clientQueueG)});
  n.push_back({all("Path RTT"), std::to_string(S.pathRttMs) + " ms", d.Host(G::none)});
  n.push_back({all("Path floor"), std::to_string(S.pathMinRttMs) + " ms", d.Host(G::none)});
  // The cast drops the fraction: 4.8 reads "+4 ms", and anything under 1 reads "< 1 ms" rather
  // than "+0 ms".
  n.push_back({all("Queueing, host"),
               f.hostQueue >= 1 ? "+" + std::to_string(static_cast<int64_t>(f.hostQueue)) + " ms"
                                : std::string("< 1 ms"),
               d.Host(f.hostQueueG)});
  // This row and Quiet bypass Dating because the age is itself the thing graded; Frame would turn
  // a long gap into stale at 2 s and hide its grade.
  n.push_back({"Last frame", Fmt(f.lastFrame, "%.1f", " s"), f.lastFrameG});
  n.push_back({all("Quiet"), Fmt(S.quietS, "%.1f", " s"), f.quietG});
  // Capped so that a very large age still fits the row, as "999.0 s".
  n.push_back({all("Host stats age"), Fmt(std::min<double>(S.hostAge, 999), "%.1f", " s"),
               d.Host(G::none)});
  n.push_back(
      {"Transport", OrDash(in.transport), StartsWith(in.transport, "Broker") ? G::warn : G::none});
  n.push_back({"Audio transport", OrDash(in.audioTransport), G::none});
  // Drops the fingerprint: "TLS 1.3 fp:ab12" becomes "TLS 1.3". Without " fp:" find returns npos
  // and the whole text stays. The copy tail keeps the full text.
  n.push_back({"TLS", in.tls.substr(0, in.tls.find(" fp:")), G::none});

  return network;
}

// The graded rates are dated by the last frame, since they are counted on the stream itself.
HudDevSection LostSection(const DevRows& r) {
  const HudFigures& f = r.f;
  const Dating& d = r.d;
  const HudInput& in = r.f.input;
  const HudStreamSample& st = r.f.stream;
  auto all = [&r](const char* label) { return r.All(label); };
  HudDevSection lost{"LOST FRAMES", {}};
  auto& l = lost.rows;
  l.push_back({"Not shown", Fmt(st.notShownPerSec, "%.1f", " /s"), d.Frame(f.notShownG)});
  l.push_back({"No IDR", Fmt(st.noIdrPerSec, "%.1f", " /s"), d.Frame(f.noIdrG)});
  l.push_back({"No IDR trips", Fmt(f.noIdrOnsets, "%.1f", " /min"), G::none});
  l.push_back({"Decode fail", Fmt(st.decodeFailPerSec, "%.1f", " /s"), d.Frame(f.decodeFailG)});
  l.push_back({"Superseded", Fmt(st.supersededPerSec, "%.1f", " /s"), d.Frame(f.supersededG)});
  l.push_back({"No drawable", Fmt(st.noDrawablePerSec, "%.1f", " /s"), d.Frame(f.noDrawableG)});
  l.push_back(
      {"Keyframe requests", Fmt(st.keyframeReqPerMin, "%.0f", " /min"), d.Frame(f.keyframeReqG)});
  l.push_back({"Unshown, of decoded", Fmt(f.unshownShare, "%.1f", " %"), d.Frame(f.unshownShareG)});
  // The drop count is shown only for a transport whose text starts with "Broker"; for others the
  // row says so instead of showing a misleading 0.
  l.push_back({all("Host send drops"),
               StartsWith(in.transport, "Broker") ? std::to_string(in.sendBacklogDrops)
                                                  : std::string("broker only"),
               G::none});

  return lost;
}

// Counts since the start of the epoch, ungraded because a running total has no good or bad value
// of its own.
HudDevSection TotalsSection(const DevRows& r, std::optional<double> epochStart) {
  const HudInput& in = r.f.input;
  const HudStreamSample& st = r.f.stream;
  HudDevSection totals{"TOTALS", {}};
  auto& t = totals.rows;
  // The sum of the four causes listed one by one further down; a new cause has to be added in both
  // places.
  const uint64_t discarded =
      st.totalNoIdr + st.totalDecodeFail + st.totalSuperseded + st.totalNoDrawable;
  // Without an epoch start the current wall time is shown.
  t.push_back({"Since", hudClockText(epochStart.value_or(in.wall)), G::none});
  t.push_back({"Arrived", hudCountText(st.totalArrived), G::none});
  t.push_back({"Decoded", hudCountText(st.totalDecoded), G::none});
  t.push_back({"Drawn", hudCountText(st.totalDrawn), G::none});
  t.push_back({"Discarded", hudCountText(discarded), G::none});
  // Guards the division before the first decoded frame. Later, 30 discarded against 1200 decoded
  // reads "2.5 %".
  t.push_back({"Discarded, of decoded",
               st.totalDecoded == 0
                   ? std::string(kDash)
                   : Fmt(double(discarded) / double(st.totalDecoded) * 100, "%.1f", " %"),
               G::none});
  t.push_back({"No IDR", hudCountText(st.totalNoIdr), G::none});
  t.push_back({"Decode fail", hudCountText(st.totalDecodeFail), G::none});
  t.push_back({"Superseded", hudCountText(st.totalSuperseded), G::none});
  t.push_back({"No drawable", hudCountText(st.totalNoDrawable), G::none});
  t.push_back({"Keyframe requests", hudCountText(st.totalKeyframeReq), G::none});

  return totals;
}

// The rows about the session as a whole, none of them graded. `textWidth` may be empty, in which
// case the host name is not shortened.
HudDevSection
SessionSection(const DevRows& r,
               const std::function<double(const std::string&, uint8_t, double)>& textWidth) {
  const HudInput& in = r.f.input;
  HudDevSection session{"SESSION", {}};
  std::string host = OrDash(in.host);
  // A name wider than 184 is cut at its first dot, so "desk-7.example" would become "desk-7". A
  // name without a dot stays whole, however wide.
  if (!in.host.empty() && textWidth && textWidth(in.host, 3, 0) > 184)
    host = in.host.substr(0, in.host.find('.'));
  // Stays 0 until the session has a start time.
  const double elapsed = in.sessionStart ? in.wall - *in.sessionStart : 0;
  session.rows = {{"Host", host, G::none},
                  {"Mode", in.modeText, G::none},
                  {"Elapsed", hudElapsedText(elapsed), G::none},
                  {"Webcam", in.webcamOn ? "on" : "off", G::none},
                  {"Keyboard", in.keyboardMode, G::none},
                  {"Build", BuildIdentifier(), G::none},
                  {"Client", BuildIdentifier(), G::none}};

  return session;
}

} // namespace

// Builds the sections in panel order and then edits their titles. The monitor mark and the
// countdown both append to titles, so the order of the steps below decides the final text.
std::vector<HudDevSection>
BuildDevSections(const HudFigures& f, std::optional<double> epochStart,
                 const std::function<double(const std::string&, uint8_t, double)>& textWidth) {
  const DevRows r{f};
  const HudInput& in = f.input;
  const auto& m = f.facts;
  std::vector<HudDevSection> sections{VideoSection(r), NetworkSection(r), LostSection(r),
                                      TotalsSection(r, epochStart)};
  if (r.multi) {
    // Monitor ids count from 0, so id 0 of two reads "MON 1/2".
    const std::string mark = std::string(kSep) + "MON " + std::to_string(int{m.id} + 1) + "/" +
                             std::to_string(static_cast<int64_t>(f.nPrime));
    for (auto& s : sections)
      s.title += mark;
  }
  // Added after the loop so that its title gets no monitor mark; its rows do not belong to one
  // stream.
  sections.push_back(SessionSection(r, textWidth));
  // A negative value means no closing countdown is running.
  if (in.hudCloseInS >= 0) {
    // Built from the finished title, so the width measured includes the monitor mark.
    const std::string candidate =
        sections[0].title + kSep + "OVERLAY CLOSES IN " + hudCountdownText(in.hudCloseInS);
    // If the result is wider than 372 the countdown is left out whole rather than cut short.
    // Without a measure it is added regardless.
    if (!textWidth || textWidth(candidate, 1, 1.1) <= 372)
      sections[0].title = candidate;
  }
  return sections;
}

// Three lines that close the copied text. Their labels are padded to ten characters so that the
// values line up.
std::vector<std::string> BuildCopyTail(const HudFigures& f) {
  const HudInput& in = f.input;
  const auto& m = f.facts;
  std::string session =
      "SESSION   " + in.host + " \u00b7 " + std::to_string(m.w) + "\u00d7" + std::to_string(m.h);
  // The requested size is written only when it differs, right after the actual one.
  if (f.sizeMismatch)
    session += " MISMATCH, requested " + std::to_string(m.reqW) + "\u00d7" + std::to_string(m.reqH);
  // Ends with a note on scope, because pasted text has lost the panel and its reader cannot tell
  // which monitor was selected.
  session += " \u00b7 " + std::to_string(m.hz) + " Hz \u00b7 " + in.modeText + " \u00b7 target " +
             hudFormat("%.0f", f.Z) + " fps (" + (f.S->targetFromHost ? "host" : "client") +
             ") \u00b7 monitors " + std::to_string(std::max<int64_t>(in.monitorCount, 1)) +
             ", per-stream figures are monitor " + std::to_string(int{m.id} + 1) +
             "; rows marked \u00b7 all cover every monitor";
  // Gives the TLS text in full, fingerprint included, unlike the panel's TLS row.
  return {session,
          "STREAM    " + CodecText(in) + " \u00b7 libavcodec \u00b7 video " + in.transport +
              " \u00b7 audio " + OrDash(in.audioTransport) + " \u00b7 " + in.tls,
          std::string("CLIENT    ") + BuildIdentifier()};
}

} // namespace Quorvane::Hud
