// Replays a libFuzzer entry point over seed files and a fixed set of pseudo-random inputs, so the
// ordinary (sanitized) test build exercises every parser's fuzz target without needing clang.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

static void RunFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
}

int main(int argc, char** argv) {
  size_t files = 0;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path p(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(p)) {
        if (entry.is_regular_file()) {
          RunFile(entry.path());
          ++files;
        }
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      RunFile(p);
      ++files;
    }
  }
  // Seeded so that a failure reproduces; lengths cover empty, tiny and a few kilobytes.
  std::mt19937 rng(12345);
  std::vector<uint8_t> buf;
  for (int round = 0; round < 2000; ++round) {
    size_t len = round < 64 ? static_cast<size_t>(round) : rng() % 4096;
    buf.resize(len);
    for (auto& b : buf)
      b = static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(buf.data(), buf.size());
  }
  std::printf("replayed %zu seed files and 2000 generated inputs\n", files);
  return 0;
}
