// File offers both ways on fakes: the sender, the request, the receive folder, the paste that
// waits and every way an incoming transfer can go wrong.
#include "app/channels/testing/ClipboardTestRig.h"

#include <gtest/gtest.h>

#include <deque>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace Quorvane::Channels {
namespace {

using Stream::ClipManifest;
using Testing::ClipboardRig;
using Testing::SentClip;

// Copies the matches in sending order, so the result stays valid while more is sent. Format 4 is
// the file list, used by offers and requests, and 5 is a file chunk.
std::vector<SentClip> OfFormat(const std::vector<SentClip>& sent, uint8_t format) {
  std::vector<SentClip> out;
  for (const auto& s : sent)
    if (s.header.format == format)
      out.push_back(s);
  return out;
}

// A missing file gives a marker text, so it cannot pass for an empty one. The string is built from
// the size, so zero bytes in the contents survive.
std::string ReadAll(const std::string& path) {
  gchar* contents = nullptr;
  gsize size = 0;
  if (!g_file_get_contents(path.c_str(), &contents, &size, nullptr))
    return "<missing>";
  std::string out(contents, size);
  g_free(contents);
  return out;
}

// Of the four paths only a.txt qualifies. The link points at that same regular file, so it would
// be offered as well if the sender looked through links.
TEST(ClipboardSender, OffersRegularFilesOnlyAndNumbersOffersNeverZero) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  std::string a = rig.WriteFile("a.txt", 10);
  std::string folder = rig.root + "/folder";
  mkdir(folder.c_str(), 0700);
  std::string link = rig.root + "/link";
  symlink(a.c_str(), link.c_str());

  rig.manager->SetNextOfferSeqForTesting(65535);
  rig.board.ExternalSetFiles({folder, a, link, rig.root + "/gone"});
  rig.Advance(200);
  ASSERT_EQ(rig.link->sent.size(), 1u);
  // The flags add up as 0x01 for offer, 0x08 for first chunk and 0x10 for last chunk.
  EXPECT_EQ(rig.link->sent[0].header.flags, 0x19);
  EXPECT_EQ(rig.link->sent[0].header.sequence, 65535);
  EXPECT_EQ(ClipManifest::Decode(rig.link->sent[0].payload),
            (std::vector<ClipManifest::Entry>{{"a.txt", 10}}));

  rig.board.ExternalSetFiles({a});
  rig.Advance(200);
  EXPECT_EQ(rig.link->sent.back().header.sequence, 1) << "65535 is followed by 1";

  rig.board.ExternalSetFiles({folder}); // folders only
  rig.Advance(200);
  // 0x1C is data (0x04) with first and last chunk: the empty list, not an offer.
  EXPECT_EQ(rig.link->sent.back().header.flags, 0x1C);
  EXPECT_EQ(rig.link->sent.back().payload, (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(ClipboardSender, NamesThatAreNotUtf8AreOfferedInUtf8) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  // The single byte E9 is not valid UTF-8, so the display name replaces it with U+FFFD. The file
  // on disk keeps its name, and its size of 3 is still found through the original path.
  std::string latin1 = rig.WriteFile("caf\xE9.txt", 3); // a name from an older system
  std::string plain = rig.WriteFile("b.txt", 2);
  rig.board.ExternalSetFiles({latin1, plain});
  rig.Advance(200);
  ASSERT_EQ(rig.link->sent.size(), 1u);
  EXPECT_EQ(ClipManifest::Decode(rig.link->sent[0].payload),
            (std::vector<ClipManifest::Entry>{{"caf\uFFFD.txt", 3}, {"b.txt", 2}}))
      << "the machine refuses the whole offer for one name";
}

// Each case passes just one limit: two files are far below the count limit, and 4097 files of one
// byte are far below the size limit. Both must end in the empty list and a notice that names the
// limit.
TEST(ClipboardSender, OffersOverTheLimitsSendNoFiles) {
  struct Case {
    const char* what;
    std::vector<uint64_t> sizes;
    size_t count;
    const char* notice;
  } cases[] = {
      {"two halves of 1 GiB plus a byte",
       {0x20000000, 0x20000001},
       2,
       "over the 1 GB clipboard limit"},
      {"4097 files", {1}, 4097, "more than the 4096"},
  };
  for (const auto& c : cases) {
    ClipboardRig rig;
    rig.StartWithPolicy();
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.count; ++i) {
      std::string path = rig.root + "/f" + std::to_string(i);
      int fd = open(path.c_str(), O_CREAT | O_WRONLY, 0600);
      // Sets the length without writing data, so the files of about half a GiB take next to no
      // disk space. The sizes repeat when there are fewer of them than files.
      ASSERT_EQ(ftruncate(fd, static_cast<off_t>(c.sizes[i % c.sizes.size()])), 0);
      close(fd);
      paths.push_back(path);
    }
    rig.board.ExternalSetFiles(paths);
    rig.Advance(200);
    ASSERT_EQ(rig.link->sent.size(), 1u) << c.what;
    EXPECT_EQ(rig.link->sent[0].header.flags, 0x1C) << c.what;
    EXPECT_EQ(rig.link->sent[0].payload.size(), 4u) << c.what;
    ASSERT_FALSE(rig.statuses.empty());
    EXPECT_NE(rig.statuses.back().find(c.notice), std::string::npos) << rig.statuses.back();
  }
}

// big.bin is one byte longer than a chunk and so needs two, the empty file gets one, and the third
// file has disappeared by the time it is opened.
TEST(ClipboardSender, RequestStreamsChunksEmptyFilesAndReportsUnreadOnes) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  std::string b2 = rig.WriteFile("big.bin", 0x20000 + 1);
  std::string e2 = rig.WriteFile("empty", 0);
  std::string l2 = rig.WriteFile("locked", 5);
  rig.board.ExternalSetFiles({b2, e2, l2});
  rig.Advance(200);
  uint16_t seq = rig.link->sent.back().header.sequence;
  // Removed after the offer and before the request, so the file is in the manifest but its open
  // fails while streaming.
  ASSERT_EQ(unlink(l2.c_str()), 0);
  // 0x1A is a request (0x02) with first and last chunk. It carries the number of the offer and no
  // payload.
  rig.FromMachine(4, 0x1A, seq, {});
  rig.Settle();
  auto chunks = OfFormat(rig.link->sent, 5);
  ASSERT_EQ(chunks.size(), 3u);
  // 0x0C is data with first chunk only; 0x14 below is data with last chunk only. A chunk that is
  // both would be 0x1C.
  EXPECT_EQ(chunks[0].header.flags, 0x0C);
  EXPECT_EQ(chunks[0].payload.size(), 0x20000u);
  EXPECT_EQ(chunks[1].header.flags, 0x14);
  EXPECT_EQ(chunks[1].header.chunkOffset, 0x20000u);
  EXPECT_EQ(chunks[1].payload.size(), 1u);
  EXPECT_EQ(chunks[2].header.sequence, 1);
  EXPECT_EQ(chunks[2].header.flags, 0x1C) << "an empty file gets one empty first and last chunk";
  EXPECT_EQ(chunks[2].payload.size(), 0u);
  // 131073 is 0x20001, all of big.bin. The empty file counts as sent, though it adds no bytes.
  EXPECT_EQ(rig.statuses.back(), "Sent 2 files (131073 B) — 1 could not be read");

  // The same request again streams everything again.
  rig.FromMachine(4, 0x1A, seq, {});
  rig.Settle();
  // Three chunks from each of the two requests.
  EXPECT_EQ(OfFormat(rig.link->sent, 5).size(), 6u);
}

// A file written to while it is sent goes out as it stood when the request began: a last chunk
// past the size the chunks declare would make the machine drop the whole file.
TEST(ClipboardSender, AFileThatGrowsWhileItIsSentEndsAtItsDeclaredSize) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  std::string path = rig.WriteFile("log.txt", 0x20000 + 1);
  rig.board.ExternalSetFiles({path});
  rig.Advance(200);
  uint16_t seq = rig.link->sent.back().header.sequence;
  // Appends 256 bytes after every chunk that goes out, so the file is already longer than declared
  // when its second chunk is read. Messages of other formats, such as the offer, leave it alone.
  rig.link->afterSend = [&] {
    if (rig.link->sent.back().header.format != 5)
      return;
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(fd, 0);
    const std::string more(0x100, 'x');
    ASSERT_EQ(::write(fd, more.data(), more.size()), static_cast<ssize_t>(more.size()));
    ::close(fd);
  };
  rig.FromMachine(4, 0x1A, seq, {});
  rig.Settle();
  auto chunks = OfFormat(rig.link->sent, 5);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[1].header.flags, 0x14);
  // The size was fixed at 0x20001 when the file was opened. After the first chunk the file holds
  // 0x20101 bytes, but only 0x20001 - 0x20000 = 1 byte is still read.
  EXPECT_EQ(chunks[1].header.totalSize, 0x20001u);
  EXPECT_EQ(chunks[1].header.chunkOffset, 0x20000u);
  EXPECT_EQ(chunks[1].payload.size(), 1u) << "the last chunk passes the declared size";
  EXPECT_EQ(rig.statuses.back(), "Sent 1 file (131073 B)");
}

TEST(ClipboardSender, ALinkLostWhileStreamingEndsTheTransferAndIsNotReportedAsSent) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  std::vector<std::string> paths;
  for (const char* name : {"a.bin", "b.bin", "c.bin"})
    paths.push_back(rig.WriteFile(name, 2 * 0x20000));
  rig.board.ExternalSetFiles(paths);
  rig.Advance(200);
  uint16_t seq = rig.link->sent.back().header.sequence;
  // The offer is already in sent, so the limit is counted from there. Each file needs two chunks.
  rig.link->acceptAtMost = rig.link->sent.size() + 3; // a.bin, then half of b.bin
  rig.FromMachine(4, 0x1A, seq, {});
  rig.Settle();
  EXPECT_EQ(OfFormat(rig.link->sent, 5).size(), 3u);
  for (const auto& status : rig.statuses)
    EXPECT_EQ(status.find("Sent 3 files"), std::string::npos) << status;
  ASSERT_FALSE(rig.statuses.empty());
  // a.bin got its last chunk through. b.bin was cut in half and c.bin never started, so both count
  // as not sent.
  EXPECT_NE(rig.statuses.back().find("Sent 1 file ("), std::string::npos) << rig.statuses.back();
  EXPECT_NE(rig.statuses.back().find("2 could not be sent"), std::string::npos)
      << rig.statuses.back();
  EXPECT_TRUE(rig.Logged("stopped: the link refused a chunk (closed)"));
}

// Separates a queue that is full for a time from one that stays full. In the first case all four
// chunks of the two files go out in the end. In the second not one is taken, streaming stops at
// the first file, and both files are reported as not sent.
TEST(ClipboardSender, AFullSendQueueIsWaitedOutUnlessItStaysFull) {
  struct Case {
    const char* what;
    size_t fullFor;
    size_t chunks;
    const char* status;
  } cases[] = {
      {"drains after a while", 2000, 4, "Sent 2 files"},
      {"stays full past the limit", SIZE_MAX, 0, "2 could not be sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipboardRig rig;
    rig.StartWithPolicy();
    std::vector<std::string> paths;
    for (const char* name : {"a.bin", "b.bin"})
      paths.push_back(rig.WriteFile(name, 2 * 0x20000));
    rig.board.ExternalSetFiles(paths);
    rig.Advance(200);
    uint16_t seq = rig.link->sent.back().header.sequence;
    rig.link->fullFor = c.fullFor;
    rig.FromMachine(4, 0x1A, seq, {});
    rig.Settle();
    EXPECT_EQ(OfFormat(rig.link->sent, 5).size(), c.chunks);
    ASSERT_FALSE(rig.statuses.empty());
    EXPECT_NE(rig.statuses.back().find(c.status), std::string::npos) << rig.statuses.back();
  }
}

TEST(ClipboardSender, RequestsAreCheckedAgainstOfferSessionAndPolicy) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  std::string a = rig.WriteFile("a", 3);
  rig.board.ExternalSetFiles({a});
  rig.Advance(200);
  uint16_t seq = rig.link->sent.back().header.sequence;
  // Returns how many chunks one request produced, not the total, so the checks below do not depend
  // on each other.
  auto chunksAfterRequest = [&](uint16_t s) {
    size_t before = OfFormat(rig.link->sent, 5).size();
    rig.FromMachine(4, 0x1A, s, {});
    rig.Settle();
    return OfFormat(rig.link->sent, 5).size() - before;
  };
  EXPECT_EQ(chunksAfterRequest(seq + 1), 0u);
  EXPECT_TRUE(rig.Logged("doesn't match offered seq=" + std::to_string(seq) + " — ignoring"));

  // A refusal keeps the offer: once copying is allowed again, the same number is answered with its
  // one chunk.
  rig.manager->SetCopyToHostAllowed(false); // the policy changed mid-session
  EXPECT_EQ(chunksAfterRequest(seq), 0u);
  rig.manager->SetCopyToHostAllowed(true);
  EXPECT_EQ(chunksAfterRequest(seq), 1u);

  // The next session's machine cannot fetch the earlier session's offer.
  rig.manager->Stop();
  rig.StartWithPolicy();
  // Uses the number from before the stop, which must no longer fetch anything although the manager
  // is running again.
  EXPECT_EQ(chunksAfterRequest(seq), 0u);

  // Text replaces an offer.
  rig.board.ExternalSetFiles({a});
  rig.Advance(200);
  seq = rig.link->sent.back().header.sequence;
  rig.board.ExternalSetText("t");
  rig.Advance(200);
  // seq is the latest file offer here, so only the text copied after it can make the request fail.
  EXPECT_EQ(chunksAfterRequest(seq), 0u);
}

// The machine's side of an incoming offer, answering the request chunk by chunk.
struct MachineFiles {
  // Offers carry number 7 unless a test needs a second one that differs.
  MachineFiles(ClipboardRig& r, std::vector<std::pair<std::string, std::string>> f, uint16_t s = 7)
      : rig(r), files(std::move(f)), seq(s) {}
  ClipboardRig& rig;
  std::vector<std::pair<std::string, std::string>> files; // name, contents
  uint16_t seq = 7;
  std::deque<std::function<void()>> pending;
  // How many requests have been answered, so that a further request gets a whole new answer.
  size_t requestsSeen = 0;

  // Sends only the manifest, then settles, so the offer is on the pasteboard when this returns.
  void Offer() {
    std::vector<ClipManifest::Entry> entries;
    for (const auto& f : files)
      entries.push_back({f.first, f.second.size()});
    rig.FromMachine(4, 0x19, seq, ClipManifest::Encode(entries));
    rig.Settle();
  }
  // Queues the chunks once the request is seen; each call sends one.
  void Step() {
    // Format 4 also covers offers by the manager, so the count means requests only while the test
    // copies no files locally.
    auto requests = OfFormat(rig.link->sent, 4);
    if (requests.size() > requestsSeen) {
      requestsSeen = requests.size();
      for (size_t i = 0; i < files.size(); ++i) {
        const std::string& data = files[i].second;
        uint32_t offset = 0;
        // The body runs at least once, so an empty file also gets a chunk, with flags 0x1C and no
        // bytes.
        do {
          uint32_t n = std::min<uint32_t>(0x20000, static_cast<uint32_t>(data.size()) - offset);
          uint8_t flags = 0x04 | (offset == 0 ? 0x08 : 0) | (offset + n >= data.size() ? 0x10 : 0);
          std::vector<uint8_t> bytes(data.begin() + offset, data.begin() + offset + n);
          uint16_t index = static_cast<uint16_t>(i);
          // Takes the loop's values by copy, since the loop is over when the chunk is sent. It
          // also keeps this object's address, so the object must stay where it is until pending is
          // empty.
          pending.push_back([this, flags, index, bytes, offset] {
            rig.FromMachine(5, flags, index, bytes, offset);
          });
          offset += n;
        } while (offset < data.size());
      }
    }
    // One chunk per call, so a paste has to go through a round of waiting for each of them.
    if (!pending.empty()) {
      auto next = pending.front();
      pending.pop_front();
      next();
    }
  }
};

// Fills the files with bytes that depend on position and seed, so data that ended up in the wrong
// file would show. The values wrap around and repeat every 256 bytes.
std::string Pattern(size_t n, char seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>(seed + i * 13);
  return s;
}

// Pastes a.bin, which is complete long before the last file. The path must still come only after
// all four, because one check of complete serves the whole offer.
TEST(ClipboardReceiver, APasteWaitsForEveryFileOfTheOffer) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  MachineFiles machine{rig,
                       {{"zero", ""},
                        {"a.bin", Pattern(0x20000, 'a')},
                        {"b.bin", Pattern(0x20000 + 1, 'b')},
                        {"c.bin", Pattern(300 * 1024, 'c')}}};
  machine.Offer();
  ASSERT_TRUE(rig.board.OwnOffer());
  EXPECT_EQ(rig.board.OfferedCount(), 4u);
  EXPECT_TRUE(rig.link->sent.empty()) << "nothing is fetched before a paste";
  int steps = 0;
  rig.duringPaste = [&] {
    ++steps;
    machine.Step();
  };
  auto path = rig.board.ExternalPaste(1);
  ASSERT_TRUE(path.has_value());
  // The answer has 1 + 1 + 2 + 3 = 7 chunks: 300 KiB is two chunks of 131072 bytes and one of
  // 45056. The chunk for the empty file is ignored, as that file was made when the fetch started.
  EXPECT_GE(steps, 7) << "returned before every chunk had arrived";
  std::string dir = rig.manager->ReceiveDirForTesting();
  EXPECT_EQ(*path, dir + "/a.bin");
  for (const auto& [name, data] : machine.files)
    EXPECT_EQ(ReadAll(dir + "/" + name), data) << name;
  struct stat st {};
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(dir.rfind(rig.root + "/cache/quorvane/clipboard/QuorvaneClip-", 0), 0u);
  // The empty file was counted first, at the start of the fetch, so c.bin is the fourth.
  EXPECT_TRUE(rig.Logged("file 3 received (c.bin) — 4/4"));
  // A second paste returns at once; nothing is fetched again.
  rig.duringPaste = nullptr;
  EXPECT_EQ(rig.board.ExternalPaste(3), dir + "/c.bin");
  EXPECT_EQ(OfFormat(rig.link->sent, 4).size(), 1u);
}

// The second offer arrives in the third round of the wait, with number 8 instead of 7. Preparing
// it removes the first folder, and the waiting paste then sees a number that is not its own.
TEST(ClipboardReceiver, ASecondOfferEndsTheWaitAndRemovesTheFirstFolder) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  MachineFiles machine{rig, {{"a", "aaa"}}};
  machine.Offer();
  std::string firstDir = rig.manager->ReceiveDirForTesting();
  int steps = 0;
  rig.duringPaste = [&] {
    if (++steps == 3) {
      MachineFiles second{rig, {{"b", "b"}}, 8};
      second.Offer();
    }
  };
  EXPECT_EQ(rig.board.ExternalPaste(0), std::nullopt);
  EXPECT_FALSE(g_file_test(firstDir.c_str(), G_FILE_TEST_EXISTS));
}

// Nothing marks the offer complete or failed here, so only the deadline can end the wait.
TEST(ClipboardReceiver, APasteGivesUpAfterTwoMinutes) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  MachineFiles machine{rig, {{"a", "aaa"}}};
  machine.Offer();
  EXPECT_EQ(rig.board.ExternalPaste(0), std::nullopt); // the machine never answers
  EXPECT_TRUE(rig.Logged("[Clipboard] paste of seq=7 gave up waiting for the files"));
}

TEST(ClipboardReceiver, ABrokenTransferIsAbandonedAtOnceWithItsReason) {
  using Chunk = std::tuple<uint16_t, uint8_t, uint32_t, std::string>; // index, flags, offset, data
  // Every case breaks one rule for chunks. A chunk at offset 3 after 2 bytes leaves a gap; 3 bytes
  // do not fit a size of 2; a second file starts while the first is open; and a last chunk comes
  // at 2 of 4 bytes. No connection is replaced, so none of them leads to another request.
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, uint64_t>> entries;
    std::vector<Chunk> chunks;
    const char* reason;
  } cases[] = {
      {"bad offset",
       {{"a", 4}},
       {{0, 0x0C, 0, "ab"}, {0, 0x14, 3, "cd"}},
       "file 0 chunk at 3 of 2 bytes passes its declared 4"},
      {"oversize",
       {{"a", 2}},
       {{0, 0x1C, 0, "abc"}},
       "file 0 chunk at 0 of 3 bytes passes its declared 2"},
      {"no last chunk before the next file",
       {{"a", 4}, {"b", 1}},
       {{0, 0x0C, 0, "ab"}, {1, 0x1C, 0, "x"}},
       "file 1 began before file 0 ended"},
      {"last chunk short of the size",
       {{"a", 4}},
       {{0, 0x1C, 0, "ab"}},
       "file 0 ended at 2 of its declared 4"},
  };
  for (const auto& c : cases) {
    ClipboardRig rig;
    rig.StartWithPolicy();
    std::vector<ClipManifest::Entry> entries;
    for (const auto& e : c.entries)
      entries.push_back({e.first, e.second});
    rig.FromMachine(4, 0x19, 9, ClipManifest::Encode(entries));
    rig.Settle();
    size_t sent = 0;
    rig.duringPaste = [&] {
      // Chunks are held back until the request is out, because the receiver ignores those that
      // come before its fetch has started.
      if (OfFormat(rig.link->sent, 4).empty() || sent == c.chunks.size())
        return;
      const auto& [index, flags, offset, data] = c.chunks[sent++];
      rig.FromMachine(5, flags, index, {data.begin(), data.end()}, offset);
    };
    auto start = rig.clock.MonotonicNow();
    EXPECT_EQ(rig.board.ExternalPaste(0), std::nullopt) << c.what;
    // A short wait proves that the failure itself ended the paste, not the two-minute limit.
    EXPECT_LT(rig.clock.MonotonicNow() - start, std::chrono::seconds(1)) << c.what;
    EXPECT_TRUE(rig.Logged(std::string("[Clipboard] receive seq=9 abandoned: ") + c.reason))
        << c.what;
    EXPECT_TRUE(std::count(rig.statuses.begin(), rig.statuses.end(),
                           "The copied files could not be received"))
        << c.what;
  }
}

// Messages lost on the way in (the link's clipboard lane was full) leave a file that cannot
// complete: the receive is abandoned at once with the error the user sees, rather than the paste
// waiting out its two minutes for chunks that will not come.
TEST(ClipboardReceiver, MessagesLostOnTheWayInAbandonTheReceiveAtOnce) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  rig.FromMachine(4, 0x19, 9, ClipManifest::Encode({{"a", 4}}));
  rig.Settle();
  int step = 0;
  rig.duringPaste = [&] {
    if (OfFormat(rig.link->sent, 4).empty() || step == 2)
      return;
    // The first round delivers 2 of 4 bytes and leaves the file open. The loss is reported in the
    // next one, so it hits a receive that has begun.
    if (step++ == 0)
      rig.FromMachine(5, 0x0C, 0, {'a', 'b'}, 0);
    else
      rig.manager->ReceiveLost(3);
  };
  auto start = rig.clock.MonotonicNow();
  EXPECT_EQ(rig.board.ExternalPaste(0), std::nullopt);
  EXPECT_LT(rig.clock.MonotonicNow() - start, std::chrono::seconds(1));
  EXPECT_TRUE(rig.Logged("[Clipboard] 3 messages from the machine were lost on the way in"));
  EXPECT_TRUE(
      rig.Logged("[Clipboard] receive seq=9 abandoned: 3 messages were lost on the way in"));
  EXPECT_TRUE(std::count(rig.statuses.begin(), rig.statuses.end(),
                         "The copied files could not be received"));
}

// The session moves to another connection in the middle of a fetch. What the old connection
// carried from then on may be lost: the request, the answer's tail, or a stretch of the answer
// before the new connection carries on with the rest. The fetch asks again and completes from the
// new answer; a connection replaced before the fetch asked changes nothing.
TEST(ClipboardReceiver, AFetchCutByAReplacedConnectionAsksAgainAndCompletes) {
  // Both have the same value but belong to different fields: the first marks a case without a cut,
  // the second loses whatever is left of the first answer.
  constexpr size_t kBeforeFetch = SIZE_MAX, kAll = SIZE_MAX;
  // One answer has six chunks: one for the empty file, two for a.bin and three for c.bin. A cut at
  // 3 thus loses all of c.bin. A cut at 2 with one lost drops the end of a.bin, and c.bin may then
  // begin while a.bin is still open.
  struct Case {
    const char* what;
    size_t cutAt;    // chunks of the first answer that arrived before the cut
    size_t lost;     // chunks of the first answer lost from the cut on
    size_t requests; // 0: one or two, whichever comes first completes the fetch
  } cases[] = {
      {"the request lost", 0, kAll, 2},
      {"the answer's tail lost", 3, kAll, 2},
      {"a stretch of the answer lost, the rest arriving", 2, 1, 2},
      {"nothing lost", 1, 0, 0},
      {"replaced before the fetch", kBeforeFetch, 0, 1},
  };
  const std::vector<std::pair<std::string, std::string>> files = {
      {"zero", ""}, {"a.bin", Pattern(0x20000 + 1, 'a')}, {"c.bin", Pattern(300 * 1024, 'c')}};
  struct Chunk {
    size_t answer;
    uint16_t index;
    uint8_t flags;
    uint32_t offset;
    std::vector<uint8_t> bytes;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ClipboardRig rig;
    rig.StartWithPolicy();
    MachineFiles machine{rig, files};
    machine.Offer();
    if (c.cutAt == kBeforeFetch)
      rig.link->replaced = 3;
    std::deque<Chunk> wire;
    size_t answers = 0, arrived = 0, lost = 0;
    rig.duringPaste = [&] {
      // Each request is answered with every file, as a real machine does.
      while (answers < OfFormat(rig.link->sent, 4).size()) {
        // Numbers the answers from 1, and every chunk remembers its number, so that losses can be
        // limited to the first.
        ++answers;
        for (size_t i = 0; i < files.size(); ++i) {
          const std::string& data = files[i].second;
          uint32_t offset = 0;
          do {
            uint32_t n = std::min<uint32_t>(0x20000, static_cast<uint32_t>(data.size()) - offset);
            uint8_t flags =
                0x04 | (offset == 0 ? 0x08 : 0) | (offset + n >= data.size() ? 0x10 : 0);
            wire.push_back(
                {answers, static_cast<uint16_t>(i), flags, offset,
                 std::vector<uint8_t>(data.begin() + offset, data.begin() + offset + n)});
            offset += n;
          } while (offset < data.size());
        }
      }
      // Happens once, and only after a request was seen. With a cut at 0 the first answer is
      // queued but all of it is lost, which looks to the receiver like a lost request.
      if (c.cutAt != kBeforeFetch && answers > 0 && arrived == c.cutAt && rig.link->replaced == 0)
        rig.link->replaced = 1;
      if (wire.empty())
        return;
      Chunk next = std::move(wire.front());
      wire.pop_front();
      // Every dropped chunk uses up a round, and the chunks behind it still arrive in order. The
      // second answer is never thinned out.
      if (next.answer == 1 && rig.link->replaced == 1 && c.cutAt != kBeforeFetch && lost < c.lost) {
        ++lost;
        return;
      }
      ++arrived;
      rig.FromMachine(5, next.flags, next.index, next.bytes, next.offset);
    };
    auto start = rig.clock.MonotonicNow();
    auto path = rig.board.ExternalPaste(2);
    ASSERT_TRUE(path.has_value());
    // Far less than the two minutes a paste may wait, so the fetch must have asked again by
    // itself.
    EXPECT_LT(rig.clock.MonotonicNow() - start, std::chrono::seconds(5));
    std::string dir = rig.manager->ReceiveDirForTesting();
    for (const auto& [name, data] : files)
      EXPECT_TRUE(ReadAll(dir + "/" + name) == data) << name;
    const size_t requests = OfFormat(rig.link->sent, 4).size();
    // When nothing is lost, the first answer may complete the files before the replacement is
    // noticed, so either count is right.
    if (c.requests != 0) {
      EXPECT_EQ(requests, c.requests);
    }
    // The line about asking again has to appear exactly when there was a second request.
    EXPECT_EQ(rig.Logged("[Clipboard] fetch seq=7 asked for again"), requests == 2);
    EXPECT_FALSE(rig.Logged("abandoned"));
  }
}

// Both files are created when the paste starts the fetch, which completes the offer before a
// request would be sent.
TEST(ClipboardReceiver, EmptyFilesCompleteWhenTheFetchStarts) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  rig.FromMachine(4, 0x19, 4, ClipManifest::Encode({{"e1", 0}, {"e2", 0}}));
  rig.Settle();
  // The machine sends nothing for empty files; the paste still completes.
  auto path = rig.board.ExternalPaste(1);
  ASSERT_TRUE(path.has_value());
  EXPECT_EQ(ReadAll(*path), "");
  EXPECT_TRUE(rig.Logged("— 2/2"));
}

// The first chunk of 128 KiB is written only in part, up to 64 KiB; the attempt to write the rest
// then fails. So this also covers the loop that continues after a short write.
TEST(ClipboardReceiver, AFullDiskAbandonsTheReceive) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  MachineFiles machine{rig, {{"big", Pattern(300 * 1024, 'z')}}};
  machine.Offer();
  rig.duringPaste = [&] { machine.Step(); };
  // Files may not grow past 64 KiB: writes fail as on a full disk.
  struct rlimit old {};
  getrlimit(RLIMIT_FSIZE, &old);
  struct rlimit small = old;
  small.rlim_cur = 64 * 1024;
  // Passing the limit raises SIGXFSZ, which ends the process by default. Ignored, it lets write
  // fail with an error. It must be in place before the limit is lowered.
  auto oldHandler = signal(SIGXFSZ, SIG_IGN);
  setrlimit(RLIMIT_FSIZE, &small);
  auto path = rig.board.ExternalPaste(0);
  // Restored before the checks, so the limit covers the paste alone, and before the signal
  // handler, so the signal cannot end the process in between.
  setrlimit(RLIMIT_FSIZE, &old);
  signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(path, std::nullopt);
  EXPECT_TRUE(rig.Logged("abandoned: file 0 could not be written"));
}

TEST(ClipboardReceiver, TheSessionEndAbandonsAnUnfinishedFetch) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  MachineFiles machine{rig, {{"a", "abc"}}};
  machine.Offer();
  // Stops the manager from inside the waiting paste, which must notice the failed receive in its
  // next round.
  rig.duringPaste = [&] { rig.manager->Stop(); };
  EXPECT_EQ(rig.board.ExternalPaste(0), std::nullopt);
  EXPECT_TRUE(rig.Logged("abandoned: session ended"));
}

// An offer belongs to the session that brought it. The second case starts a new session on another
// link, where the old number would mean nothing or name other files.
TEST(ClipboardReceiver, AnOfferOfAnEndedSessionIsNeverFetched) {
  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "pasted in the next session" : "pasted after the session");
    ClipboardRig rig;
    rig.StartWithPolicy();
    MachineFiles machine{rig, {{"a", "abc"}}};
    machine.Offer();
    rig.manager->Stop();
    rig.Settle();
    auto nextMachine = std::make_shared<Testing::RecordingLink>();
    if (restarted) {
      rig.manager->Start(nextMachine);
      rig.manager->SetSessionPolicy(true, true);
      rig.Settle();
    }
    auto before = rig.clock.MonotonicNow();
    EXPECT_EQ(rig.board.ExternalPaste(0), std::nullopt);
    rig.Settle();
    // Together with the missing log line, this shows that the paste was turned down at once and
    // did not run into its deadline.
    EXPECT_LT(rig.clock.MonotonicNow() - before, std::chrono::seconds(1)) << "the paste waited";
    EXPECT_FALSE(rig.Logged("gave up waiting"));
    EXPECT_TRUE(OfFormat(rig.link->sent, 4).empty());
    EXPECT_TRUE(OfFormat(nextMachine->sent, 4).empty()) << "asked another machine for them";
  }
}

TEST(ClipboardReceiver, ALinkPlantedInTheReceiveFolderIsNotFollowed) {
  ClipboardRig rig;
  rig.StartWithPolicy();
  MachineFiles machine{rig, {{"a", "abc"}}};
  machine.Offer();
  std::string victim = rig.WriteFile("victim", 4);
  std::string dir = rig.manager->ReceiveDirForTesting();
  // Planted between the offer and the fetch, under the very name the file will get. The create
  // call refuses a link; if it followed it, truncation would empty the victim.
  ASSERT_EQ(symlink(victim.c_str(), (dir + "/a").c_str()), 0);
  rig.duringPaste = [&] { machine.Step(); };
  EXPECT_EQ(rig.board.ExternalPaste(0), std::nullopt);
  // Still 4 bytes, so it was neither emptied nor overwritten with the 3 bytes of the offered file.
  EXPECT_EQ(ReadAll(victim).size(), 4u);
  EXPECT_TRUE(rig.Logged("abandoned: file 0 could not be created"));
}

} // namespace
} // namespace Quorvane::Channels
