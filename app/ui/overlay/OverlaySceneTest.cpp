/*
 * Builds overlay scenes from hand-set inputs and checks the data that comes back: layer order,
 * texts, frames, colours and click areas. Most tests fill an OverlayInputs, hand it with a
 * WindowFacts and a FixedPitchMeasure to MainWindowScene, PerMonitorScene or ConnectingScene, then
 * look layers up by name. Others call the text, countdown, palette and tiling helpers directly, so
 * that thresholds and wording fail on their own and not inside a layout. Inputs are often changed
 * step by step within one test, so a later check depends on the flags set before it. The last test
 * needs no scene: it drives the hover tracker and reads the result from the input hold.
 */
#include "app/ui/overlay/OverlayHover.h"
#include "app/ui/overlay/OverlayLayers.h"
#include "app/ui/overlay/OverlayTestSupport.h"

#include <gtest/gtest.h>

namespace Quorvane::Overlay {
namespace {

// Matches the whole text exactly and returns the first hit in node order. The pointer leads into
// the scene, so the scene must outlive it. A missing layer and a missing text both give null, so a
// null result alone does not tell which one was absent.
const Node* FindText(const Scene& scene, const std::string& layer, const std::string& text) {
  const Layer* l = scene.Find(layer);
  if (!l)
    return nullptr;
  for (const Node& node : l->nodes)
    if (node.kind == NodeKind::text && node.text == text)
      return &node;
  return nullptr;
}

// Keeps the order of the scene's layers, so comparing the result with a list checks the stacking
// order as well as which layers are present.
std::vector<std::string> LayerNames(const Scene& scene) {
  std::vector<std::string> names;
  for (const Layer& layer : scene.layers)
    names.push_back(layer.name);
  return names;
}

// Sets only the size and leaves all other facts at their defaults. Several expected positions are
// worked out from 1280 × 800, such as a right edge at 1280 - 12 or a bottom edge at 800 - 16, so
// changing these defaults moves them.
WindowFacts Window(double w = 1280, double h = 800) {
  WindowFacts facts;
  facts.width = w;
  facts.height = h;
  return facts;
}

// The top padding of 40 is the y at which the HUD tests expect the panel to start, and devH
// becomes the height of the developer panel. The simple panel keeps its own height whatever devH
// is.
Hud::HudFrame Frame(Hud::HudMode mode, double devH = 720) {
  Hud::HudFrame frame;
  frame.mode = mode;
  frame.topPad = 40;
  frame.devH = devH;
  frame.simple.status = "Connected";
  return frame;
}

// Every layer that depends on the connection, set so that it would show when connected.
OverlayInputs Busy(Connection connection) {
  OverlayInputs in;
  in.connection = connection;
  in.useAllScreens = true;
  in.perMonitorWindows = 2;
  in.hudMode = Hud::HudMode::simple;
  in.hud = Frame(Hud::HudMode::simple);
  in.clipboardStatus = "Copied";
  in.desktopReconfiguring = true;
  in.webcamNotice = std::make_pair("Camera", "In use");
  in.showNoGpuNotice = true;
  // While reconnecting this flag brings up the "reconnect" layer. While connected it yields the
  // "stalePicture" pill instead, which is why that layer is expected below although pictureStale
  // is not set here.
  in.showReconnectOverlay = true;
  in.reconnectTitle = "Reconnecting\u2026";
  in.reconnectDetail = "Attempt 2";
  in.showWatermark = true;
  return in;
}

// The same busy inputs go through each connection state, so the differences between the lists come
// from the connection alone. The HUD, the pills and the notices need a full connection, the
// multi-screen text also survives a reconnect, and the watermark ignores the state.
TEST(OverlayScene, LayersFollowTheConnectionState) {
  FixedPitchMeasure measure;
  struct Case {
    Connection connection;
    std::vector<std::string> layers;
  } cases[] = {
      // Disconnected: only what decides by itself (the watermark here).
      {Connection::disconnected, {"watermark"}},
      {Connection::connecting, {"watermark"}},
      {Connection::reconnecting, {"multiScreenText", "reconnect", "watermark"}},
      {Connection::connected,
       {"multiScreenText", "stalePicture", "hud", "clipboardStatus", "reconfiguring",
        "cameraNotice", "notices", "watermark"}},
  };
  for (const auto& c : cases) {
    Scene scene = MainWindowScene(Busy(c.connection), Window(), measure);
    EXPECT_EQ(LayerNames(scene), c.layers) << static_cast<int>(c.connection);
  }
}

TEST(OverlayScene, ReconnectOverlayNeedsTheFlagOrARebootAndTakesItsCancel) {
  FixedPitchMeasure measure;
  // Neither the overlay flag nor the reboot flag is set at first, so the reconnecting state and a
  // title are not enough to show the layer. Setting hostRebooting alone then brings it up.
  OverlayInputs in;
  in.connection = Connection::reconnecting;
  in.reconnectTitle = "Reconnecting\u2026";
  EXPECT_EQ(MainWindowScene(in, Window(), measure).Find("reconnect"), nullptr);
  in.hostRebooting = true;
  Scene scene = MainWindowScene(in, Window(), measure);
  ASSERT_NE(scene.Find("reconnect"), nullptr);
  const Node* cancel = FindText(scene, "reconnect", "Cancel");
  ASSERT_NE(cancel, nullptr);
  // Probes one point just inside the label's frame, which proves that the drawn text and the click
  // area coincide without fixing the button's position.
  auto hit = HitTest(scene, cancel->frame.x + 1, cancel->frame.y + 1);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->action, Names::kCancelReconnect);
}

// Only a count of one takes the singular; zero is worded like the larger counts.
TEST(OverlayScene, MultiScreenTextCountsWindows) {
  EXPECT_EQ(MultiScreenText(1), "Streaming to 1 screen");
  EXPECT_EQ(MultiScreenText(2), "Streaming to 2 screens");
  EXPECT_EQ(MultiScreenText(0), "Streaming to 0 screens");
}

// The top of the first box node of a layer.
double PillTop(const Scene& scene, const std::string& layer) {
  // Reads the first node without looking at its kind, so it relies on a layer putting its
  // background box before its text. A missing or empty layer gives -1, which matches none of the
  // expected tops and so fails the check.
  const Layer* l = scene.Find(layer);
  if (!l || l->nodes.empty())
    return -1;
  return l->nodes.front().frame.y;
}

// The pills share rows at the top: 12 is the first and 52 the second, 40 further down. A pill
// drops to the second row only when another one occupies the first. In "signing in while
// rebooting" the reconfiguring flag is set, yet the result is 12, because a reboot hides the
// reconfiguring pill and frees its row.
TEST(OverlayScene, PillOffsets) {
  FixedPitchMeasure measure;
  struct Case {
    const char* what;
    bool clipboard, reconfiguring, signingIn, rebooting, stale;
    const char* layer;
    double top;
  } cases[] = {
      {"reconfiguring under the capsule", true, true, false, false, false, "reconfiguring", 52},
      {"reconfiguring alone", false, true, false, false, false, "reconfiguring", 12},
      {"signing in under reconfiguring", false, true, true, false, false, "signingIn", 52},
      {"signing in alone", false, false, true, false, false, "signingIn", 12},
      {"signing in while rebooting", false, true, true, true, false, "signingIn", 12},
      {"stale under the capsule", true, false, false, false, true, "stalePicture", 52},
      {"stale alone", false, false, false, false, true, "stalePicture", 12},
  };
  for (const auto& c : cases) {
    // Fresh inputs for each case keep a flag from one row of the table out of the next.
    OverlayInputs in;
    in.connection = Connection::connected;
    if (c.clipboard)
      in.clipboardStatus = "Copied";
    in.desktopReconfiguring = c.reconfiguring;
    in.signingIn = c.signingIn;
    in.hostRebooting = c.rebooting;
    in.pictureStale = c.stale;
    EXPECT_EQ(PillTop(MainWindowScene(in, Window(), measure), c.layer), c.top) << c.what;
  }
}

// Reason 1 has its own wording and the other values tried, 0 and 7, share the general one. The
// rest of the test finds the two conditions that take the pill away while the reconfiguring flag
// stays set.
TEST(OverlayScene, ReconfiguringPillTextAndEnd) {
  EXPECT_EQ(ReconfiguringText(1), "Adjusting display resolution\u2026");
  EXPECT_EQ(ReconfiguringText(0), "Reconfiguring desktop\u2026");
  EXPECT_EQ(ReconfiguringText(7), "Reconfiguring desktop\u2026");
  FixedPitchMeasure measure;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.desktopReconfiguring = true;
  // Nine seconds of stall still shows the pill and ten hides it, so the limit is inclusive at 10.
  in.connectionStalledSeconds = 9;
  EXPECT_NE(MainWindowScene(in, Window(), measure).Find("reconfiguring"), nullptr);
  in.connectionStalledSeconds = 10;
  EXPECT_EQ(MainWindowScene(in, Window(), measure).Find("reconfiguring"), nullptr);
  // The stall goes back to zero so that the reboot is the only thing left that can hide the pill.
  in.connectionStalledSeconds = 0;
  in.hostRebooting = true;
  EXPECT_EQ(MainWindowScene(in, Window(), measure).Find("reconfiguring"), nullptr);
}

// Each row sets one cause, and its neighbours mark the edges. A stall counts from 2 seconds during
// a reboot but from 3 otherwise. The "delayed" row also sets the stale flag and still expects
// "Network delay", so the delay outranks the stopped picture. A medium label that is just a dash
// gives no detail line.
TEST(OverlayScene, StalePillTitleAndDetail) {
  struct Case {
    const char* what;
    bool rebooting;
    int stalled;
    Health::NetworkHealthState health;
    bool delayed, stale, overlay;
    std::string medium;
    std::optional<PillText> expected;
  } cases[] = {
      {"nothing wrong", false, 0, Health::NetworkHealthState::good, false, false, false, "Wi-Fi",
       std::nullopt},
      {"rebooting, stalled 2", true, 2, Health::NetworkHealthState::good, false, false, false,
       "Wi-Fi",
       PillText{"Your machine is restarting",
                "Still connected \u2014 waiting for it to come back. A Windows update can take "
                "several minutes."}},
      {"rebooting, stalled 1", true, 1, Health::NetworkHealthState::good, false, false, false,
       "Wi-Fi", std::nullopt},
      {"stalled 2", false, 2, Health::NetworkHealthState::good, false, false, false, "Wi-Fi",
       std::nullopt},
      {"stalled 3", false, 3, Health::NetworkHealthState::good, false, false, false, "Wi-Fi",
       PillText{"Reconnect title", std::nullopt}},
      {"unstable", false, 0, Health::NetworkHealthState::unstable, false, false, false, "Wi-Fi",
       PillText{"This device's network connection is unstable", "Wi-Fi"}},
      {"offline", false, 0, Health::NetworkHealthState::offline, false, false, false, "Ethernet",
       PillText{"This device is offline", "Ethernet"}},
      {"offline, no medium", false, 0, Health::NetworkHealthState::offline, false, false, false,
       "\u2014", PillText{"This device is offline", std::nullopt}},
      {"delayed", false, 0, Health::NetworkHealthState::good, true, true, false, "Wi-Fi",
       PillText{"Network delay", "Wi-Fi"}},
      {"stale 7 s", false, 0, Health::NetworkHealthState::good, false, true, false, "Wi-Fi",
       PillText{"The screen has stopped updating", "Still connected. No new picture for 7s."}},
      {"reconnect overlay", false, 0, Health::NetworkHealthState::good, false, false, true, "Wi-Fi",
       PillText{"Reconnect title", std::nullopt}},
  };
  for (const auto& c : cases) {
    OverlayInputs in;
    in.connection = Connection::connected;
    in.hostRebooting = c.rebooting;
    in.connectionStalledSeconds = c.stalled;
    in.health = c.health;
    in.networkDelayed = c.delayed;
    in.pictureStale = c.stale;
    // Set in each case, but only the "stale 7 s" row may show it, which also proves that the other
    // causes do not pick up the seconds.
    in.pictureStaleSeconds = 7;
    in.showReconnectOverlay = c.overlay;
    in.linkMediumLabel = c.medium;
    in.reconnectTitle = "Reconnect title";
    EXPECT_EQ(StalePill(in), c.expected) << c.what;
    // The same inputs are tried again with only the connection changed: whatever the cause, the
    // pill is for a connected session and must vanish while reconnecting.
    in.connection = Connection::reconnecting;
    EXPECT_EQ(StalePill(in), std::nullopt) << c.what;
  }
}

// The flags add up through the test. By the last step awaitingPicture and restartReturning are
// both still set, so the empty waiting pill shows that signing in outranks them, and SigningInPill
// takes over the message.
TEST(OverlayScene, SigningInHidesTheWaitingPill) {
  OverlayInputs in;
  in.connection = Connection::connected;
  in.awaitingPicture = true;
  EXPECT_EQ(WaitingPill(in), "Starting your desktop\u2026");
  in.restartReturning = true;
  EXPECT_EQ(WaitingPill(in), "Waiting for your machine to come back\u2026");
  in.signingIn = true;
  EXPECT_EQ(WaitingPill(in), std::nullopt);
  EXPECT_EQ(SigningInPill(in), "Signing you in\u2026");
}

// Bit 1 of the mask is the speaker and bit 2 the microphone, so 3 means both. A mask of 0 is a
// value of its own: the banner still appears, with the message that sound is back and no buttons,
// whereas inputs that never set the mask, as in Busy, produce no banner.
TEST(OverlayScene, AudioMasks) {
  struct Case {
    uint16_t mask;
    const char* notice;
    const char* banner;
    size_t buttons;
  } cases[] = {
      {0, nullptr, "Sound is back on Quorvane audio.", 0},
      {1, "No sound from this machine",
       "The remote PC's speaker isn't using Quorvane audio, so you won't hear it.", 2},
      {2, "Microphone unavailable",
       "The remote PC's microphone isn't using Quorvane audio, so apps won't hear you.", 2},
      {3, "No audio on this machine",
       "The remote PC's speaker and microphone aren't using Quorvane audio.", 2},
  };
  FixedPitchMeasure measure;
  for (const auto& c : cases) {
    // Mask 0 has no notice text, so the lookup is skipped for it, and further down the "notices"
    // layer must be absent.
    if (c.notice) {
      EXPECT_EQ(MissingAudioNotice(c.mask).first, c.notice);
    }
    EXPECT_EQ(AudioBannerMessage(c.mask), c.banner);
    OverlayInputs in;
    in.connection = Connection::connected;
    // Two separate inputs get the same mask: this one drives the banner, the next one the
    // "notices" layer.
    in.audioNoticeMask = c.mask;
    in.missingHostAudioDevices = c.mask;
    Scene scene = MainWindowScene(in, Window(), measure);
    ASSERT_NE(FindText(scene, "audioDefaultsBanner", c.banner), nullptr) << c.mask;
    const Layer* banner = scene.Find("audioDefaultsBanner");
    size_t buttons = 0;
    // Counts only the areas that carry an action. The banner's body is a hit area too, with an
    // empty action, and must not be taken for a button.
    for (const auto& hit : banner->hits)
      buttons += !hit.action.empty();
    EXPECT_EQ(buttons, c.buttons) << c.mask;
    EXPECT_EQ(scene.Find("notices") != nullptr, c.notice != nullptr) << c.mask;
    if (c.notice) {
      EXPECT_NE(FindText(scene, "notices", c.notice), nullptr);
    }
  }
  EXPECT_EQ(MissingAudioNotice(2).second,
            "Its virtual microphone is not installed, so your microphone cannot be used.");
}

// Three independent causes give three boxes in a fixed order: missing audio, no graphics hardware,
// then the device's own notice. Each top is derived from the box above it, so the gap of 8 holds
// whatever height the text measurement gives.
TEST(OverlayScene, NoticesStackInOrderEightPointsApart) {
  FixedPitchMeasure measure;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.missingHostAudioDevices = 3;
  in.showNoGpuNotice = true;
  in.deviceGpuNotice = "Software decoding";
  WindowFacts facts = Window();
  facts.screenTopInset = 32; // a notch: 32 + 8
  Scene scene = MainWindowScene(in, facts, measure);
  const Layer* notices = scene.Find("notices");
  ASSERT_NE(notices, nullptr);
  std::vector<const Node*> boxes;
  // Text nodes sit in the same layer, so only the boxes are kept, one for each notice.
  for (const Node& node : notices->nodes)
    if (node.kind == NodeKind::box)
      boxes.push_back(&node);
  ASSERT_EQ(boxes.size(), 3u);
  EXPECT_EQ(boxes[0]->frame.y, 40);
  EXPECT_DOUBLE_EQ(boxes[1]->frame.y, boxes[0]->frame.MaxY() + 8);
  EXPECT_DOUBLE_EQ(boxes[2]->frame.y, boxes[1]->frame.MaxY() + 8);
  EXPECT_EQ(boxes[0]->fill, (Rgba{1.0, 0.584, 0.0, 0.9}));
  EXPECT_NE(FindText(scene, "notices", "This device is not using its graphics hardware"), nullptr);
  EXPECT_NE(FindText(scene, "notices", "Software decoding"), nullptr);
  // An inset that is not set and an inset of 0 both fall back to the plain margin of 12; only a
  // real inset adds 8 to its own height, as 32 did above.
  facts.screenTopInset.reset();
  EXPECT_EQ(NotchAwareTopInset(facts), 12);
  facts.screenTopInset = 0;
  EXPECT_EQ(NotchAwareTopInset(facts), 12);
}

// The machine reconfiguring, a status line, a camera notice and the audio banner all at once:
// each keeps its text clear of the others, and the banner's buttons move with it.
TEST(OverlayScene, TopTextsNeverCoverEachOther) {
  FixedPitchMeasure measure;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.desktopReconfiguring = true;
  // A long line makes a wide capsule, which gives it the best chance to run into its neighbours.
  in.clipboardStatus = "The host keyboard layout has no key for A";
  in.webcamNotice = std::make_pair("Camera requested", "The machine asked for your camera.");
  in.audioNoticeMask = 1;
  in.missingHostAudioDevices = 1;
  // Both scene builders must hold to the rule. The per-monitor scene is built for screen 0 because
  // the audio banner checked below appears there and not on the other screens.
  for (bool perMonitor : {false, true}) {
    SCOPED_TRACE(perMonitor ? "per-monitor window" : "main window");
    Scene scene = perMonitor ? PerMonitorScene(in, Window(), measure, 0)
                             : MainWindowScene(in, Window(), measure);
    std::vector<std::pair<std::string, Rect>> boxes;
    for (const Layer& layer : scene.layers)
      for (const Node& node : layer.nodes)
        if (node.kind == NodeKind::box && node.frame.y < 300)
          boxes.emplace_back(layer.name, node.frame);
    for (size_t i = 0; i < boxes.size(); ++i)
      for (size_t j = i + 1; j < boxes.size(); ++j) {
        const Rect &a = boxes[i].second, &b = boxes[j].second;
        // Boxes of one layer may lie on each other, such as buttons on their banner, so only pairs
        // from different layers are compared.
        if (boxes[i].first == boxes[j].first)
          continue;
        // The comparisons are strict, so boxes that merely share an edge do not count as
        // overlapping: one ending at y 40 and one starting at y 40 pass.
        const bool overlap = a.x < b.MaxX() && b.x < a.MaxX() && a.y < b.MaxY() && b.y < a.MaxY();
        EXPECT_FALSE(overlap) << boxes[i].first << " covers " << boxes[j].first;
      }
    const Layer* banner = scene.Find("audioDefaultsBanner");
    ASSERT_NE(banner, nullptr);
    // The first node is the banner's background. A click area left behind at the banner's usual
    // place, after the banner was pushed down, would lie above its top and fail here.
    for (const HitArea& hit : banner->hits)
      EXPECT_GE(hit.frame.y, banner->nodes.front().frame.y) << hit.action;
  }
  // The first row keeps the places it has alone.
  EXPECT_EQ(PillTop(MainWindowScene(in, Window(), measure), "clipboardStatus"), 12);
  EXPECT_EQ(PillTop(MainWindowScene(in, Window(), measure), "reconfiguring"), 52);
}

TEST(OverlayScene, JoinCountdownAndCards) {
  // The remaining time is rounded up and never falls below zero: 109.2 - 100 is 9.2 and gives 10,
  // 109.2 - 101 is 8.2 and gives 9, and a deadline already past gives 0.
  EXPECT_EQ(CountdownSeconds(109.2, 100), 10);
  EXPECT_EQ(CountdownSeconds(109.2, 101), 9);
  EXPECT_EQ(CountdownSeconds(90, 100), 0);
  EXPECT_EQ(CountdownSeconds(100, 100), 0);

  OverlayInputs in;
  in.connection = Connection::connected;
  // The prompt and the wait are both set, and the prompt's card is the one returned. After the
  // prompt is reset, the choice is likewise preferred to the wait, so the order is prompt, choice,
  // wait.
  in.joinPrompt = JoinRecord{"Laptop", 109.2};
  in.joinWait = JoinRecord{"", 130};
  auto card = ActiveJoinCard(in, true, 100);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "Laptop wants to connect");
  EXPECT_EQ(card->detail, "Let them join to share this session, or disconnect them. They will "
                          "take over in 10s if you do not answer.");
  EXPECT_EQ(card->primary, "Let them join");
  EXPECT_EQ(card->secondary, "Disconnect them");
  // The same inputs give no card at all when the second argument is false.
  EXPECT_EQ(ActiveJoinCard(in, false, 100), std::nullopt);

  in.joinPrompt.reset();
  // The deadline of 95 lies before the time of 100, so the text must say "0s" and not a negative
  // number.
  in.joinChoice = JoinRecord{"Desk", 95};
  card = ActiveJoinCard(in, true, 100);
  ASSERT_TRUE(card);
  EXPECT_EQ(card->title, "This machine is in use on Desk");
  EXPECT_EQ(card->detail,
            "Taking over disconnects it. You can ask to share instead. Taking over in 0s.");

  // Only the wait is left now, with an empty device name and a deadline of 130. It has a single
  // button, and that button uses the secondary action.
  in.joinChoice.reset();
  FixedPitchMeasure measure;
  WindowFacts facts = Window();
  // A fixed clock keeps the countdown, and so the width of its text, the same on each run.
  facts.now = 100;
  Scene scene = MainWindowScene(in, facts, measure);
  const Layer* join = scene.Find("sessionJoin");
  ASSERT_NE(join, nullptr);
  std::vector<std::string> actions;
  for (const auto& hit : join->hits)
    actions.push_back(hit.action);
  // The modal scrim and exactly one button, the secondary "Cancel", at the right of the card.
  EXPECT_EQ(actions, (std::vector<std::string>{"", Names::kJoinSecondary}));
  const Node* cancel = FindText(scene, "sessionJoin", "Cancel");
  ASSERT_NE(cancel, nullptr);
  const Node* cardBox = nullptr;
  // The card is recognised by its corner radius of 12, since the layer holds other nodes as well.
  // If another node in this layer took the same radius, the last one found would be measured
  // instead.
  for (const Node& node : join->nodes)
    if (node.radius == 12)
      cardBox = &node;
  ASSERT_NE(cardBox, nullptr);
  EXPECT_DOUBLE_EQ(cardBox->frame.width, 440);
  // Index 1 is the button because the actions checked above put the scrim at index 0. Its right
  // edge must stay 20 inside the card's right edge.
  EXPECT_DOUBLE_EQ(join->hits[1].frame.MaxX(), cardBox->frame.MaxX() - 20);
  EXPECT_EQ(join->hits[1].frame.width, 110 + 28);
  EXPECT_TRUE(scene.animating);

  // The wait is still set, so the missing layer is due to the connection alone.
  in.connection = Connection::reconnecting;
  EXPECT_EQ(MainWindowScene(in, facts, measure).Find("sessionJoin"), nullptr);
}

// One connected device gives no badge and two do. The scene is built for screen 1, which carries
// no join prompts, to show that the badge does not depend on them although it lives in the same
// "sessionJoin" layer.
TEST(OverlayScene, DevicesBadgeBottomLeftEvenWithoutPrompts) {
  FixedPitchMeasure measure;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.connectedDevices = 1;
  EXPECT_EQ(DevicesBadge(in), std::nullopt);
  in.connectedDevices = 2;
  Scene scene = PerMonitorScene(in, Window(1000, 600), measure, 1);
  const Node* badge = FindText(scene, "sessionJoin", "2 devices connected");
  ASSERT_NE(badge, nullptr);
  const Node& capsule = scene.Find("sessionJoin")->nodes.front();
  EXPECT_EQ(capsule.frame.x, 16);
  // The bottom edge is 600 - 16 = 584, measured from the window's height, while the left edge is a
  // fixed 16.
  EXPECT_EQ(capsule.frame.MaxY(), 600 - 16);
  // The badge takes no clicks.
  EXPECT_FALSE(HitTest(scene, capsule.frame.x + 2, capsule.frame.y + 2));
}

// Screen indexes count from zero and the titles from one, so index 3 reads "screen 4"; without an
// index the title is general. The step follows from the inputs: a width of 0 means setup even when
// frames are counted, a known width without frames means the stream is starting, and a known width
// with frames means nearly ready.
TEST(OverlayScene, ConnectingStepsAndBar) {
  OverlayInputs in;
  EXPECT_EQ(ConnectingTexts(in, 0).title, "Connecting screen 1");
  EXPECT_EQ(ConnectingTexts(in, 3).title, "Connecting screen 4");
  EXPECT_EQ(ConnectingTexts(in, std::nullopt).title, "Connecting to your computer");
  struct Case {
    uint16_t width;
    uint32_t frames;
    uint8_t codec;
    ConnectingText expected;
  } cases[] = {
      {0, 5, 1, {"Connecting screen 1", "Setting up the session", std::nullopt}},
      {2560,
       0,
       1,
       {"Connecting screen 1", "Starting the video stream", "2560 \u00d7 1440 \u00b7 H.265 4:2:0"}},
      {2560, 3, 0, {"Connecting screen 1", "Nearly ready", "2560 \u00d7 1440 \u00b7 H.264 4:2:0"}},
  };
  for (const auto& c : cases) {
    // The height is 1440 in each case, so a zero width alone is enough to drop the detail line.
    in.serverResolution = {c.width, 1440};
    in.framesReceived = c.frames;
    in.serverCodec = c.codec;
    in.colourFormatLabel = "4:2:0";
    EXPECT_EQ(ConnectingTexts(in, 0), c.expected);
  }
  // For a track of 200 the segment starts at -0.32 × 200 = -64 and reaches 0.34 × 200 = 68 at half
  // phase. Both fit (1.32 × phase - 0.32) × width.
  EXPECT_DOUBLE_EQ(BarSegmentX(0, 200), -64); // wholly left of the track
  EXPECT_DOUBLE_EQ(BarSegmentX(0.5, 200), 0.34 * 200);
  // One sweep lasts 1.4 seconds, so 0.7 is half way. At 1.75 the phase has wrapped, and 0.35 / 1.4
  // leaves 0.25; the tolerance there absorbs the rounding of the wrap.
  EXPECT_DOUBLE_EQ(BarPhase(0.7), 0.5);
  EXPECT_DOUBLE_EQ(BarPhase(0), 0);
  EXPECT_NEAR(BarPhase(1.4 + 0.35), 0.25, 1e-12);

  FixedPitchMeasure measure;
  WindowFacts facts = Window();
  // Without a logo the scene must fall back to the name as text. The probe further down is the
  // window's centre, 640 × 400, where the connecting scene takes no clicks.
  facts.hasLogo = false;
  Scene scene = ConnectingScene(in, facts, measure, 0);
  EXPECT_NE(FindText(scene, "connecting", "quorvane"), nullptr);
  EXPECT_FALSE(HitTest(scene, 640, 400));
}

TEST(OverlayScene, BrandPaletteDarkAndLight) {
  BrandPalette dark = Brand(true), light = Brand(false);
  EXPECT_EQ(dark.accent, light.accent);
  EXPECT_EQ(dark.background, Hex(0x0A0A0A));
  EXPECT_EQ(light.background, Hex(0xFFFFFF));
  EXPECT_EQ(dark.textSecondary, Hex(0xAAAAAA));
  EXPECT_EQ(light.textSecondary, Hex(0x666666));
  EXPECT_EQ(light.hairline, Hex(0xE5E5E5));
  FixedPitchMeasure measure;
  OverlayInputs in;
  // The accent is shared by both palettes and the rest differs, so each appearance is drawn and
  // compared with its own values.
  for (bool isDark : {true, false}) {
    WindowFacts facts = Window();
    facts.darkAppearance = isDark;
    Scene scene = ConnectingScene(in, facts, measure, std::nullopt);
    const Layer* layer = scene.Find("connecting");
    // These checks address nodes by index and so fix the drawing order of the connecting scene:
    // the background first, then two nodes with gradient stops, then the one with a shadow. A node
    // inserted before them shifts the checks.
    EXPECT_EQ(layer->nodes[0].fill, Brand(isDark).background);
    EXPECT_DOUBLE_EQ(layer->nodes[1].stops[0].colour.a, isDark ? 0.3 : 0.12);
    EXPECT_DOUBLE_EQ(layer->nodes[2].stops[1].colour.a, isDark ? 0.6 : 0.06);
    EXPECT_DOUBLE_EQ(layer->nodes[3].shadow->a, isDark ? 0.5 : 0.12);
    EXPECT_EQ(layer->nodes[3].shadowBlur, isDark ? 30 : 24);
    // Both values stay set for the second pass, so the light connecting scene is built from
    // connected inputs. The window count is left at its default, which is why the text looked up
    // is the one for 0 screens.
    in.useAllScreens = true;
    in.connection = Connection::connected;
    Scene main = MainWindowScene(in, facts, measure);
    EXPECT_EQ(FindText(main, "multiScreenText", MultiScreenText(0))->colour,
              Brand(isDark).textSecondary);
  }
}

// A monitor's own frame comes first, then the shared one, and with neither the result is null even
// though the HUD mode is dev. Monitor 2 has no entry and a null monitor cannot have one, so both
// get the shared frame.
TEST(OverlayScene, HudFrameChoiceAndPanels) {
  OverlayInputs in;
  in.connection = Connection::connected;
  in.hudMode = Hud::HudMode::dev;
  EXPECT_EQ(HudFrameFor(in, 1), nullptr);
  in.hud = Frame(Hud::HudMode::simple);
  in.hud->simple.status = "all";
  in.hudByMonitor[1] = Frame(Hud::HudMode::simple);
  in.hudByMonitor[1].simple.status = "one";
  EXPECT_EQ(HudFrameFor(in, 1)->simple.status, "one");
  EXPECT_EQ(HudFrameFor(in, 2)->simple.status, "all");
  EXPECT_EQ(HudFrameFor(in, std::nullopt)->simple.status, "all");

  FixedPitchMeasure measure;
  struct Case {
    Hud::HudMode mode;
    double w, h, radius;
    bool takesHits;
  } cases[] = {
      {Hud::HudMode::simple, 280, 130, 14, false},
      {Hud::HudMode::off, 280, 130, 14, false}, // a frame of mode off draws the simple panel
      {Hud::HudMode::dev, 400, 200, 12, true},
  };
  // in.hudMode stays dev for all cases, so the panel's size and hit behaviour must come from the
  // mode inside the frame.
  for (const auto& c : cases) {
    // Removes the entry for monitor 1 set above, leaving in.hud as the only frame to draw.
    in.hudByMonitor.clear();
    in.hud = Frame(c.mode, 200);
    Scene scene = MainWindowScene(in, Window(), measure);
    const Layer* hud = scene.Find("hud");
    ASSERT_NE(hud, nullptr);
    const Node& panel = hud->nodes.front();
    // The panel keeps 12 from the right edge: x is 988 for the simple panel and 868 for the
    // developer panel. Only the developer panel takes its height from devH, here 200.
    EXPECT_EQ(panel.frame, (Rect{1280 - 12 - c.w, 40, c.w, c.h}));
    EXPECT_EQ(panel.radius, c.radius);
    EXPECT_EQ(panel.fill, HudPalette::panelFill);
    EXPECT_EQ(HitTest(scene, panel.frame.x + 20, panel.frame.y + 20).has_value(), c.takesHits);
  }
  // No frame: the layer is there with no panel.
  in.hud.reset();
  Scene empty = MainWindowScene(in, Window(), measure);
  ASSERT_NE(empty.Find("hud"), nullptr);
  EXPECT_TRUE(empty.Find("hud")->nodes.empty());
}

// A header takes 26 and a row 18. Of the panel's height of 200, 14 above and 14 below are padding,
// which leaves 172 for the content. With less content than that, as in the first check, the
// visible height stays 172.
TEST(OverlayScene, DeveloperPanelScrollsWithin172PointsAtTheFloor) {
  Hud::HudFrame frame = Frame(Hud::HudMode::dev, 200);
  EXPECT_EQ(DeveloperPanelExtent(frame), std::make_pair(26.0, 172.0)); // EVENTS header only
  frame.sections.push_back({"LINK", {}});
  for (int i = 0; i < 20; ++i)
    frame.sections[0].rows.push_back({"row " + std::to_string(i), "v", Hud::HudGrade::warn});
  frame.events.rows.push_back({"00:01", "event", Hud::HudGrade::ok});
  auto [content, visible] = DeveloperPanelExtent(frame);
  // The LINK header is 26, its twenty rows 360, the EVENTS header 26 and the single event 18,
  // together 430. With 172 visible, 258 remain to scroll.
  EXPECT_EQ(content, 26 + 20 * 18 + 26 + 18);
  EXPECT_EQ(visible, 172);

  OverlayInputs in;
  in.connection = Connection::connected;
  in.hudMode = Hud::HudMode::dev;
  in.hud = frame;
  FixedPitchMeasure measure;
  WindowFacts facts = Window();
  Scene top = MainWindowScene(in, facts, measure);
  EXPECT_NE(FindText(top, "hud", "LINK"), nullptr);
  // Rows outside the visible part are left out of the scene altogether, so a lookup tells whether
  // a row is scrolled into view.
  EXPECT_EQ(FindText(top, "hud", "event"), nullptr); // below the fold
  // All twenty rows share the value "v", so this finds the first one drawn, near the top of the
  // panel.
  const Node* value = FindText(top, "hud", "v");
  ASSERT_NE(value, nullptr);
  EXPECT_EQ(value->colour, HudPalette::warn);
  EXPECT_EQ(value->frame.width, 184);
  EXPECT_EQ(value->align, Node::Align::trailing);
  ASSERT_TRUE(value->clip);
  EXPECT_EQ(value->clip->height, 172);
  facts.devScroll = 1e6; // clamped to the end
  Scene bottom = MainWindowScene(in, facts, measure);
  const Node* event = FindText(bottom, "hud", "event");
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->colour, HudPalette::rowLabel);
  // The panel starts at 40 and its padding adds 14, so the visible part ends at 226. The last
  // event must end exactly there, which shows that the huge offset was cut to the real end and not
  // beyond it.
  EXPECT_DOUBLE_EQ(event->frame.MaxY(), 40 + 14 + 172);
  EXPECT_EQ(FindText(bottom, "hud", "LINK"), nullptr);
}

// The same grade is coloured differently by use: stale is plain text for a status but has its own
// colour for a figure. Events use the plain row colour for both ok and stale and stand out for an
// alert.
TEST(OverlayScene, GradeColourRules) {
  using G = Hud::HudGrade;
  EXPECT_EQ(StatusColour(G::stale), HudPalette::text);
  EXPECT_EQ(FigureColour(G::stale), HudPalette::stale);
  EXPECT_EQ(EventColour(G::ok), HudPalette::rowLabel);
  EXPECT_EQ(EventColour(G::stale), HudPalette::rowLabel);
  EXPECT_EQ(EventColour(G::alert), HudPalette::alert);
  EXPECT_EQ(FigureColour(G::warn), HudPalette::warn);
  EXPECT_EQ(StatusColour(G::alert), HudPalette::alert);
}

// Screen 0 carries the join card and the banners, while the other screens get only the menu tab.
// The watermark and the clipboard text are set as well, to show that these per-monitor scenes
// leave them out.
TEST(OverlayScene, MonitorZeroAgainstOthers) {
  FixedPitchMeasure measure;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.audioNoticeMask = 1;
  in.joinPrompt = JoinRecord{"Laptop", 10};
  in.showWatermark = true;
  in.clipboardStatus = "Copied";
  Scene zero = PerMonitorScene(in, Window(), measure, 0);
  Scene one = PerMonitorScene(in, Window(), measure, 1);
  EXPECT_EQ(LayerNames(zero),
            (std::vector<std::string>{"menuTab", "sessionJoin", "audioDefaultsBanner"}));
  // The USB banner takes its place between the join card and the audio banner, and again on screen
  // 0 only; screen 2 is built with the same prompt and still has just the tab.
  in.usbPlugPrompt = "Keyboard";
  EXPECT_EQ(
      LayerNames(PerMonitorScene(in, Window(), measure, 0)),
      (std::vector<std::string>{"menuTab", "sessionJoin", "usbPlugBanner", "audioDefaultsBanner"}));
  EXPECT_EQ(LayerNames(PerMonitorScene(in, Window(), measure, 2)),
            (std::vector<std::string>{"menuTab"}));
  EXPECT_EQ(LayerNames(one), (std::vector<std::string>{"menuTab"}));
  // The main window's tab needs kiosk full screen and no revealed menu.
  WindowFacts facts = Window();
  EXPECT_EQ(MainWindowScene(in, facts, measure).Find("menuTab"), nullptr);
  // The facts build on each other: full screen brings the tab up, and revealing the menu takes it
  // away again while full screen stays on.
  facts.isFullscreen = true;
  EXPECT_NE(MainWindowScene(in, facts, measure).Find("menuTab"), nullptr);
  facts.menuRevealed = true;
  EXPECT_EQ(MainWindowScene(in, facts, measure).Find("menuTab"), nullptr);
}

TEST(OverlayScene, WatermarkTiles) {
  WatermarkGrid empty = WatermarkTiles(0, 0);
  EXPECT_EQ(empty.columns, 2);
  EXPECT_EQ(empty.rows, 2);
  // Columns are 140 apart and rows about 88.86. Each second row is shifted by half a column, so it
  // starts at 108 instead of 38. Even an empty area gets this 2 × 2 grid.
  std::vector<std::pair<double, double>> expected = {{38, 8.431139255738394},
                                                     {178, 8.431139255738394},
                                                     {108, 97.29341776721517},
                                                     {248, 97.29341776721517}};
  ASSERT_EQ(empty.centres.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_DOUBLE_EQ(empty.centres[i].first, expected[i].first);
    EXPECT_DOUBLE_EQ(empty.centres[i].second, expected[i].second);
  }
  WatermarkGrid hd = WatermarkTiles(1920, 1080);
  // The counts fit whole steps plus two: 1920 / 140 gives 13 and so 15 columns, 1080 / 88.86 gives
  // 12 and so 14 rows. A negative size must not bring the column count below one.
  EXPECT_EQ(hd.columns, 15);
  EXPECT_EQ(hd.rows, 14);
  EXPECT_EQ(WatermarkTiles(-500, -500).columns, 1);

  FixedPitchMeasure measure;
  OverlayInputs in;
  in.showWatermark = true;
  WindowFacts facts = Window(1920, 1080);
  Scene scene = MainWindowScene(in, facts, measure);
  const Layer* layer = scene.Find("watermark");
  ASSERT_NE(layer, nullptr);
  // One node for each tile. The click probe that follows lands on the first tile's centre and must
  // pass through.
  EXPECT_EQ(layer->nodes.size(), 15u * 14u);
  EXPECT_EQ(layer->nodes[0].opacity, 0.16);
  EXPECT_FALSE(HitTest(scene, 38, 8));
  // The tiles depend on the logo, so without it the whole layer is missing although the watermark
  // is still asked for.
  facts.hasLogo = false;
  EXPECT_EQ(MainWindowScene(in, facts, measure).Find("watermark"), nullptr);
}

TEST(OverlayHitTest, ControlsTakeClicksAndPillsPassThem) {
  FixedPitchMeasure measure;
  OverlayInputs in;
  in.connection = Connection::connected;
  in.audioNoticeMask = 3;
  in.pictureStale = true;
  in.clipboardStatus = "Copied";
  WindowFacts facts = Window();
  // The main window shows its menu tab only in full screen, and the tab is probed at the end of
  // this test.
  facts.isFullscreen = true;
  facts.screenTopInset = 60; // the banner below the pills
  Scene scene = MainWindowScene(in, facts, measure);
  // The stale pill and the clipboard capsule pass clicks on.
  const Node& pill = scene.Find("stalePicture")->nodes.front();
  EXPECT_FALSE(HitTest(scene, pill.frame.x + 4, pill.frame.y + 4));
  const Node& capsule = scene.Find("clipboardStatus")->nodes.front();
  EXPECT_FALSE(HitTest(scene, capsule.frame.x + 2, capsule.frame.y + 4));
  // The banner's body hovers; its buttons act.
  const Node& banner = scene.Find("audioDefaultsBanner")->nodes.front();
  auto body = HitTest(scene, banner.frame.x + 20, banner.frame.y + 4);
  ASSERT_TRUE(body);
  // An empty action differs from no hit at all: the banner keeps the click from passing through
  // but has nothing to run. The owner is what identifies the area for hovering.
  EXPECT_EQ(body->action, "");
  EXPECT_EQ(body->owner, Names::kOwnerBanner);
  const Node* use = FindText(scene, "audioDefaultsBanner", "Use Quorvane audio");
  EXPECT_EQ(HitTest(scene, use->frame.x + 2, use->frame.y + 2)->action, Names::kAudioReclaim);
  // The tab: a 44 × 28 area at the top centre.
  auto tab = HitTest(scene, 640, 2);
  ASSERT_TRUE(tab);
  EXPECT_EQ(tab->action, Names::kMenuTab);
  // Half of 44 is 22, so 23 from the centre is just outside; likewise y 29 lies just below the
  // height of 28.
  EXPECT_FALSE(HitTest(scene, 640 + 23, 2));
  EXPECT_FALSE(HitTest(scene, 640, 29));
}

TEST(OverlayHitTest, InputShapeCoversEveryPixelAHitAreaTouches) {
  Scene scene;
  Layer layer;
  // The first area spans 10.6 to 15.6 and widens to 10 to 16. The third is smaller than a pixel
  // but runs from y 3.9 to 4.2, so it touches two rows and becomes 1 wide and 2 high. Its empty
  // action does not exclude it, since such areas still take the pointer.
  layer.hits = {
      {Rect{10.6, 20.5, 5, 3}, "a"}, {Rect{0, 0, 44, 28}, "b"}, {Rect{7.2, 3.9, 0.5, 0.3}, ""}};
  scene.layers.push_back(layer);
  // Each rectangle runs from the floor of its start to the ceiling of its end, so the last
  // fractional pixel (x 15.6, y 23.5) still reaches the overlay, as HitTest says it should.
  EXPECT_EQ(InputShapeRects(scene),
            (std::vector<std::array<int, 4>>{{10, 20, 6, 4}, {0, 0, 44, 28}, {7, 3, 1, 2}}));
  ASSERT_TRUE(HitTest(scene, 15.55, 23.4));
}

// The message exists only while a prompt is set. The banner offers its body first and then the two
// answers, "not now" before "connect", and it hangs from the bottom edge at 800 - 16 = 784. The
// prompt is still set when the connection drops, so the state alone removes the banner.
TEST(OverlayScene, UsbPlugBannerAsksWhileConnected) {
  FixedPitchMeasure measure;
  OverlayInputs in;
  in.connection = Connection::connected;
  EXPECT_EQ(UsbBannerMessage(in), std::nullopt);
  in.usbPlugPrompt = "YubiKey";
  EXPECT_EQ(UsbBannerMessage(in), "YubiKey connected. Use it on the remote machine?");
  Scene scene = MainWindowScene(in, Window(), measure);
  const Layer* banner = scene.Find("usbPlugBanner");
  ASSERT_NE(banner, nullptr);
  std::vector<std::string> actions;
  for (const auto& hit : banner->hits)
    actions.push_back(hit.action);
  EXPECT_EQ(actions, (std::vector<std::string>{"", Names::kUsbNotNow, Names::kUsbConnect}));
  EXPECT_DOUBLE_EQ(banner->nodes.front().frame.MaxY(), 800 - 16);
  in.connection = Connection::reconnecting;
  EXPECT_EQ(MainWindowScene(in, Window(), measure).Find("usbPlugBanner"), nullptr);
}

// Hover is tracked by owner, and the hold is released only when the last owner has left. With a
// single shared flag, the banner's leaving would release the hold while the pointer state of the
// panel still needs it. The hold is declared first so that it outlives the tracker that updates
// it.
TEST(OverlayHover, ASecondOwnersHoverSurvivesTheFirstLeaving) {
  Platform::LocalInputHold hold;
  OverlayHover hover(hold);
  hover.Set("developerPanel@main", true);
  hover.Set("audioBanner@main", true);
  EXPECT_TRUE(hold.OverlayHover());
  hover.Set("audioBanner@main", false); // the banner goes away
  EXPECT_TRUE(hold.OverlayHover());
  hover.Set("developerPanel@main", false);
  EXPECT_FALSE(hold.OverlayHover());
  hover.Set("menuTab@1", true);
  // Clear drops an owner that never reported leaving, so both the hold and the tracker must end up
  // empty.
  hover.Clear();
  EXPECT_FALSE(hold.OverlayHover());
  EXPECT_FALSE(hover.Any());
}

} // namespace
} // namespace Quorvane::Overlay
