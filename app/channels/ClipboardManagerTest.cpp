// Text, images and the copy policy on fakes.
#include "app/channels/testing/ClipboardTestRig.h"
#include "platform/testing/DeathTestStyle.h"

#include <gtest/gtest.h>

namespace Quorvane::Channels {
namespace {

using Testing::ClipboardRig;

std::vector<uint8_t> Bytes(const std::string& s) {
  return {s.begin(), s.end()};
}

TEST(ClipboardSync, TextCopiedLocallyGoesOnceWithinAPoll) {
  ClipboardRig rig;
  rig.board.ExternalSetText("already there");
  rig.StartWithPolicy();
  rig.Advance(400);
  EXPECT_TRUE(rig.link->sent.empty()) << "what was there at start is not sent";

  rig.board.ExternalSetText("héllo");
  rig.Advance(200);
  ASSERT_EQ(rig.link->sent.size(), 1u);
  const auto& h = rig.link->sent[0].header;
  EXPECT_EQ(h.format, 1);
  EXPECT_EQ(h.flags, 0x1C);
  EXPECT_EQ(h.sequence, 0);
  EXPECT_EQ(h.totalSize, 6u);
  EXPECT_EQ(h.chunkSize, 6u);
  EXPECT_EQ(rig.link->sent[0].Text(), "héllo");
  rig.Advance(1000);
  EXPECT_EQ(rig.link->sent.size(), 1u);
}

TEST(ClipboardSync, PngWinsOverTextAndOtherImageTypesAreNotConverted) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  rig.board.ExternalSetTextAndPng("caption", {0x89, 'P', 'N', 'G'});
  rig.Advance(200);
  ASSERT_EQ(rig.link->sent.size(), 1u);
  EXPECT_EQ(rig.link->sent[0].header.format, 3);
  EXPECT_EQ(rig.link->sent[0].payload, (std::vector<uint8_t>{0x89, 'P', 'N', 'G'}));
  EXPECT_TRUE(rig.Logged("[Clipboard] sending PNG (4 bytes)"));

  rig.board.ExternalSetOther(); // an image in another type only
  rig.Advance(200);
  EXPECT_EQ(rig.link->sent.size(), 1u);
}

TEST(ClipboardSync, WhatTheMachineCopiedIsWrittenAndNotSentBack) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  rig.FromMachine(1, 0x1C, 0, Bytes("from machine"));
  rig.FromMachine(3, 0x04, 0, {1, 2, 3}); // later: the PNG replaces it
  rig.Settle();
  EXPECT_EQ(rig.board.Png(), (std::vector<uint8_t>{1, 2, 3}));
  rig.Advance(1000);
  EXPECT_TRUE(rig.link->sent.empty());
  EXPECT_TRUE(rig.Logged("[Clipboard] recv fmt=1 flags=0x1c seq=0 bytes=12"));
  EXPECT_TRUE(rig.Logged("[Clipboard] recv fmt=3 flags=0x4 seq=0 bytes=3"));
}

// The poll, on its own thread, sees another application's copy; before the main thread reads
// it, the machine's copy is written over it. Reading then would send the machine its own copy.
TEST(ClipboardSync, ALocalCopyOvertakenByTheMachinesIsNotEchoed) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  rig.FromMachine(1, 0x1C, 0, Bytes("from machine")); // its write waits on the main thread
  rig.board.ExternalSetText("copied here");
  rig.clock.Advance(ClipboardManager::kPollInterval);
  rig.queue.RunDue(rig.clock.MonotonicNow()); // the poll's read queues behind the write
  rig.Settle();
  EXPECT_EQ(rig.board.Text(), "from machine");
  rig.Advance(1000);
  EXPECT_TRUE(rig.link->sent.empty());
}

// Another application copies while a read waits on the owner: the first owner's answers may be
// mixed with the second's, so the clipboard is read again, and what is there goes once.
TEST(ClipboardSync, ACopyDuringARead) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  int reads = 0;
  rig.board.duringRead = [&] {
    if (++reads == 1)
      rig.board.ExternalSetPng({0x89, 'P', 'N', 'G'});
  };
  rig.board.ExternalSetText("first");
  rig.Advance(1000);
  ASSERT_EQ(rig.link->sent.size(), 1u);
  EXPECT_EQ(rig.link->sent[0].header.format, 3);
  EXPECT_EQ(reads, 2);
}

TEST(ClipboardSync, MessagesTheClientCannotUseKeepTheLocalClipboard) {
  struct Case {
    const char* what;
    uint8_t format;
    uint8_t flags;
    std::vector<uint8_t> data;
  } cases[] = {
      {"text without the data flag", 1, 0x18, Bytes("x")},
      {"png without the data flag", 3, 0x00, {1}},
      {"unknown format", 2, 0x1C, Bytes("x")},
      {"text that is not UTF-8", 1, 0x1C, {0xC3, 0x28}},
  };
  for (const auto& c : cases) {
    ClipboardRig rig;
    rig.StartWithPolicy();
    rig.board.ExternalSetText("keep me");
    rig.FromMachine(c.format, c.flags, 0, c.data);
    rig.Settle();
    EXPECT_EQ(rig.board.Text(), "keep me") << c.what;
  }
}

TEST(ClipboardPolicy, SendsWaitForThePolicyAtMostThreeSeconds) {
  struct Case {
    const char* what;
    int policyAtMs; // -1: never arrives
    bool toHost;
    size_t sentAt1s, sentAt4s;
  } cases[] = {
      {"allowed after 1.5 s", 1500, true, 0, 1},
      {"refused after 1.5 s", 1500, false, 0, 0},
      {"no policy: open after 3 s", -1, true, 0, 1},
  };
  for (const auto& c : cases) {
    ClipboardRig rig;
    rig.manager->Start(rig.link);
    rig.board.ExternalSetText("early copy");
    rig.Advance(1000);
    EXPECT_EQ(rig.link->sent.size(), c.sentAt1s) << c.what;
    if (c.policyAtMs >= 0) {
      rig.Advance(c.policyAtMs - 1000);
      rig.manager->SetSessionPolicy(c.toHost, true);
    }
    rig.Advance(4000 - std::max(c.policyAtMs, 1000));
    EXPECT_EQ(rig.link->sent.size(), c.sentAt4s) << c.what;
  }
}

TEST(ClipboardPolicy, CopyToHostOffSaysSoOncePerSession) {
  ClipboardRig rig;
  rig.StartWithPolicy(false, true);
  rig.board.ExternalSetText("one");
  rig.Advance(200);
  rig.board.ExternalSetText("two");
  rig.Advance(200);
  EXPECT_TRUE(rig.link->sent.empty());
  const std::string notice = "Copying to your Quorvane machine is turned off by your organisation";
  EXPECT_EQ(std::count(rig.statuses.begin(), rig.statuses.end(), notice), 1);
  rig.Advance(4000);
  EXPECT_EQ(rig.statuses.back(), "") << "cleared after 4 s";

  rig.manager->Stop();
  rig.StartWithPolicy(false, true);
  rig.board.ExternalSetText("three");
  rig.Advance(200);
  EXPECT_EQ(std::count(rig.statuses.begin(), rig.statuses.end(), notice), 2);
}

TEST(ClipboardPolicy, CopyFromHostOffAppliesNothingAndSaysSoOnce) {
  ClipboardRig rig;
  rig.StartWithPolicy(true, false);
  rig.board.ExternalSetText("mine");
  rig.Advance(200);
  rig.FromMachine(1, 0x1C, 0, Bytes("theirs"));
  rig.FromMachine(3, 0x1C, 0, {1});
  rig.FromMachine(4, 0x19, 3, Stream::ClipManifest::Encode({{"a.txt", 1}}));
  rig.Settle();
  EXPECT_EQ(rig.board.Text(), "mine");
  EXPECT_FALSE(rig.board.OwnOffer());
  const std::string notice =
      "Copying from your Quorvane machine is turned off by your organisation";
  EXPECT_EQ(std::count(rig.statuses.begin(), rig.statuses.end(), notice), 1);
}

TEST(ClipboardPolicy, WhatTheMachineCopiesBeforeThePolicyFollowsIt) {
  struct Case {
    const char* what;
    int policyAtMs; // -1: never arrives
    bool fromHost;
    bool stopFirst; // the session ends before the policy lands
    std::optional<std::string> textAt1s, textAt4s;
  } cases[] = {
      {"refused by the policy", 1500, false, false, "mine", "mine"},
      {"allowed by the policy", 1500, true, false, "mine", "latest"},
      {"no policy: open after 3 s", -1, true, false, "mine", "latest"},
      {"session ended first", -1, true, true, "mine", "mine"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipboardRig rig;
    rig.board.ExternalSetText("mine");
    rig.manager->Start(rig.link);
    rig.Advance(100);
    rig.FromMachine(1, 0x1C, 0, Bytes("earlier"));
    rig.FromMachine(4, 0x19, 3, Stream::ClipManifest::Encode({{"a.txt", 1}}));
    rig.FromMachine(1, 0x1C, 0, Bytes("latest"));
    rig.Advance(900);
    EXPECT_EQ(rig.board.Text(), c.textAt1s);
    EXPECT_FALSE(rig.board.OwnOffer());
    if (c.stopFirst)
      rig.manager->Stop();
    if (c.policyAtMs >= 0) {
      rig.Advance(c.policyAtMs - 1000);
      rig.manager->SetSessionPolicy(true, c.fromHost);
    }
    rig.Advance(3000);
    EXPECT_EQ(rig.board.Text(), c.textAt4s);
    // Only the latest copy is applied: the file offer before it never reaches the clipboard.
    EXPECT_FALSE(rig.board.OwnOffer());
  }
}

TEST(ClipboardPolicy, AFileOfferBeforeThePolicyWaitsForIt) {
  for (bool fromHost : {false, true}) {
    SCOPED_TRACE(fromHost ? "allowed" : "refused");
    ClipboardRig rig;
    rig.manager->Start(rig.link);
    rig.FromMachine(4, 0x19, 3, Stream::ClipManifest::Encode({{"a.txt", 1}}));
    rig.Advance(500);
    EXPECT_FALSE(rig.board.OwnOffer());
    rig.manager->SetSessionPolicy(true, fromHost);
    rig.Settle();
    EXPECT_EQ(rig.board.OwnOffer(), fromHost);
  }
}

TEST(ClipboardStatus, ASecondFlashIsNotClearedByTheFirstOnesTimer) {
  ClipboardRig rig;
  rig.StartWithPolicy(false, false);
  rig.board.ExternalSetText("x");
  rig.Advance(200); // first flash (copy to machine off)
  rig.Advance(2000);
  rig.FromMachine(1, 0x1C, 0, Bytes("y")); // second flash (copy from machine off)
  rig.Settle();
  rig.Advance(2500); // the first one's 4 s have passed
  EXPECT_NE(rig.statuses.back(), "");
  rig.Advance(2000);
  EXPECT_EQ(rig.statuses.back(), "");
}

TEST(ClipboardLifecycle, ASecondStartReplacesThePollAndStopEndsIt) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  rig.StartWithPolicy(); // a reconnect without a stop in between
  rig.board.ExternalSetText("once");
  rig.Advance(1000);
  EXPECT_EQ(rig.link->sent.size(), 1u);
  // One poll is queued, not two.
  EXPECT_EQ(rig.queue.DelayedCount(), 1u);
  rig.manager->Stop();
  rig.board.ExternalSetText("after stop");
  rig.Advance(1000);
  EXPECT_EQ(rig.link->sent.size(), 1u);
  EXPECT_EQ(rig.queue.DelayedCount(), 0u);
}

// A file chunk is read into place behind its headers: the head alone must frame the payload the
// same as the whole message (the timestamp, bytes 12 to 19, is the host clock's).
TEST(ClipboardMessage, HeadAndWholeMessageGoldenBytes) {
  const Stream::QuorvaneClipboardHeader h{5, 0x0C, 2, 0x00010203, 0x20000, 3};
  const auto message = MakeClipboardMessage(h, Bytes("abc"));
  const std::vector<uint8_t> want = {
      0x79, 0x79, 0xDA, 0x07, 0x0F, 0x00, 0x00, 0x00, 0x13, 0x00, 0x00, 0x00, // magic, 15, 19
      0,    0,    0,    0,    0,    0,    0,    0,                            // timestamp
      0x05, 0x0C, 0x02, 0x00, 0x03, 0x02, 0x01, 0x00, // fmt, flags, seq, total
      0x00, 0x00, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, // offset, size
      'a',  'b',  'c'};
  ASSERT_EQ(message.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i)
    if (i < 12 || i >= 20) {
      EXPECT_EQ(message[i], want[i]) << "byte " << i;
    }
  std::vector<uint8_t> head;
  AppendClipboardHead(h, 3, head);
  ASSERT_EQ(head.size(), kClipboardHeadBytes);
  for (size_t i = 0; i < head.size(); ++i)
    if (i < 12 || i >= 20) {
      EXPECT_EQ(head[i], want[i]) << "byte " << i;
    }
}

// A manager made without one of its collaborators would fail only when the user first copies a
// file: it cannot be made without each (the log among them), and an empty receiving folder
// handed over stops it at once.
template <class E>
constexpr bool
    kClipboardManagerWithoutBackOff = requires(Platform::Pasteboard* b, Platform::MainExecutor* m,
                                               Platform::SerialQueue* q, Platform::Clock* c,
                                               LogSink log, std::function<void()> pump) {
  E{.pasteboard = b,
    .main = m,
    .queue = q,
    .clock = c,
    .log = log,
    .receiveRoot = "/r",
    .pumpMainLoop = pump,
    .formatBytes = DesktopByteCount};
};
template <class E>
constexpr bool kClipboardManagerWhole = requires(Platform::Pasteboard* b, Platform::MainExecutor* m,
                                                 Platform::SerialQueue* q, Platform::Clock* c,
                                                 LogSink log, std::function<void()> pump) {
  E{.pasteboard = b,
    .main = m,
    .queue = q,
    .clock = c,
    .log = log,
    .receiveRoot = "/r",
    .pumpMainLoop = pump,
    .formatBytes = DesktopByteCount,
    .backOff = SleepingBackOff};
};
static_assert(kClipboardManagerWhole<ClipboardEnvironment>);
static_assert(!kClipboardManagerWithoutBackOff<ClipboardEnvironment>);

TEST(ClipboardManagerDeathTest, AnEmptyReceivingFolderIsRefused) {
  ClipboardRig rig;
  Platform::Testing::UseSafeDeathTestStyle();
  const std::string none;
  EXPECT_DEATH((void)(ClipboardEnvironment{.pasteboard = &rig.board,
                                           .main = &rig.main,
                                           .queue = &rig.queue,
                                           .clock = &rig.clock,
                                           .log = [](std::string_view) {},
                                           .receiveRoot = none,
                                           .pumpMainLoop = [] {},
                                           .formatBytes = DesktopByteCount,
                                           .backOff = SleepingBackOff}),
               "a required collaborator was given empty");
  EXPECT_EQ(DesktopByteCount(12'300'000), "12.3\u00a0MB"); // GLib puts a no-break space
}

} // namespace
} // namespace Quorvane::Channels
