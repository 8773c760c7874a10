// Settings read at start and their change handlers; the machine's remembered settings; presets,
// tunables and the audio-defaults notice; the HUD's lifetime.
#include "app/stream/testing/ManagerFixture.h"
#include "app/stream/testing/StreamManagerPeer.h"

namespace Quorvane::Stream::Testing {
namespace {

// Two shorthands on top of the shared fixture: Sent reads back what went out on the fake link, and
// HostCommand plays a message coming in from the machine. Tests call ConnectUp and then clear
// link.sent, so that whatever connecting itself sends is not counted among the commands under
// test.
class Settings : public ManagerFixture {
protected:
  // The commands of one number sent on the link since the last clear.
  std::vector<QuorvaneCommand> Sent(const FakeSessionLink& link, uint16_t number) const {
    // Matches keep the order in which they were sent, so a test can compare a whole sequence or
    // take back() as the latest. Their order relative to commands of other numbers is lost; tests
    // that need it compare link.Commands() instead.
    std::vector<QuorvaneCommand> out;
    for (const auto& c : link.Commands())
      if (c.command == number)
        out.push_back(c);
    return out;
  }
  void HostCommand(uint16_t number, uint16_t p1, uint16_t p2 = 0, uint16_t p3 = 0) {
    // OnCommand leaves work on the executor, and running it here makes the effect visible on the
    // caller's next line. Delayed work, such as the audio notice's 2 s, still needs exec.Advance.
    manager->OnCommand({number, p1, p2, p3});
    exec.RunPending();
  }
};

// Each row fills the store, builds a new manager and compares what that manager read with the row.
// A value of the wrong type or range must give the same default as a missing one.
TEST_F(Settings, StartValuesFromWhatIsStored) {
  struct Row {
    const char* name;
    std::vector<std::pair<std::string, nlohmann::json>> stored;
    std::vector<double> scales;
    StreamingMode mode;
    uint16_t quality;
    bool c444, hdr, clock, webcamAuto, micAuto, retina;
    MenuHintPosition hint;
    WebcamResolution resolution;
    WebcamBitrate bitrate;
  };
  using M = StreamingMode;
  // The "in range" row differs from "empty" in every expected field, so a setting that is never
  // read shows up as a failure. For Retina the scale of 2.0 matters: by itself it would turn
  // Retina on, as "scaled screen" shows, and the stored false must win over it.
  const Row rows[] = {
      {"empty",
       {},
       {},
       M::adaptive,
       80,
       true,
       false,
       true,
       false,
       false,
       false,
       MenuHintPosition::center,
       WebcamResolution::hd720,
       WebcamBitrate::automatic},
      {"scaled screen",
       {},
       {1.0, 2.0},
       M::adaptive,
       80,
       true,
       false,
       true,
       false,
       false,
       true,
       MenuHintPosition::center,
       WebcamResolution::hd720,
       WebcamBitrate::automatic},
      {"in range",
       {{"quorvane.streamingMode", 2},
        {"quorvane.streamQuality", 55},
        {"quorvane.yuv444", false},
        {"quorvane.hdr10", true},
        {"clockSync", false},
        {"webcamAutoOnRequest", true},
        {"micAutoOnRequest", true},
        {"retinaEnabled", false},
        {"menuHintPosition", "left"},
        {"webcamResolution", "hd1080"},
        {"webcamBitrate", "mbps2"}},
       {2.0},
       M::responsive,
       55,
       false,
       true,
       false,
       true,
       true,
       false,
       MenuHintPosition::left,
       WebcamResolution::hd1080,
       WebcamBitrate::mbps2},
      {"out of range",
       {{"quorvane.streamingMode", 7}, {"quorvane.streamQuality", 101}},
       {},
       M::adaptive,
       80,
       true,
       false,
       true,
       false,
       false,
       false,
       MenuHintPosition::center,
       WebcamResolution::hd720,
       WebcamBitrate::automatic},
      {"zero quality",
       {{"quorvane.streamQuality", 0}},
       {},
       M::adaptive,
       80,
       true,
       false,
       true,
       false,
       false,
       false,
       MenuHintPosition::center,
       WebcamResolution::hd720,
       WebcamBitrate::automatic},
      {"wrong types",
       {{"quorvane.streamingMode", "1"},
        {"quorvane.streamQuality", 50.5},
        {"quorvane.yuv444", "no"},
        {"clockSync", 0},
        {"webcamAutoOnRequest", "true"},
        {"retinaEnabled", "yes"},
        {"menuHintPosition", "Left"},
        {"webcamResolution", 720},
        {"webcamBitrate", "Auto"}},
       {2.0},
       M::adaptive,
       80,
       true,
       false,
       true,
       false,
       false,
       true,
       MenuHintPosition::center,
       WebcamResolution::hd720,
       WebcamBitrate::automatic},
  };
  for (const auto& r : rows) {
    // The store outlives each manager, so the keys of all rows are removed and not just those this
    // row sets. Otherwise the hdr10 value true from "in range" would still be there for "out of
    // range", which stores two keys and expects HDR off.
    for (const auto& row : rows)
      for (const auto& [key, value] : row.stored)
        settings.Remove(key);
    for (const auto& [key, value] : r.stored)
      settings.Set(key, value);
    // The scales must be in place before MakeManager, because the Retina default is taken from
    // them at start: {1.0, 2.0} turns it on, as one scaled screen is enough, and an empty list
    // leaves it off.
    services.scales = r.scales;
    MakeManager();
    auto& f = *features;
    EXPECT_EQ(f.options.Mode(), r.mode) << r.name;
    // 101 and 0 both come back as the default 80, as does the fractional 50.5, while 55 is taken
    // as it is.
    EXPECT_EQ(f.options.Quality(), r.quality) << r.name;
    EXPECT_EQ(f.options.Colour444Enabled(), r.c444) << r.name;
    EXPECT_EQ(f.options.Hdr10Enabled(), r.hdr) << r.name;
    EXPECT_EQ(f.options.ClockSync(), r.clock) << r.name;
    EXPECT_EQ(f.capture.WebcamAutoOnRequest(), r.webcamAuto) << r.name;
    EXPECT_EQ(f.capture.MicAutoOnRequest(), r.micAuto) << r.name;
    EXPECT_EQ(f.options.RetinaEnabled(), r.retina) << r.name;
    EXPECT_EQ(f.options.MenuHint(), r.hint) << r.name;
    EXPECT_EQ(f.capture.Resolution(), r.resolution) << r.name;
    EXPECT_EQ(f.capture.Bitrate(), r.bitrate) << r.name;
    EXPECT_EQ(manager->CurrentStatus().hudMode, StreamManager::HudMode::off) << r.name;
    // The rate in use starts at 3 Mbps in every row, even where mbps2 is stored: at start it does
    // not follow the stored choice.
    EXPECT_EQ(f.capture.WebcamCurrentBitrateBps(), 3000000u) << r.name;
  }
  // A wrong value stays stored until the setting is next changed.
  EXPECT_EQ(settings.Get("webcamBitrate").value(), "Auto");
}

TEST_F(Settings, HandlersStoreEveryAssignmentAndSendOnlyWithALink) {
  // Without a session: stored and applied, nothing sent or queued.
  features->options.SetColour444Enabled(false);
  features->options.SetStreamingMode(StreamingMode::quality);
  features->options.SetClockSync(true);
  EXPECT_EQ(settings.Get("quorvane.yuv444").value(), false);
  // The mode is stored as its raw number, 1 for quality. The same numbering travels in command 7
  // further down, where responsive is 2.
  EXPECT_EQ(settings.Get("quorvane.streamingMode").value(), 1);
  auto& link = ConnectUp();
  link.sent.clear();
  features->options.SetColour444Enabled(true);
  features->options.SetColour444Enabled(true); // unchanged: sent again
  // Two equal commands are expected: the handler does not compare with the old value, so assigning
  // the same one again still reaches the machine.
  EXPECT_EQ(Sent(link, 28), (std::vector<QuorvaneCommand>(2, {28, 0xFFF9, 2, 0})));
  features->options.SetHdr10Enabled(true);
  // HDR adds bits 1 and 2 to the mask of the earlier command: 0xFFF9 | 0x0006 = 0xFFFF.
  EXPECT_EQ(Sent(link, 28).back(), (QuorvaneCommand{28, 0xFFFF, 2, 0}));
  EXPECT_TRUE(WasLogged("[StreamManager] HDR and 10-bit allowed"));
  link.sent.clear();
  features->options.SetClockSync(false);
  // Switching the clock sync off has nothing to tell the machine; the time goes out when it is
  // switched on or when SendClockSync is called.
  EXPECT_TRUE(Sent(link, 36).empty());
  features->options.SetClockSync(true);
  // 2026-01-01 00:00:00 UTC in milliseconds is 0x19b76daa800: three 16-bit words.
  EXPECT_EQ(Sent(link, 36), (std::vector<QuorvaneCommand>{{36, 0xA800, 0x76DA, 0x019B}}));
  clock.SetWallSeconds(-86400.5); // before 1970: the epoch, not a wrapped count
  features->options.SendClockSync();
  EXPECT_EQ(Sent(link, 36).back(), (QuorvaneCommand{36, 0, 0, 0}));
  features->options.SetStreamingMode(StreamingMode::responsive);
  features->options.SetStreamQuality(40);
  EXPECT_EQ(Sent(link, 7), (std::vector<QuorvaneCommand>{{7, 2, 0, 0}}));
  EXPECT_EQ(Sent(link, 2), (std::vector<QuorvaneCommand>{{2, 40, 0, 0}}));
  features->options.SetPositionalKeys(true);
  features->options.SetInvertScroll(true);
  // These two settings are checked where they arrive at the input side, in the services' record,
  // and not on the link.
  EXPECT_TRUE(services.Has("input.positional 1") && services.Has("input.invertScroll 1"));
  EXPECT_TRUE(WasLogged("[StreamManager] positional keys on"));
  features->options.SetMenuHintPosition(MenuHintPosition::right);
  features->capture.SetWebcamBitrate(WebcamBitrate::kbps500);
  features->capture.SetSelectedCameraID(std::string("cam-2"));
  EXPECT_EQ(settings.Get("menuHintPosition").value(), "right");
  EXPECT_EQ(settings.Get("webcamBitrate").value(), "kbps500");
  EXPECT_EQ(settings.Get("selectedCameraID").value(), "cam-2");
  features->capture.SetSelectedCameraID(std::nullopt);
  // Clearing the camera leaves no value in the store, as opposed to an empty string or a null.
  EXPECT_FALSE(settings.Get("selectedCameraID"));
}

// DPI is announced per monitor as 100 times its scale while Retina is on, and as 100 while it is
// off. The 2.0 screen already makes Retina the default here, yet the first explicit call still
// announces, because the check is on what was last said and not on the setting.
TEST_F(Settings, RetinaChangeReannouncesTheDpiOnce) {
  services.scales = {2.0, 1.0};
  MakeManager();
  auto& link = ConnectUp();
  link.sent.clear();
  features->options.SetRetinaEnabled(
      true); // per monitor: 200 for the scaled one, 100 for the other
  features->options.SetRetinaEnabled(true); // nothing new to say
  // The second number is the monitor counted from 1, so mon0 of the log line is 1 here. One pair
  // for two calls shows that the repeat sent nothing.
  EXPECT_EQ(Sent(link, 9), (std::vector<QuorvaneCommand>{{9, 200, 1, 0}, {9, 100, 2, 0}}));
  EXPECT_TRUE(WasLogged("[StreamManager] Sent SET_DPI: mon0=200 mon1=100"));
  link.sent.clear();
  features->options.SetRetinaEnabled(false);
  // One command is enough: the first monitor falls from 200 to 100, while the second stood at 100
  // already.
  EXPECT_EQ(Sent(link, 9), (std::vector<QuorvaneCommand>{{9, 100, 1, 0}}));
}

// Settings that come from the machine are applied and stored like the user's own, but must not be
// sent back to it. The exception is the refresh rate, which this side has to request.
TEST_F(Settings, HostReportedColourAndSavedSettings) {
  auto& link = ConnectUp();
  link.sent.clear();
  lines.clear();
  features->options.HostHdrSwitched(false); // already off
  EXPECT_TRUE(lines.empty());
  features->options.HostHdrSwitched(true);
  EXPECT_TRUE(features->options.Hdr10Enabled());
  EXPECT_EQ(settings.Get("quorvane.hdr10").value(), true);
  EXPECT_TRUE(WasLogged("[StreamManager] HDR and 10-bit allowed"));
  EXPECT_TRUE(WasLogged("[StreamManager] HDR switched on in Windows on the host"));
  // The switch came from the host, so nothing is echoed, unlike SetHdr10Enabled, which sends
  // command 28.
  EXPECT_TRUE(link.Commands().empty());

  // Bit 1 is not read: both colour settings go off. Mode 3 and quality 0 are ignored; refresh 0
  // with no fixed rate changes nothing.
  HostCommand(29, 0x0002, 0x0003, 0);
  EXPECT_FALSE(features->options.Colour444Enabled() || features->options.Hdr10Enabled());
  EXPECT_EQ(features->options.Mode(), StreamingMode::adaptive);
  EXPECT_EQ(features->options.Quality(), 80);
  EXPECT_TRUE(link.Commands().empty());
  EXPECT_TRUE(
      WasLogged("[StreamManager] host saved settings: colour=0x2 mode=3 quality=0 fps=display"));

  // The second number packs two values: the low byte is the mode and the high byte the quality. 1
  // | (90 << 8) is 0x5A01, mode 1 (quality) at 90. The third number is the fixed refresh rate,
  // with 0 for none.
  HostCommand(29, 0x0005, 1 | (90 << 8), 50);
  EXPECT_EQ(features->options.Mode(), StreamingMode::quality);
  EXPECT_EQ(features->options.Quality(), 90);
  EXPECT_EQ(settings.Get("quorvane.streamQuality").value(), 90);
  // The new mode and quality produce no command; the rate of 50 is the sole thing sent.
  EXPECT_EQ(link.Commands(), (std::vector<QuorvaneCommand>{{3, 50, 0, 0}}));
  EXPECT_EQ(features->options.DisplayRefreshOverride(), std::optional<uint16_t>(50));
  EXPECT_TRUE(services.Has("refresh 50"));
  link.sent.clear();
  HostCommand(29, 0x0005, 1 | (90 << 8), 50); // the same rate: nothing sent
  EXPECT_TRUE(link.Commands().empty());
  HostCommand(29, 0x0005, 1 | (90 << 8), 0); // back to following the display
  // The trailing 4 goes with a rate that follows the display; a fixed rate, as in {3, 50, 0, 0},
  // carries 0 there.
  EXPECT_EQ(link.Commands(), (std::vector<QuorvaneCommand>{{3, 60, 0, 4}}));
  EXPECT_FALSE(features->options.DisplayRefreshOverride());
}

// Setting a mode gives the HUD 30 minutes, and setting the same mode again starts them afresh. The
// second call comes at minute 20, so the deadline is minute 50, and at minute 40 the HUD is still
// open with 600 s left.
TEST_F(Settings, HudLifetimeRestartsAndCountsDownTheLastMinute) {
  using std::chrono::seconds;
  manager->SetHudMode(StreamManager::HudMode::simple);
  EXPECT_EQ(settings.Get("quorvane.hudMode").value(), 1);
  exec.Advance(std::chrono::minutes(20));
  manager->SetHudMode(StreamManager::HudMode::simple);
  exec.Advance(std::chrono::minutes(20));
  EXPECT_EQ(manager->HudCloseCountdown(), -1);
  // 539 s of the 600 pass, leaving 61, just outside the last minute in which a countdown is shown.
  clock.AdvanceSeconds(600 - 61);
  EXPECT_EQ(manager->HudCloseCountdown(), -1);
  clock.AdvanceSeconds(31);
  // 61 - 31 = 30 s are left, inside the last minute, so the real figure is given.
  EXPECT_DOUBLE_EQ(manager->HudCloseCountdown(), 30);
  // This moves the clock without running the timer that closes the HUD. The deadline is then 15 s
  // past while the mode is still on, and the countdown stops at 0 and does not go negative.
  clock.AdvanceSeconds(45);
  EXPECT_EQ(manager->HudCloseCountdown(), 0);
  manager->SetHudMode(StreamManager::HudMode::off);
  EXPECT_EQ(manager->HudCloseCountdown(), -1);
  // Closing drops the deadline as well, so a later opening cannot inherit an old one.
  EXPECT_FALSE(Testing::StreamManagerPeer::Liveness(*manager).hudDeadline);
}

// A preset is a bundle of mode, quality and refresh rate. Applying one sends the three commands in
// that order; recognising one needs the mode and quality the machine reports, together with the
// refresh choice held here.
TEST_F(Settings, PresetsSendTheirCommandsAndAreRecognised) {
  auto& link = ConnectUp();
  link.sent.clear();
  features->presets.ApplyQualityPreset("fast");
  // "fast" is not a known preset name, and an unknown name sends nothing at all.
  EXPECT_TRUE(link.Commands().empty());
  // The display-following rate is that of this computer's screens.
  Platform::Screen screen;
  screen.frame = {0, 0, 1920, 1080};
  screen.refreshHz = 50;
  screens.screens = {screen};
  features->presets.ApplyQualityPreset("sharp");
  EXPECT_EQ(link.Commands(),
            (std::vector<QuorvaneCommand>{{7, 1, 0, 0}, {2, 100, 0, 0}, {3, 50, 0, 4}}));
  link.sent.clear();
  features->presets.ApplyQualityPreset("smooth");
  EXPECT_EQ(link.Commands(),
            (std::vector<QuorvaneCommand>{{7, 2, 0, 0}, {2, 40, 0, 0}, {3, 30, 0, 0}}));
  // The machine has not reported the new mode yet.
  EXPECT_FALSE(features->presets.CurrentQualityPreset());
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::serverMode,
                                        StreamingMode::responsive);
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::serverQuality, 40);
  EXPECT_EQ(features->presets.CurrentQualityPreset(), std::optional<std::string>("smooth"));
  // The machine's mode and quality are still those of "smooth"; the refresh choice alone is enough
  // to end the match.
  features->options.SetDisplayRefresh(60, true);
  EXPECT_FALSE(features->presets.CurrentQualityPreset());
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::serverMode,
                                        StreamingMode::quality);
  Testing::StreamManagerPeer::SetStatus(*manager, &SessionStatus::serverQuality, 100);
  // The rate given above is 60 while the screen runs at 50 Hz, and the match still holds, so
  // "sharp" does not depend on one particular number.
  EXPECT_EQ(features->presets.CurrentQualityPreset(), std::optional<std::string>("sharp"));
}

TEST_F(Settings, TunablesAndTestPage) {
  features->presets.SetHostTunable(HostTunable::datagramVideo, true); // no link: recorded only
  // Tunables are kept under their raw numbers; datagramVideo is 2.
  EXPECT_TRUE(features->presets.HostTunables().at(2));
  auto& link = ConnectUp();
  EXPECT_TRUE(features->presets.HostTunables().empty()) << "a session start forgets them";
  link.sent.clear();
  features->presets.SetHostTunableValue(HostTunable::ackInFlightBudget, 12);
  features->presets.SetHostTunable(HostTunable::qualityAbr, false);
  features->presets.SetTestPage(true);
  // Command 22 carries the tunable's raw number and then its value, with a switch sent as 0 or 1.
  // The page state goes out as command 31.
  EXPECT_EQ(link.Commands(),
            (std::vector<QuorvaneCommand>{{22, 7, 12, 0}, {22, 4, 0, 0}, {31, 1, 0, 0}}));
  EXPECT_TRUE(WasLogged("[StreamManager] SET_HOST_TUNABLE Unacked Frame Budget = 12"));
  EXPECT_TRUE(WasLogged("[StreamManager] SET_HOST_TUNABLE Quality ABR = 0"));
  EXPECT_TRUE(WasLogged("[StreamManager] TEST_PAGE open"));
  EXPECT_TRUE(features->presets.TestPageShown());
  EXPECT_EQ(features->presets.HostTunableValues().at(7), 12);
  features->presets.ForgetTunables(); // the machine's hello: its own defaults, its page closed
  EXPECT_FALSE(features->presets.TestPageShown());
  EXPECT_TRUE(features->presets.HostTunableValues().empty());
  // The raw numbers have a gap: 6 is rejected although 7 is valid, so a range check would not do.
  EXPECT_EQ(HostTunableFromRaw(6), std::nullopt);
  EXPECT_EQ(HostTunableFromRaw(7), HostTunable::ackInFlightBudget);
}

// NoticeMask has three states: no value means no notice, 0 means the "sound is back" message, and
// any other number is the mask being shown.
TEST_F(Settings, AudioNoticeTimings) {
  using std::chrono::milliseconds;
  // A report taken back within the 2 s delay never shows.
  HostCommand(37, 0x0003);
  exec.Advance(milliseconds(1500));
  HostCommand(37, 0);
  exec.Advance(milliseconds(3000));
  EXPECT_FALSE(features->audioNotice.NoticeMask());

  // shownMs is how long the notice has been up when the sound returns; backMs is how long the
  // message that it is back then stays.
  struct Row {
    int shownMs, backMs;
  };
  // After 1 s the message stays for 7 s, 8 s in all; after 10 s it still stays for 3 s, so a long
  // notice does not cut it short.
  for (const Row& r : {Row{1000, 7000}, Row{10000, 3000}}) {
    HostCommand(37, 0x0001);
    exec.Advance(milliseconds(2000));
    ASSERT_EQ(features->audioNotice.NoticeMask(), std::optional<uint16_t>(1));
    exec.Advance(milliseconds(r.shownMs));
    HostCommand(37, 0);
    EXPECT_EQ(features->audioNotice.NoticeMask(), std::optional<uint16_t>(0)) << "sound is back";
    // The two advances bracket the moment from 10 ms before to 10 ms after.
    exec.Advance(milliseconds(r.backMs - 10));
    EXPECT_EQ(features->audioNotice.NoticeMask(), std::optional<uint16_t>(0)) << r.shownMs;
    exec.Advance(milliseconds(20));
    EXPECT_FALSE(features->audioNotice.NoticeMask()) << r.shownMs;
  }

  // A closed mask stays closed until the machine reports another one.
  HostCommand(37, 0x0001);
  exec.Advance(milliseconds(2000));
  features->audioNotice.CloseAudioDefaultsNotice();
  EXPECT_TRUE(WasLogged("[StreamManager] audio defaults notice closed for 0x1"));
  HostCommand(37, 0x0001);
  exec.Advance(milliseconds(3000));
  EXPECT_FALSE(features->audioNotice.NoticeMask());
  HostCommand(37, 0x0003);
  // A different mask is a new report and waits the full 2 s again: nothing at 1990 ms, shown at
  // 2010 ms.
  exec.Advance(milliseconds(1990));
  EXPECT_FALSE(features->audioNotice.NoticeMask());
  exec.Advance(milliseconds(20));
  EXPECT_EQ(features->audioNotice.NoticeMask(), std::optional<uint16_t>(3));
  HostCommand(37, 0x001B); // shown: updated in place
  EXPECT_EQ(features->audioNotice.NoticeMask(), std::optional<uint16_t>(0x1B));
  auto& link = ConnectUp();
  link.sent.clear();
  features->audioNotice.SendAudioReclaim();
  EXPECT_EQ(link.Commands(), (std::vector<QuorvaneCommand>{{38, 0, 0, 0}}));
  // The log names the mask on show, which has survived the session start above.
  EXPECT_TRUE(WasLogged("[StreamManager] AUDIO_RECLAIM sent for 0x1b"));
}

// Raw values are stored and read back, so matching has to be exact: a capital letter or a trailing
// space makes a value unknown.
TEST(SettingsEnums, RawValuesAreExactAndRoundTrip) {
  for (auto v : {WebcamBitrate::automatic, WebcamBitrate::kbps500, WebcamBitrate::mbps8})
    EXPECT_EQ(WebcamBitrateFromRaw(RawValue(v)), v);
  EXPECT_EQ(RawValue(WebcamBitrate::automatic), std::string("auto"));
  EXPECT_FALSE(MenuHintPositionFromRaw("Center"));
  EXPECT_FALSE(WebcamResolutionFromRaw("hd720 "));
  EXPECT_EQ(Size(WebcamResolution::sd480), (std::pair<uint16_t, uint16_t>{640, 480}));
}

} // namespace
} // namespace Quorvane::Stream::Testing
