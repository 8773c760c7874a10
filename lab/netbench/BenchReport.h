#pragma once
// Collects a benchmark program's figures and prints them either as readable lines or, with
// --benchmark_format=json, in Google Benchmark's JSON layout so that scripts/bench reads every
// program the same way.

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Bench {

struct Row {
  std::string name;
  double realTime = 0; // per iteration, in timeUnit
  std::string timeUnit = "us";
  unsigned long long iterations = 1;
  double bytesPerSecond = 0; // 0: not a data-moving row
  double itemsPerSecond = 0; // 0: none
  std::vector<std::pair<std::string, double>> counters;
  std::string error; // set when the case could not run
};

class Report {
public:
  Report(const char* program, int argc, char** argv) : program_(program) {
    for (int i = 1; i < argc; ++i) {
      if (std::strcmp(argv[i], "--benchmark_format=json") == 0)
        json_ = true;
    }
  }
  void Add(Row row) {
    if (!json_)
      PrintLine(row);
    rows_.push_back(std::move(row));
  }
  // Prints the JSON document (the readable lines went out as rows came in).
  void Finish() const {
    if (!json_)
      return;
    std::printf("{\n  \"context\": {\"executable\": \"%s\"},\n  \"benchmarks\": [\n",
                program_.c_str());
    for (size_t i = 0; i < rows_.size(); ++i) {
      const Row& r = rows_[i];
      std::printf("    {\"name\": \"%s\", \"run_type\": \"iteration\", \"iterations\": %llu, "
                  "\"real_time\": %.3f, \"cpu_time\": %.3f, \"time_unit\": \"%s\"",
                  r.name.c_str(), r.iterations, r.realTime, r.realTime, r.timeUnit.c_str());
      if (r.bytesPerSecond > 0)
        std::printf(", \"bytes_per_second\": %.1f", r.bytesPerSecond);
      if (r.itemsPerSecond > 0)
        std::printf(", \"items_per_second\": %.1f", r.itemsPerSecond);
      for (const auto& [key, value] : r.counters)
        std::printf(", \"%s\": %.4g", key.c_str(), value);
      if (!r.error.empty())
        std::printf(", \"error_occurred\": true, \"error_message\": \"%s\"", r.error.c_str());
      std::printf("}%s\n", i + 1 < rows_.size() ? "," : "");
    }
    std::printf("  ]\n}\n");
  }

private:
  static void PrintLine(const Row& r) {
    if (!r.error.empty()) {
      std::printf("%-34s error: %s\n", r.name.c_str(), r.error.c_str());
      return;
    }
    std::printf("%-34s %10.1f %s", r.name.c_str(), r.realTime, r.timeUnit.c_str());
    if (r.bytesPerSecond > 0)
      std::printf("  %.1f MB/s", r.bytesPerSecond / 1e6);
    if (r.itemsPerSecond > 0)
      std::printf("  %.0f items/s", r.itemsPerSecond);
    for (const auto& [key, value] : r.counters)
      std::printf("  %s=%.4g", key.c_str(), value);
    std::printf("\n");
  }

  std::string program_;
  bool json_ = false;
  std::vector<Row> rows_;
};

} // namespace Quorvane::Bench
