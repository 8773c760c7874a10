// The program's whole receive side from bytes, as the stream link runs it: the byte stream is cut
// into messages, sorted by the router between the video lane and the main thread, checked and
// handed to the media sinks the link was made with and the session controller's handlers (the
// video pipeline and its real decoder included); with the first byte's top bit set the same bytes
// also arrive as datagrams through the reassembler. The first byte picks how the bytes are split
// into reads.
#include "app/stream/link/MessageRouter.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/RecordingHudSampler.h"
#include "app/stream/testing/SessionStandIns.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/settings/Settings.h"
#include "wire/DgramReassembler.h"
#include "wire/MessageCutter.h"

#include <cstddef>
#include <cstdint>

using namespace Quorvane;
using namespace Quorvane::Stream;

namespace {

// What the link does with what it receives: pictures, sound, USB and the clipboard to the sinks
// it was made with, the rest to the controller.
struct LinkReceiver final : NetworkClientDelegate {
  LinkControlDelegate& control;
  LinkRequest request;
  size_t usbBytes = 0;
  LinkReceiver(LinkControlDelegate& c, LinkRequest r) : control(c), request(std::move(r)) {}
  void IngestVideoFrame(const QuorvaneVideoHeader& h, std::span<const uint8_t> d) override {
    if (auto video = request.video.lock())
      video->IngestVideoFrame(h, d);
  }
  void IngestAudioPacket(const QuorvaneAudioHeader& h, std::span<const uint8_t> d) override {
    if (auto audio = request.audio.lock())
      audio->IngestAudioPacket(h, d);
  }
  void IngestUsbMessage(std::span<const uint8_t> body) override {
    if (body.empty() || body.size() > kMaxUsbBody)
      __builtin_trap(); // the router promised 1 to 131072 bytes
    usbBytes += body.size();
  }
  void OnCommand(const QuorvaneCommand& c) override { control.OnCommand(c); }
  void OnStats(const QuorvaneStats& s) override { control.OnStats(s); }
  void OnHandshake(const QuorvaneHandshake& h) override { control.OnHandshake(h); }
  void OnTiledFrame() override { control.OnTiledFrame(); }
  void OnPong() override { control.OnPong(); }
  void OnMonitorLayout(const std::vector<QuorvaneMonitorDesc>& m,
                       const QuorvaneMonitorLayout& l) override {
    control.OnMonitorLayout(m, l);
  }
  void OnPeerName(const std::string& name) override { control.OnPeerName(name); }
  void OnDisconnect(BrokerClient&, const std::optional<std::string>&) override {}
  void OnAudioTransport(const std::string& label) override { control.OnAudioTransport(label); }
  void IngestClipboard(const QuorvaneClipboardHeader& h, std::span<const uint8_t> c) override {
    if (auto clipboard = request.clipboard.lock())
      clipboard->IngestClipboard(h, c);
  }
  void ClipboardMessagesLost(uint64_t count) override {
    if (auto clipboard = request.clipboard.lock())
      clipboard->ClipboardMessagesLost(count);
  }
};

struct Controller {
  Platform::FakeClock clock;
  Platform::ManualExecutor exec{clock};
  Platform::MemorySettings settings;
  Testing::RecordingServices services;
  Testing::RecordingHudSampler hud;
  std::vector<std::shared_ptr<Testing::FakeSessionLink>> links;
  Testing::SessionStandIns standIns{exec, clock};
  std::shared_ptr<StreamManager> manager;

  Controller() {
    exec.RunPending(); // the controller's controls run on the thread that runs its executor
    auto env = standIns.Environment(exec, clock, settings);
    services.AnswerEvery(env);
    env.platform.log = [](std::string_view) {};
    hud.sample = HudSample{.valid = true, .streams = {{0, {}}, {1, {}}}};
    auto media = standIns.MediaParts();
    media.hudSampler = &hud;
    media.renderers = [] { return std::map<uint8_t, RendererCounters>{{0, {60, 10, 1, "fuzz"}}}; };
    env.media = Testing::SessionStandIns::MediaSide(std::move(media));
    env.links =
        standIns.Links([this](const LinkRequest& request, std::weak_ptr<SessionLinkEvents>) {
          auto link = std::make_shared<Testing::FakeSessionLink>(request);
          links.push_back(link);
          return link;
        });
    auto made = MakeStreamSession(std::move(env));
    manager = std::move(made.manager);
    made.features.reconnect.SetMintSessionToken(
        [](const std::string&, auto done) { done("fresh"); });
    exec.RunPending();
    manager->ConnectViaBroker("m", "t", {"wss://a"}, "");
    exec.RunPending();
    if (!links.empty())
      manager->LinkEstablished(*links.back(), "direct");
    exec.RunPending();
  }
  ~Controller() { manager->Disconnect(); }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  const uint8_t pattern = data[0];
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  Controller c;
  if (c.links.empty())
    return 0;
  LinkReceiver receiver(*c.manager, c.links.back()->request);
  MessageCutter cutter;
  DgramReassembler reassembler([] { return 0.0; }, [](std::string_view) {});
  const size_t step = 1 + pattern % 61;
  for (size_t at = 0; at < bytes.size(); at += step) {
    const auto chunk = bytes.subspan(at, std::min(step, bytes.size() - at));
    std::vector<CutMessage> messages;
    cutter.Feed(chunk, messages);
    std::optional<uint16_t> machineCaps;
    RoutedMessages routed = SortMessages(std::move(messages), &receiver, machineCaps);
    for (const CutMessage& m : routed.video)
      DispatchMessage(m.type, m.body, receiver);
    for (const CutMessage& m : routed.audio)
      DispatchMessage(m.type, m.body, receiver);
    for (const CutMessage& m : routed.main)
      DispatchMessage(m.type, m.body, receiver);
    if ((pattern & 0x80) != 0)
      if (auto frame = reassembler.Handle(chunk))
        receiver.IngestVideoFrame(frame->header, frame->data);
    c.exec.RunPending();
  }
  c.exec.Advance(std::chrono::milliseconds(2000)); // the controller's timers see what arrived
  return 0;
}
