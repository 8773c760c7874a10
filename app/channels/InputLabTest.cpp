// The input pipeline through a real session: the session controller connects its broker link to
// the lab machine, the input handler sends through the link's input sender the controller handed
// over, and the machine's recorder and input ledger check what arrived.

#include "app/channels/testing/FakeInputLink.h"
#include "app/channels/testing/InputTestRig.h"
#include "app/stream/link/BrokerSessionLink.h"
#include "app/stream/session/StreamManager.h"
#include "app/stream/testing/ControllerRelease.h"
#include "app/stream/testing/FakeSessionLink.h"
#include "app/stream/testing/SessionStandIns.h"
#include "lab/up/LabWorld.h"
#include "platform/core/testing/FakeClock.h"
#include "platform/core/testing/ManualExecutor.h"
#include "platform/settings/Settings.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

namespace Quorvane::Channels {
namespace {

using namespace std::chrono_literals;
using Kind = Stream::ConnectionState::Kind;
using PK = PointerKind;
using Records = std::vector<QuorvaneInputEvent>;

// Passes every message to the input sender the session controller handed over last (none: not
// established, as the handler holding an expired one finds) and keeps those the link took.
class TeeLink final : public Stream::LinkInputSender {
public:
  explicit TeeLink(const std::weak_ptr<Stream::LinkInputSender>& handed) : handed_(handed) {}
  SendResult Send(std::span<const uint8_t> message) override {
    auto inner = handed_.lock();
    const SendResult result = inner ? inner->Send(message) : SendResult::notEstablished;
    if (result == SendResult::queued) {
      std::lock_guard<std::mutex> lock(mutex_);
      taken_.accepted.emplace_back(message.begin(), message.end());
    }
    return result;
  }
  Records Taken() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return taken_.Records();
  }

private:
  const std::weak_ptr<Stream::LinkInputSender>& handed_;
  mutable std::mutex mutex_;
  FakeInputLink taken_; // mutex_: its decoder of accepted messages
};

class InputLabTest : public ::testing::Test {
protected:
  void SetUp() override {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quorvane-input-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dataHome_ = pattern;
    ::setenv("XDG_DATA_HOME", dataHome_.c_str(), 1);
    exec_.RunPending(); // this thread is the main one

    stream_ = std::make_shared<Lab::StreamMachineShared>();
    stream_->options.audio = false;
    Lab::LabWorldOptions options;
    options.stream = stream_;
    world_ = std::make_unique<Lab::LabWorld>(std::move(options));
    ASSERT_TRUE(world_->Start().IsOk());
    ::setenv("SSL_CERT_FILE", world_->CaFile().c_str(), 1);
    Stream::BrokerEnvironment broker{.main = &exec_,
                                     .optionalSettings = &settings_,
                                     .clock = &Platform::SystemClock::Shared(),
                                     .pool = &Stream::WorkerPool::Shared(),
                                     .log = [](std::string_view) {}};
    auto env = standIns_.Environment(exec_, clock_, settings_);
    services_.AnswerEvery(env);
    env.platform.log = [](std::string_view) {};
    auto links = standIns_.LinkParts();
    links.links = Stream::MakeBrokerLinkFactory(broker);
    links.makeIdentityMessage = [] {
      std::array<uint8_t, 16> id;
      id.fill(0xAB);
      return Stream::MakeIdentityMessage(id, "lab-desk");
    };
    env.links = Stream::Testing::SessionStandIns::LinkSide(std::move(links));
    release_.Watch(env);
    manager_ = Stream::MakeStreamSession(std::move(env)).manager;
  }
  void TearDown() override {
    if (manager_)
      manager_->Disconnect();
    // A link lane may still hold the controller; the stand-ins must outlive its end.
    EXPECT_TRUE(release_.Release(manager_, exec_))
        << "the session controller was still alive 30 s after the test let go of it";
    world_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dataHome_, ec);
  }

  bool Pump(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      exec_.RunPending();
      if (pred())
        return true;
      std::this_thread::sleep_for(5ms);
    }
    exec_.RunPending();
    return pred();
  }

  // Every input record the machine's recorder took, in order.
  Records Arrived() const {
    Records out;
    for (const auto& line : stream_->record->LinesOf("input")) {
      const auto j = nlohmann::json::parse(line);
      EXPECT_FALSE(j.contains("refused")) << line;
      for (const auto& r : j.value("records", nlohmann::json::array()))
        out.push_back({r[0].get<uint8_t>(), r[1].get<uint8_t>(), r[2].get<uint16_t>(),
                       r[3].get<uint16_t>(), r[4].get<uint16_t>()});
    }
    return out;
  }

  std::string dataHome_;
  // One clock and executor for the program: decode lanes of the shared pool may still hand work
  // to the executor after a test's controller has gone.
  static Platform::FakeClock& SharedClock() {
    static auto* clock = new Platform::FakeClock();
    return *clock;
  }
  static Platform::ManualExecutor& SharedExec() {
    static auto* exec = new Platform::ManualExecutor(SharedClock());
    return *exec;
  }
  Platform::FakeClock& clock_ = SharedClock();
  Platform::ManualExecutor& exec_ = SharedExec();
  Platform::MemorySettings settings_;
  Stream::Testing::RecordingServices services_;
  std::shared_ptr<Lab::StreamMachineShared> stream_;
  std::unique_ptr<Lab::LabWorld> world_;
  Stream::Testing::SessionStandIns standIns_{exec_, clock_};
  Stream::Testing::ControllerRelease release_;
  std::shared_ptr<Stream::StreamManager> manager_;
};

constexpr uint32_t kEsc = 1, kLeftShift = 42, kH = 35, kI = 23, kComma = 51, kSpace = 57;

TEST_F(InputLabTest, WhatThePipelineSentArrivesAsTheExactRecordsAndNothingStaysHeld) {
  Testing::InputRig rig;
  auto tee = std::make_shared<TeeLink>(services_.inputLink);
  rig.handler->AttachLink(tee);

  // Before the session: nothing is taken, and nothing is counted as held by the machine.
  rig.handler->ViewMouseDown(rig.At(PK::press, 100, 100));
  rig.handler->LocalMouseEvent(rig.At(PK::release, 100, 100));
  rig.Tick();
  EXPECT_TRUE(tee->Taken().empty());

  manager_->ConnectViaBroker(world_->MachineId(), world_->SessionToken(), {world_->RendezvousUrl()},
                             "trace-1");
  ASSERT_TRUE(Pump([&] { return manager_->GetConnectionState().kind != Kind::connecting; }, 60s));
  ASSERT_EQ(manager_->GetConnectionState().kind, Kind::connected);

  rig.handler->FocusGained();
  Platform::CapturedKey shift;
  shift.shift = true;
  // "Hi, " with Shift on the H, then Escape.
  rig.Captured(kLeftShift, true, shift);
  rig.Captured(kH, true, shift);
  rig.Captured(kH, false, shift);
  rig.Captured(kLeftShift, false);
  for (uint32_t key : {kI, kComma, kSpace, kEsc}) {
    rig.Captured(key, true);
    rig.Captured(key, false);
  }
  // A click, a drag with the left button, a right click and wheel turns.
  rig.handler->ViewMouseDown(rig.At(PK::press, 960, 540));
  rig.handler->LocalMouseEvent(rig.At(PK::release, 960, 540));
  rig.handler->ViewMouseDown(rig.At(PK::press, 100, 100));
  for (int x = 110; x <= 400; x += 10)
    rig.handler->LocalMouseEvent(rig.At(PK::drag, x, 100 + x / 2));
  rig.handler->LocalMouseEvent(rig.At(PK::release, 400, 300));
  rig.handler->ViewMouseDown(rig.At(PK::press, 500, 500, 1));
  rig.handler->LocalMouseEvent(rig.At(PK::release, 500, 500, 1));
  for (int i = 0; i < 3; ++i) {
    auto wheel = rig.At(PK::scroll, 500, 500);
    wheel.scrollDeltaY = 1.0;
    rig.handler->ViewScrollWheel(wheel);
    rig.Tick();
  }
  // Shift and a button held as the stream loses focus: both are released on the machine.
  rig.Captured(kLeftShift, true, shift);
  rig.handler->ViewMouseDown(rig.At(PK::press, 700, 700));
  rig.Tick();
  rig.handler->FocusLost();
  rig.Tick();
  rig.executor.Advance(1s);

  const Records sent = tee->Taken();
  ASSERT_GT(sent.size(), 40u);
  ASSERT_TRUE(Pump([&] { return Arrived().size() >= sent.size(); }, 60s))
      << Arrived().size() << " of " << sent.size();
  EXPECT_EQ(Arrived(), sent);

  // The ledger fed by the recorder: every release matched a press and nothing is held.
  const auto report = stream_->ledger->Snapshot();
  EXPECT_EQ(Lab::Describe(report), "");
  EXPECT_EQ(report.records, sent.size());
  EXPECT_EQ(report.refused, 0u);
  EXPECT_TRUE(report.heldKeys.empty());
  EXPECT_TRUE(report.heldButtons.empty());

  // At the session's end the recorder writes what was still held: nothing.
  manager_->Disconnect();
  ASSERT_TRUE(Pump([&] { return !stream_->record->LinesOf("inputSessionEnd").empty(); }, 60s));
  const auto end = nlohmann::json::parse(stream_->record->LinesOf("inputSessionEnd").front());
  EXPECT_EQ(end["findings"], "");
  EXPECT_EQ(end["records"], sent.size());
}

// A stream link that gives every send the same answer.
class AnsweringLink final : public Stream::StreamTransport {
public:
  explicit AnsweringLink(SendResult answer) : answer_(answer) {}
  SendResult Send(std::span<const uint8_t>) override { return answer_; }
  SendResult SendFrameAck(uint32_t, uint32_t) override { return answer_; }
  void SendMonitorLayout(const std::vector<Stream::QuorvaneMonitorDesc>&) override {}
  std::string TransportDescription() const override { return "answering"; }
  void Close() override {}

private:
  SendResult answer_;
};

// The input channel reads the link's own answer: nothing is renamed on the way, so the failure
// the link reports is the one the handler acts on.
TEST(AttachedLinkInputTest, PassesTheLinksAnswerThrough) {
  const std::vector<uint8_t> message = {1, 2, 3};
  for (SendResult answer : {SendResult::queued, SendResult::notEstablished, SendResult::queueFull,
                            SendResult::closed, SendResult::badMessage, SendResult::failed}) {
    Stream::AttachedLinkInput sender(std::make_shared<AnsweringLink>(answer));
    EXPECT_EQ(sender.Send(message), answer) << SendResultName(answer);
  }
}

} // namespace
} // namespace Quorvane::Channels
