// Stream commands: the send step, the host-command dispatcher, the machine's handshake, layout,
// statistics and the notices it raises.
#include "app/stream/session/StreamManager.h"

#include "platform/core/Clock.h"

#include <cstdio>

namespace Quorvane::Stream {

namespace {
// How long the notice about the host's software encoder stays up; OnStats hands this to a one-shot
// timer that takes the notice down again.
constexpr double kNoGpuNoticeSeconds = 10.0;
constexpr double kDeviceGpuNoticeSeconds = 10.0;

// The shape's number is used as the index with no range check, so the enum must keep the order of
// this table and stay within its twelve names. RunHostCommand meets that by passing raw numbers
// through HostCursorShapeFromRaw first: raw 12, one past the last name, becomes arrow there.
const char* CursorName(HostCursorShape shape) {
  static const char* const names[] = {"arrow",    "iBeam",    "wait",   "cross",
                                      "sizeNWSE", "sizeNESW", "sizeWE", "sizeNS",
                                      "sizeAll",  "no",       "hand",   "appStarting"};
  return names[static_cast<uint16_t>(shape)];
}

const char* TrueFalse(bool value) {
  return value ? "true" : "false";
}

// The fraction below a millisecond is cut off, not rounded: 10.0 seconds gives 10000 ms.
std::chrono::milliseconds Ms(double seconds) {
  return std::chrono::milliseconds(static_cast<int64_t>(seconds * 1000));
}

// The code units that would not show as themselves on the status line: surrogates, controls and
// the bidirectional formatting marks.
bool ShownAsSpace(uint16_t unit) {
  // A surrogate is half of a pair and has no character of its own, and Utf8Of would turn it into
  // bytes that are not valid UTF-8. The directional marks would reorder the text around them
  // instead of showing.
  return (unit >= 0xD800 && unit <= 0xDFFF) || unit < 0x20 || (unit >= 0x7F && unit < 0xA0) ||
         unit == 0x061C || (unit >= 0x200E && unit <= 0x200F) ||
         (unit >= 0x202A && unit <= 0x202E) || (unit >= 0x2066 && unit <= 0x2069);
}

// Encodes one UTF-16 code unit as one to three UTF-8 bytes. It doesn't join surrogate pairs, so
// the caller must filter surrogates out with ShownAsSpace first.
std::string Utf8Of(uint16_t unit) {
  std::string out;
  if (unit < 0x80) {
    out += static_cast<char>(unit);
  } else if (unit < 0x800) {
    // Two bytes hold 11 bits: the top five go in the lead byte and the low six in the second. For
    // 0x00E9, 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
    out += static_cast<char>(0xC0 | (unit >> 6));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  } else {
    // Three bytes hold the full 16 bits, split 4, 6 and 6. For 0x20AC the bytes are 0xE2, 0x82 and
    // 0xAC.
    out += static_cast<char>(0xE0 | (unit >> 12));
    out += static_cast<char>(0x80 | ((unit >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (unit & 0x3F));
  }
  return out;
}
} // namespace

void StreamManager::SendCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) {
  route_.Send(command, p1, p2, p3);
}

void StreamManager::RequestKeyframe() {
  SendCommand(MediaState::kCommandKeyframe, 0, 0, 0);
}

// Entry point for commands from the machine, on the main thread. Log lines, the epoch announcement
// and the ping timing happen at once, while changes to the session go through Post with a copy of
// the command, because the reference need not outlive this call. A new host command needs its
// number both in this switch and in RunHostCommand, or it falls into the default and is dropped.
void StreamManager::OnCommand(const QuorvaneCommand& c) {
  Platform::CheckMainThread(main_);
  switch (c.command) {
  case 19:
    // The 32-bit layout id arrives as two 16-bit halves, low half first: param1 0x0409 with param2
    // 0 is logged as 0x00000409.
    Logf("[StreamManager] host keyboard layout 0x%08X (generation %u)",
         static_cast<uint32_t>(c.param1) | (static_cast<uint32_t>(c.param2) << 16), c.param3);
    return;
  case 39: {
    // The epoch is announced directly and not through Post, so the media side knows it before any
    // later work in the queue runs.
    media_->AnnounceEpoch(c.param1);
    const std::string producer = c.param2 == 1   ? "stream-server"
                                 : c.param2 == 2 ? "capture worker"
                                                 : std::to_string(c.param2);
    Log("[StreamManager] host video epoch " + std::to_string(c.param1) + " (producer " + producer +
        ")");
    return;
  }
  case 0x8000:
  case 0x8001:
    // Called directly so that the latency is measured when the answer arrives, without the time a
    // posted task would wait in the queue.
    OnCommandResponse(c);
    return;
  case 35:
    // param1 is a set of bits: 1 for USB, 2 for copying to the host, 4 for copying from it. The
    // last is logged here but not applied by this handler.
    Logf("[StreamManager] session policy usb=%s copyToHost=%s copyFromHost=%s",
         TrueFalse(c.param1 & 1), TrueFalse(c.param1 & 2), TrueFalse(c.param1 & 4));
    Post([c](StreamManager& self) {
      self.clipboard_.ClipboardSetCopyToHostAllowed(c.param1 & 2);
      // A cleared USB bit marks USB as blocked; a set bit changes nothing here, so a later policy
      // that allows USB does not lift the mark from this place.
      if (!(c.param1 & 1))
        self.usb_.UsbMarkOrgBlocked();
    });
    return;
  case 10:
  case 12:
  case 14:
  case 15:
  case 16:
  case 17:
  case 20:
  case 21:
  case 23:
  case 24:
  case 26:
  case 27:
  case 29:
  case 30:
  case 33:
  case 34:
  case 37:
  case 40:
    // Each handler runs after the dispatcher returns, in arrival order.
    Post([c](StreamManager& self) { self.RunHostCommand(c); });
    return;
  default:
    return; // client-only and unknown numbers
  }
}

// Handles the answer to an earlier command: param1 is the number of that command and param2 its
// result, where zero means accepted. Any answer, a refusal included, counts as a sign of life and
// refreshes lastPongDate.
void StreamManager::OnCommandResponse(const QuorvaneCommand& c) {
  Post([](StreamManager& self) { self.live_.lastPongDate = self.NowSeconds(); });
  // A lastPingTime above zero means a ping is still waiting to be timed. It is cleared here and
  // not in the posted task, so a second answer arriving before the queue runs finds zero. With a
  // ping at 0 ms and answers at 40 and 140 ms, the latency stays 40.
  if (live_.lastPingTime > 0) {
    const double latency = (NowSeconds() - live_.lastPingTime) * 1000;
    Post([latency](StreamManager& self) { self.metrics_.networkLatencyMs = latency; });
    live_.lastPingTime = 0;
  }
  char line[160];
  if (c.param2 != 0) {
    snprintf(line, sizeof line, "[StreamManager] OnCommand: cmd=0x%x refused (result=%u)", c.param1,
             c.param2);
    Log(line);
  } else {
    snprintf(line, sizeof line, "[StreamManager] OnCommand: cmd=0x%x answered", c.param1);
    Log(line);
  }
}

// Runs as a posted task, one command at a time. The numbers must match the list in OnCommand that
// leads here.
void StreamManager::RunHostCommand(const QuorvaneCommand& c) {
  switch (c.command) {
  case 10:
    return capture_.MachineAsked(true, c.param1 != 0);
  case 17:
    return capture_.MachineAsked(false, c.param1 != 0);
  case 12:
    // The flag is only raised here; the session is not ended, so the usual reconnecting can go on
    // while the host restarts.
    status_.Set(&SessionStatus::hostRebooting, true);
    Log("[StreamManager] host announced shutdown/reboot \u2014 will keep reconnecting");
    return;
  case 14:
    // A nonzero param1 starts a reconfiguration and zero ends it. The end merely arms
    // live_.reconfigArmed: the status stays up until NoteFrameArrival sees the next frame, so it
    // covers the gap before the new picture. A new start disarms it, or a frame from the previous
    // round would clear the status too early.
    if (c.param1 != 0) {
      status_.Set(&SessionStatus::desktopReconfiguring, true);
      live_.reconfigArmed = false;
      status_.Set(&SessionStatus::reconfigureReason, c.param2);
    } else {
      live_.reconfigArmed = true;
    }
    return;
  case 15: {
    // An unknown shape number falls back to the arrow, which also keeps the lookup in CursorName
    // within its table. The log line still shows the raw number.
    const auto shape = HostCursorShapeFromRaw(c.param1).value_or(HostCursorShape::arrow);
    // Shapes change with every hover: a debug line, not an inferred one.
    char line[96];
    snprintf(line, sizeof line, "[StreamManager] CURSOR_SHAPE: %s (raw=%u)", CursorName(shape),
             c.param1);
    Log(line);
    input_.InputSetHostCursor(shape);
    return;
  }
  case 16: {
    // Reason zero asks the whole application to terminate, while any other reason ends just this
    // session. Numbers without a name of their own, such as 9, are reported as ended_by_host.
    if (c.param1 == 0) {
      Log("[StreamManager] FORCE_DISCONNECT received \u2014 terminating");
      app_.RequestTerminate();
      return;
    }
    const char* code = c.param1 == 1   ? "join_refused"
                       : c.param1 == 2 ? "taken_over"
                       : c.param1 == 3 ? "join_busy"
                                       : "ended_by_host";
    Logf("[StreamManager] FORCE_DISCONNECT reason=%u (%s) \u2014 back to the machine list",
         c.param1, code);
    return EndSession(code);
  }
  case 20: {
    // param1 is the single UTF-16 code unit that could not be typed: 0x41 is shown as "A", while
    // 0x202E is replaced by a space.
    const std::string character = ShownAsSpace(c.param1) ? " " : Utf8Of(c.param1);
    return ShowStatusText("The host keyboard layout has no key for " + character);
  }
  case 21:
    // An empty line means there is nothing to report, and nothing is logged.
    if (auto line = input_.KeyboardDiagnosticsLine(); !line.empty())
      Log(line);
    return;
  case 23:
  case 24:
  case 27:
    // The three join commands share one layout, with seconds in param1 and the request id in
    // param2, and differ in the card they address.
    if (c.command == 23)
      return join_.OnJoinPrompt(c.param1, c.param2);
    return c.command == 24 ? join_.OnJoinWait(c.param1, c.param2)
                           : join_.OnMachineInUse(c.param1, c.param2);
  case 26:
    return join_.OnConnectedDevices(c.param1);
  case 29:
    // param2 packs two values: the mode in the low byte and the quality in the high byte. 0x5001
    // is mode 1 and quality 0x50, which is 80. param1 is the colour setting and param3 the frame
    // rate.
    return options_.ApplyHostSavedSettings(c.param1, c.param2 & 0xFF, c.param2 >> 8, c.param3);
  case 30:
    return options_.HostHdrSwitched(c.param1 != 0);
  case 33:
    status_.Set(&SessionStatus::missingHostAudioDevices, c.param1);
    Logf("[StreamManager] host audio devices missing=0x%x", c.param1);
    return;
  case 34:
    input_.InputSetHostTextFocus(c.param1 != 0);
    return;
  case 37:
    audioNotice_.HostAudioDefaultsChanged(c.param1);
    Logf("[StreamManager] host audio defaults notQuorvane=0x%x", c.param1);
    return;
  case 40:
    // The host may leave the duration at zero, which would make the timer fire at once, so 120
    // seconds is used instead.
    return OnHostSignIn(c.param1 != 0, c.param2 == 0 ? 120 : c.param2);
  default:
    return;
  }
}

// Shows or hides the sign-in state, with a time limit in case the host does not report the end.
void StreamManager::OnHostSignIn(bool inProgress, uint16_t seconds) {
  // The earlier timer goes first: if it stayed, a second sign-in could be hidden by the time limit
  // of the first one.
  signInClear_.Cancel();
  signInClear_ = {};
  status_.Set(&SessionStatus::signingIn, inProgress);
  if (!inProgress) {
    Log("[StreamManager] host sign-in done");
    return;
  }
  Log("[StreamManager] host sign-in in progress (shown for up to " + std::to_string(seconds) +
      "s)");
  // The timer holds a weak pointer so that a pending time limit neither keeps the manager alive
  // nor touches one that is gone. The state is tested again when it fires, and nothing is logged
  // if the sign-in has already ended.
  std::weak_ptr<StreamManager> weak = weak_from_this();
  signInClear_ = main_.PostAfter(Ms(seconds), [weak, seconds] {
    auto self = weak.lock();
    if (!self || !self->CurrentStatus().signingIn)
      return;
    self->status_.Set(&SessionStatus::signingIn, false);
    self->Log("[StreamManager] host sign-in gave no answer in " + std::to_string(seconds) +
              "s \u2014 showing the desktop as it is");
  });
}

void StreamManager::ShowStatusText(const std::string& text) {
  route_.ShowStatusText(text);
}

// Works in two parts. The codec, frame repair and tuning fields are applied for every handshake,
// so the latest one wins; identity, USB and clipboard are set up once per connection, behind the
// AlreadyHandshaken test.
void StreamManager::OnHandshake(const QuorvaneHandshake& h) {
  Platform::CheckMainThread(main_);
  Post([h](StreamManager& self) {
    self.status_.Set(&SessionStatus::serverCodec, h.codec);
    self.media_->OnHandshake(h); // frame repair and a zeroed epoch gate
    self.status_.Set(&SessionStatus::hostAllowsTuning, h.capabilities & 0x1000);
    auto link = self.transport_.Load();
    self.presets_.ForgetTunables();
    self.Logf("[StreamManager] Server handshake: v%u, codec=%s, caps=0x%x, tuning=%s, repair=%s",
              h.protocolVersion, h.codec ? "H.265" : "H.264", h.capabilities,
              TrueFalse(h.capabilities & 0x1000), TrueFalse(h.capabilities2 & 0x0001));
    // The null test must come first, because AlreadyHandshaken dereferences the link when the
    // owners compare equal, and an empty weak pointer and a null link do.
    if (!link || self.AlreadyHandshaken(link))
      return;
    // Link and connection count are stored together, so a connection replaced under the same link
    // object counts as new and is set up again.
    self.handshakenLink_ = link;
    self.handshakenConnections_ = link->ConnectionsReplaced();
    // The identity message goes only to a host that announces support for it in this capability
    // bit.
    if (h.capabilities & 0x2000)
      link->Send(self.linkSide_.IdentityMessage());
    self.usb_.UsbNegotiate(h.capabilities2);
    std::weak_ptr<StreamManager> weak = self.weak_from_this();
    // The clipboard may report long after this task, so its callback holds the manager weakly and
    // posts the status back instead of setting it in place.
    self.clipboard_.ClipboardStart([weak](const std::string& status) {
      if (auto manager = weak.lock())
        manager->Post(
            [status](StreamManager& m) { m.status_.Set(&SessionStatus::clipboardStatus, status); });
    });
  });
}

bool StreamManager::AlreadyHandshaken(const std::shared_ptr<SessionLink>& link) const {
  // Compared by owner: the weak pointer keeps the old link's control block, so a later link
  // cannot share it even at the same address.
  return !handshakenLink_.owner_before(link) && !link.owner_before(handshakenLink_) &&
         handshakenConnections_ == link->ConnectionsReplaced();
}

void StreamManager::OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>& monitors,
                                    const QuorvaneMonitorLayout& layout) {
  Platform::CheckMainThread(main_);
  Post([monitors, layout](StreamManager& self) {
    self.status_.Set(&SessionStatus::serverMonitors, monitors);
    const auto& status = self.CurrentStatus();
    // The layout's codec is just a claim, so it is used until a frame has proved the real one.
    // Once NoteFrameArrival sets codecVerified, a differing layout no longer changes serverCodec.
    if (!status.codecVerified && layout.activeCodec != status.serverCodec) {
      self.status_.Set(&SessionStatus::serverCodec, layout.activeCodec);
      self.Log(std::string("[StreamManager] Server codec changed to ") +
               (layout.activeCodec ? "H.265" : "H.264"));
    }
    self.Log("[StreamManager] Monitor layout update: " + std::to_string(monitors.size()) +
             " monitors");
    for (size_t i = 0; i < monitors.size(); ++i) {
      const auto& m = monitors[i];
      self.Logf("  Monitor %zu: id=%u %ux%u at (%d,%d) primary=%s", i, m.monitorId, m.width,
                m.height, m.left, m.top, TrueFalse(m.flags & 1));
    }
  });
}

// Sets its status directly, without Post. The decoder kind is recorded before the early return, so
// it stays correct when no notice is due.
void StreamManager::NoteFirstPicture(uint8_t, bool hardware) {
  Platform::CheckMainThread(main_);
  status_.Set(&SessionStatus::hardwareDecode, hardware);
  // A picture decoded on the pool can reach here after its session ended (a cancel while the
  // decoder was busy): a notice then would stand over no stream, with its timer outliving it.
  if (hardware || live_.deviceGpuNoticeShown ||
      GetConnectionState().kind != ConnectionState::Kind::connected)
    return;
  // Set before the notice goes up, so the first picture of a second monitor does not show or log
  // it again.
  live_.deviceGpuNoticeShown = true;
  status_.Set(&SessionStatus::deviceGpuNotice,
              std::string("Video is decoded on the processor, so the picture may be slower."));
  Log("[StreamManager] this device is not using its graphics hardware (cpuDecode=1 cpuDraw=0 "
      "decoder=libavcodec software), showing notice");
  std::weak_ptr<StreamManager> weak = weak_from_this();
  deviceGpuClear_ = main_.PostAfter(Ms(kDeviceGpuNoticeSeconds), [weak] {
    if (auto manager = weak.lock())
      manager->status_.Set(&SessionStatus::deviceGpuNotice, std::nullopt);
  });
}

void StreamManager::OnStats(const QuorvaneStats& s) {
  Platform::CheckMainThread(main_);
  Post([s](StreamManager& self) {
    self.live_.lastStatsDate = self.NowSeconds();
    // Statistics keep coming, so the flag limits the notice to the first report of encoder type 4;
    // without it, each report would start another timer.
    if (s.encoderType == 4 && !self.live_.noGpuNoticeShown) {
      self.live_.noGpuNoticeShown = true;
      self.status_.Set(&SessionStatus::showNoGpuNotice, true);
      self.Log("[StreamManager] host has no GPU (software encoder), showing notice");
      std::weak_ptr<StreamManager> weak = self.weak_from_this();
      self.noGpuClear_ = self.main_.PostAfter(Ms(kNoGpuNoticeSeconds), [weak] {
        if (auto manager = weak.lock())
          manager->status_.Set(&SessionStatus::showNoGpuNotice, false);
      });
    }
    // The host sends tenths of a frame per second: 599 becomes 59.9.
    self.metrics_.serverEncodeFPS = s.encodeFps / 10.0;
    self.metrics_.bitrateBps = s.bitrateBps;
    self.statistics_->NoteHostBitrate(s.bitrateBps);
    // The views hear of a figure only when it changed.
    self.status_.Set(&SessionStatus::serverResolution, {s.width, s.height});
    // Modes other than 1 and 2, including numbers not known here, are shown as adaptive.
    self.status_.Set(&SessionStatus::serverMode, s.mode == 1   ? StreamingMode::quality
                                                 : s.mode == 2 ? StreamingMode::responsive
                                                               : StreamingMode::adaptive);
    self.status_.Set(&SessionStatus::serverQuality, s.quality);
    self.status_.Set(&SessionStatus::serverTargetFps, s.targetFps);
    self.status_.Set(&SessionStatus::availBwBps, s.availBwBps);
    self.status_.Set(&SessionStatus::deliveredBps, s.deliveredBps);
    self.status_.Set(&SessionStatus::pathRttMs, s.rttMs);
    self.status_.Set(&SessionStatus::pathMinRttMs, s.minRttMs);
    self.status_.Set(&SessionStatus::abrScalePct, s.abrScalePct);
    self.status_.Set(&SessionStatus::sendBacklogDrops, s.sendBacklogDrops);
    self.status_.Set(&SessionStatus::budgetBps, s.budgetBps);
  });
}

void StreamManager::OnPong() {
  Platform::CheckMainThread(main_);
  Post([](StreamManager& self) { self.live_.lastPongDate = self.NowSeconds(); });
}

// A frame proves that the link and the picture both work, so it clears the stall and reconnect
// states in one place. The work is done at once and not posted, so the time of the last data is
// current when this returns.
void StreamManager::NoteFrameArrival(const FrameArrival& arrival) {
  Platform::CheckMainThread(main_);
  live_.lastDataReceivedDate = NowSeconds();
  statistics_->NoteFrameGeometry(arrival.monitor, arrival.width, arrival.height);
  live_.frameGapProbeSentAt.reset();
  status_.Set(&SessionStatus::pictureStale, false);
  status_.Set(&SessionStatus::pictureStaleSeconds, 0);
  status_.Set(&SessionStatus::connectionStalledSeconds, 0);
  live_.streamTroubleStart.reset();
  for (auto flag : {&SessionStatus::showReconnectOverlay, &SessionStatus::hostUnreachable,
                    &SessionStatus::awaitingPicture, &SessionStatus::restartReturning})
    status_.Set(flag, false);
  // The frame's own flags say how it was encoded, so they overrule what the handshake or layout
  // claimed. codecVerified below makes that hold against later layouts.
  status_.Set(&SessionStatus::serverCodec, arrival.flags & VideoFlags::hevc ? 1 : 0);
  status_.Set(&SessionStatus::serverChroma444, arrival.flags & VideoFlags::chroma444);
  status_.Set(&SessionStatus::serverTenBit, arrival.flags & VideoFlags::tenBit);
  status_.Set(&SessionStatus::serverHdr10, arrival.flags & VideoFlags::hdr10);
  status_.Set(&SessionStatus::codecVerified, true);
  // The flag can only raise hostRebooting; a frame without it leaves the state as it was.
  if (arrival.flags & VideoFlags::hostRestarting)
    status_.Set(&SessionStatus::hostRebooting, true);
  // Frames that arrive while the host is still reconfiguring find this unset and leave the status
  // up; the first one after the end was announced clears it.
  if (live_.reconfigArmed) {
    live_.reconfigArmed = false;
    status_.Set(&SessionStatus::desktopReconfiguring, false);
  }
}

} // namespace Quorvane::Stream
