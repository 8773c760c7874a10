// The disk spool: writing the ring, limits, draining in chunks, order, and crash recovery.
#include "app/logging/RemoteLog.h"
#include "app/logging/testing/RemoteLogTestSupport.h"
#include "platform/http/testing/FakeHttpClient.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>
#include <thread>

using namespace Quorvane;
using namespace Quorvane::Logging;
using namespace Quorvane::Logging::Testing;
using Platform::FakeHttpClient;
using Platform::HttpRequest;

namespace SpoolTestLocal {
namespace {
std::string Slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void SetMtime(const std::filesystem::path& p, time_t seconds) {
  struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

time_t Mtime(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}

std::string ShortLines(int from, int count) {
  std::string s;
  for (int i = from; i < from + count; ++i)
    s += "{\"n\":" + std::to_string(i) + "}\n";
  return s;
}

void WriteSpool(RemoteLogRig& rig, const std::string& name, const std::string& body, time_t mtime) {
  std::filesystem::create_directories(rig.log->SpoolDirectory());
  std::ofstream(rig.log->SpoolDirectory() / name, std::ios::binary) << body;
  SetMtime(rig.log->SpoolDirectory() / name, mtime);
}

// Every posted body, decompressed, as text.
std::vector<std::string> Bodies(const RemoteLogRig& rig) {
  std::vector<std::string> out;
  for (const auto& r : rig.http.Requests())
    out.push_back(r.Header("Content-Encoding") == "gzip" ? Gunzip(r.body).value_or(kNotGzip)
                                                         : r.body);
  return out;
}
} // namespace

TEST(RemoteLogSpool, SpoolsTheRingWithItsLossReport) {
  // Two lines refused outright, then a failed run, leave a loss count of 2.
  RemoteLogRig clean;
  clean.Start();
  int calls = 0;
  clean.http.Route("POST", RemoteLogRig::kEndpoint, [&](const HttpRequest&) {
    return FakeHttpClient::Reply(++calls == 1 ? 413 : 500);
  });
  clean.Add("[Shell] a");
  clean.Add("[Shell] b");
  EXPECT_FALSE(
      clean.log->SendRing(RemoteLogRig::kEndpoint, WipedString("user-token"))); // dropped is now 2
  for (int i = 0; i < 10; ++i)
    clean.Add("[Shell] line " + std::to_string(i));
  clean.log->SpoolRing();
  auto files = clean.log->SpoolFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].filename().string().substr(0, 5), "4711_");
  EXPECT_EQ(files[0].extension(), ".gelf");
  auto lines = RemoteLogRig::ParseLines(Slurp(files[0]));
  ASSERT_EQ(lines.size(), 11u);
  EXPECT_EQ(lines[0]["_dropped"], 2);
  EXPECT_EQ(lines[0]["short_message"], "dropped 2 log line(s) before they could be spooled");
  EXPECT_EQ(lines[10]["short_message"], "line 9");
  auto s = clean.log->Snapshot();
  EXPECT_EQ(s.ringSize, 0u);
  EXPECT_EQ(s.dropped, 0);
  clean.log->SpoolRing(); // nothing left: no file
  EXPECT_EQ(clean.log->SpoolFiles().size(), 1u);
}

TEST(RemoteLogSpool, LimitsOfFilesAndBytes) {
  RemoteLogRig rig;
  rig.Start();
  for (int i = 0; i < 499; ++i)
    WriteSpool(rig, "1_" + std::to_string(i) + ".gelf", "x\n", 1000);
  rig.Add("[Shell] fits");
  rig.log->SpoolRing();
  EXPECT_EQ(rig.log->SpoolFiles().size(), 500u);
  rig.Add("[Shell] does not fit");
  rig.Add("[Shell] nor this");
  rig.log->SpoolRing();
  EXPECT_EQ(rig.log->SpoolFiles().size(), 500u);
  EXPECT_EQ(rig.log->Snapshot().dropped, 2);
  EXPECT_EQ(rig.Debug().back(), "[RemoteLog] spool is full — 2 line(s) dropped");
  // In-flight files do not count against the limit.
  std::filesystem::rename(rig.log->SpoolDirectory() / "1_0.gelf",
                          rig.log->SpoolDirectory() / "1_0.gelf.sending");
  EXPECT_TRUE(rig.log->SpoolHasRoom(1));

  // Bytes: when only the body without debug lines fits, that one is written and the left-out
  // debug lines are counted.
  RemoteLogRig bytes;
  bytes.Start();
  WriteSpool(bytes, "1_1.gelf", std::string(RemoteLog::kSpoolMaxBytes - 3000, 'x'), 1000);
  bytes.Add("[Shell] kept");
  for (int i = 0; i < 10; ++i)
    bytes.Add("[Shell] chatter", CSLevel::debug);
  bytes.log->SpoolRing();
  auto files = bytes.log->SpoolFiles();
  ASSERT_EQ(files.size(), 2u);
  auto lines = RemoteLogRig::ParseLines(Slurp(files[1]));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["short_message"], "kept");
  EXPECT_EQ(bytes.log->Snapshot().dropped, 10);
}

TEST(RemoteLogSpool, WriteFailuresAreCountedAsLost) {
  RemoteLogRig rig;
  rig.Start();
  std::ofstream(rig.dir / "Spool") << "a file where the folder should be";
  for (int i = 0; i < 5; ++i)
    rig.Add("[Shell] x");
  rig.log->SpoolRing();
  EXPECT_EQ(rig.log->Snapshot().dropped, 5);
  EXPECT_EQ(rig.Debug().back(), "[RemoteLog] could not write a spool file — 5 line(s) dropped");
}

TEST(RemoteLogSpool, DrainsInChunksAndKeepsAPartlySentFileInPlace) {
  RemoteLogRig rig;
  rig.Start();
  WriteSpool(rig, "9_300.gelf", ShortLines(0, 1200), 2000);
  WriteSpool(rig, "1_999.gelf", ShortLines(5000, 3), 3000); // newer, though its name sorts first
  int calls = 0;
  rig.http.Route("POST", RemoteLogRig::kEndpoint, [&](const HttpRequest&) {
    return FakeHttpClient::Reply(++calls == 3 ? 503 : 202);
  });
  EXPECT_EQ(rig.log->DrainSpool(RemoteLogRig::kEndpoint, WipedString("user-token")), 1);
  auto bodies = Bodies(rig);
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[0], ShortLines(0, 500));
  EXPECT_EQ(bodies[1], ShortLines(500, 500));
  EXPECT_EQ(bodies[2], ShortLines(1000, 200));
  // The failed tail stays under its own name and keeps its place before the newer file.
  auto dir = rig.log->SpoolDirectory();
  EXPECT_EQ(Slurp(dir / "9_300.gelf"), ShortLines(1000, 200));
  EXPECT_EQ(Mtime(dir / "9_300.gelf"), 2000);
  EXPECT_EQ(rig.log->SpoolFiles(),
            (std::vector<std::filesystem::path>{dir / "9_300.gelf", dir / "1_999.gelf"}));

  rig.http.Route("POST", RemoteLogRig::kEndpoint,
                 [](const HttpRequest&) { return FakeHttpClient::Reply(202); });
  EXPECT_EQ(rig.log->DrainSpool(RemoteLogRig::kEndpoint, WipedString("user-token")), 0);
  bodies = Bodies(rig);
  ASSERT_EQ(bodies.size(), 5u);
  EXPECT_EQ(bodies[3], ShortLines(1000, 200));
  EXPECT_EQ(bodies[4], ShortLines(5000, 3));
  EXPECT_TRUE(std::filesystem::is_empty(dir));
}

TEST(RemoteLogSpool, SkipsOversizedLinesAndPartialLastLines) {
  std::string big(70000, 'L');
  std::string bytes = "a\n" + big + "\nb\npartial";
  std::vector<std::string> sent;
  auto result = RemoteLogFormat::SendSpoolBytes(bytes, [&](const std::string& chunk, size_t) {
    sent.push_back(chunk);
    return PostResult{PostResult::sent, std::nullopt};
  });
  EXPECT_EQ(result.code, 0);
  EXPECT_EQ(sent, (std::vector<std::string>{"a\nb\n"}));
  // Over budget on the second chunk: resume at its first line.
  std::string two = std::string(59999, 'x') + "\n" + "y\n";
  int n = 0;
  auto stopped = RemoteLogFormat::SendSpoolBytes(two, [&](const std::string&, size_t) {
    return PostResult{++n == 1 ? PostResult::sent : PostResult::overBudget, std::nullopt};
  });
  EXPECT_EQ(stopped.code, 2);
  EXPECT_EQ(stopped.offset, 60000u);
}

TEST(RemoteLogSpool, RejectedSpoolChunksAreDiscardedNotCounted) {
  RemoteLogRig rig;
  rig.Start();
  WriteSpool(rig, "1_1.gelf", ShortLines(0, 3), 1000);
  rig.http.Route("POST", RemoteLogRig::kEndpoint,
                 [](const HttpRequest&) { return FakeHttpClient::Reply(400); });
  EXPECT_EQ(rig.log->DrainSpool(RemoteLogRig::kEndpoint, WipedString("user-token")), 0);
  EXPECT_TRUE(rig.log->SpoolFiles().empty());
  EXPECT_EQ(rig.log->Snapshot().dropped, 0);
  EXPECT_EQ(rig.Debug().back(),
            "[RemoteLog] the ingest refused 3 spooled line(s) outright — discarded");
}

TEST(RemoteLogSpool, InFlightFilesLeftByACrashAreSentNextRun) {
  RemoteLogRig rig;
  rig.Start();
  auto dir = rig.log->SpoolDirectory();
  WriteSpool(rig, "7_1.gelf.sending", ShortLines(0, 2), 1000);  // its sender died
  WriteSpool(rig, "8_1.gelf.sending", ShortLines(10, 2), 1000); // its sender is alive
  int held = open((dir / "8_1.gelf.sending").c_str(), O_RDONLY);
  ASSERT_GE(held, 0);
  ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
  WriteSpool(rig, "7_2.gelf", ShortLines(2, 1), 2000);
  rig.http.Route("POST", RemoteLogRig::kEndpoint,
                 [](const HttpRequest&) { return FakeHttpClient::Reply(202); });
  EXPECT_EQ(rig.log->DrainSpool(RemoteLogRig::kEndpoint, WipedString("user-token")), 0);
  EXPECT_EQ(Bodies(rig), (std::vector<std::string>{ShortLines(0, 2), ShortLines(2, 1)}));
  EXPECT_TRUE(std::filesystem::exists(dir / "8_1.gelf.sending")); // not taken from its sender
  close(held);
}

// A crash mid-write leaves a temporary file: start-up removes it, but never one a live writer
// holds or one made a moment ago, and never a spool file.
TEST(RemoteLogSpool, TemporaryFilesLeftByACrashAreRemovedAtStartUp) {
  for (const bool withEndpoint : {true, false}) {
    SCOPED_TRACE(withEndpoint ? "shipping" : "local only");
    RemoteLogRig rig;
    auto dir = rig.log->SpoolDirectory();
    const time_t now = time(nullptr);
    WriteSpool(rig, ".spool-a1B2c3", "{\"half\":", now - 3600); // its writer crashed
    WriteSpool(rig, ".spool-live00", "{\"n\":", now - 3600);    // its writer still works
    WriteSpool(rig, ".spool-new000", "{\"n\":", now);           // made this instant
    WriteSpool(rig, "5_1.gelf", ShortLines(0, 1), now - 3600);
    int held = open((dir / ".spool-live00").c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    if (withEndpoint)
      rig.Start();
    else
      rig.Start(std::nullopt);
    rig.queue.RunPending();
    EXPECT_FALSE(std::filesystem::exists(dir / ".spool-a1B2c3"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".spool-live00"));
    EXPECT_TRUE(std::filesystem::exists(dir / ".spool-new000"));
    EXPECT_TRUE(std::filesystem::exists(dir / "5_1.gelf"));
    close(held);
  }
}

// Runs work on a thread of its own; should it still run after a generous while (held in the
// kernel by a FIFO's open), the FIFOs are given a writer so that it ends and the test can fail
// rather than hang.
void RunFreeingFifos(const std::function<void()>& work,
                     const std::vector<std::filesystem::path>& fifos) {
  std::promise<void> finished;
  auto done = finished.get_future();
  std::thread worker([&] {
    work();
    finished.set_value();
  });
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the spool's work waits on a FIFO";
    while (done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      for (const auto& fifo : fifos) {
        for (const std::string& name : {fifo.string(), fifo.string() + ".sending"}) {
          int fd = open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd >= 0)
            close(fd);
        }
      }
    }
  }
  worker.join();
}

// Whatever sits under a spool name without being a regular file (a FIFO anyone can make there, a
// link to a device or to another file) is neither waited on nor read nor followed: it is set aside
// with one line each, and the real files around it are still sent.
TEST(RemoteLogSpool, WhatIsNotARegularFileIsSetAsideNotWaitedOn) {
  RemoteLogRig rig;
  auto dir = rig.log->SpoolDirectory();
  std::filesystem::create_directories(dir);
  const time_t old = time(nullptr) - 3600;
  const std::vector<std::filesystem::path> fifos = {dir / "1_1.gelf", dir / "2_1.gelf.sending",
                                                    dir / ".spool-fifo00"};
  for (const auto& fifo : fifos)
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0) << fifo;
  const auto elsewhere = rig.dir / "not-a-spool-file";
  std::ofstream(elsewhere) << ShortLines(900, 1);
  std::filesystem::create_symlink(elsewhere, dir / "3_1.gelf");
  std::filesystem::create_symlink("/dev/zero", dir / "3_2.gelf.sending");
  WriteSpool(rig, "4_1.gelf", ShortLines(0, 2), old);
  rig.http.Route("POST", RemoteLogRig::kEndpoint,
                 [](const HttpRequest&) { return FakeHttpClient::Reply(202); });

  int drained = -1;
  RunFreeingFifos(
      [&] {
        rig.Start();
        rig.queue.RunPending(); // start-up: temporary files, then in-flight files
        drained = rig.log->DrainSpool(RemoteLogRig::kEndpoint, WipedString("user-token"));
      },
      fifos);
  EXPECT_EQ(drained, 0);
  EXPECT_EQ(Bodies(rig), (std::vector<std::string>{ShortLines(0, 2)}));
  EXPECT_TRUE(rig.log->SpoolFiles().empty());
  EXPECT_EQ(Slurp(elsewhere), ShortLines(900, 1)); // a link's target is left as it was

  std::vector<std::string> told;
  for (const auto& line : rig.Debug())
    if (line.find("is not a regular file") != std::string::npos)
      told.push_back(line);
  EXPECT_EQ(told.size(), 5u) << ::testing::PrintToString(told);
  for (const char* name :
       {"1_1.gelf", "2_1.gelf.sending", ".spool-fifo00", "3_1.gelf", "3_2.gelf"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(std::count_if(told.begin(), told.end(),
                            [&](const std::string& l) {
                              return l.starts_with(std::string("[RemoteLog] ") + name);
                            }),
              1);
  }
  // Nothing of theirs is left under a name the spool scans: a second run tells nothing more.
  rig.log->DrainSpool(RemoteLogRig::kEndpoint, WipedString("user-token"));
  rig.log->RemoveStaleTempFiles();
  size_t again = 0;
  for (const auto& line : rig.Debug())
    again += line.find("is not a regular file") != std::string::npos;
  EXPECT_EQ(again, told.size());
}

TEST(RemoteLogSpool, QuitFlushReachesTheSpoolWhileAnUploadIsInFlight) {
  // A real queue, so that an upload can be in flight on it.
  Platform::ThreadSerialQueue queue("com.quorvane.test.remotelog");
  RemoteLogRig rig;
  // Swap in the real queue by building a second log over the same fakes.
  RemoteLog::Environment env{.clock = &rig.clock,
                             .settings = &rig.settings,
                             .http = &rig.http,
                             .queue = &queue,
                             .update = &rig.update,
                             .spoolDirectory = rig.dir / "Spool",
                             .uniform = [](double a, double) { return a; },
                             .debugLocal = [](std::string_view) {},
                             .deviceName = [] { return std::string("lab-host"); },
                             .processId = 4711};
  RemoteLog log(std::move(env));
  log.Start(std::string(RemoteLogRig::kEndpoint), [] { return WipedString("t"); });

  std::mutex mutex;
  std::condition_variable cv;
  bool inFlight = false, release = false;
  rig.http.Route("POST", RemoteLogRig::kEndpoint, [&](const HttpRequest&) {
    std::unique_lock<std::mutex> lock(mutex);
    inFlight = true;
    cv.notify_all();
    cv.wait(lock, [&] { return release; });
    return FakeHttpClient::Reply(202);
  });
  for (int i = 0; i < 100; ++i)
    log.Enqueue("[Shell] line " + std::to_string(i), CSLevel::info, false, 1.0);
  queue.Post([&] { log.Ship(); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return inFlight; }));
  }
  log.Enqueue("[Shell] after the batch left", CSLevel::info, false, 2.0);
  log.FlushOnQuit(); // returns without waiting for the request
  auto files = log.SpoolFiles();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(RemoteLogRig::ParseLines(Slurp(files[0])).size(), 101u);

  log.Enqueue("[Shell] later still", CSLevel::info, false, 3.0);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(queue.RunAndWait([] {}, std::chrono::seconds(10)));
  // The batch's success removes nothing that arrived after it.
  auto s = log.Snapshot();
  ASSERT_EQ(s.ringSize, 0u); // the run went on to send the later line
  auto bodies = Bodies(rig);
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[1].find("later still"), std::string::npos);
}
} // namespace SpoolTestLocal
