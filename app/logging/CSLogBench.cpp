// CSLog.write from 8 threads (time per line on the caller), and gzip of a 60 KB batch.
#include "app/logging/CSLog.h"
#include "app/logging/Gzip.h"
#include "app/logging/RemoteLog.h"
#include "platform/core/Clock.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {
// One log shared by the benchmark's threads and never destroyed. It has no remote hand-off and no
// copy to standard error, so neither adds to the measured time.
Quorvane::CSLog& BenchLog() {
  static Quorvane::CSLog* log = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qv-bench-XXXXXX").string();
    // mkdtemp replaces the X's in place, so it needs the string's own writable buffer.
    Quorvane::CSLog::Options options{.logFolder = mkdtemp(tmpl.data()),
                                     .clock = &Quorvane::Platform::SystemClock::Shared(),
                                     .toStandardError = false};
    return new Quorvane::CSLog(std::move(options));
  }();
  return *log;
}

void BM_CSLogWrite(benchmark::State& state) {
  auto& log = BenchLog();
  int64_t n = 0;
  for (auto _ : state)
    log.Write("[BrokerClient] frame 1234 acknowledged after 3 ms on path relay-2");
  n = state.iterations();
  state.SetItemsProcessed(n);
  // After the timed loop, so the wait for the writer is not measured; one thread's flush is enough
  // for the shared queue.
  if (state.thread_index() == 0)
    log.Flush();
}
BENCHMARK(BM_CSLogWrite)->Threads(8)->UseRealTime();

void BM_GzipBatch(benchmark::State& state) {
  Quorvane::Logging::RemoteLogEntry e;
  e.at = 1767225600.5;
  e.component = "BrokerClient";
  e.category = "ClientConnect";
  std::string body;
  // Built before timing starts, and the size is tested before each line, so the body passes 60,000
  // bytes by less than one line. The changing numbers keep the lines from being identical.
  for (int i = 0; body.size() < 60000; ++i) {
    e.message = "frame " + std::to_string(i) + " acknowledged after " + std::to_string(i % 17) +
                " ms tr=0123456789abcdef0123456789abcdef";
    body += Quorvane::Logging::RemoteLogFormat::GelfLine(e, "0b9c3c1e-6c2b-4f5e-9a0e-0d3f2c1b4a59",
                                                         "bench-host", 0);
  }
  for (auto _ : state)
    benchmark::DoNotOptimize(Quorvane::Logging::GzipFrame(body));
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(body.size()));
}
BENCHMARK(BM_GzipBatch);
} // namespace

BENCHMARK_MAIN();
