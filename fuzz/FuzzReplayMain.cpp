// Replays one fuzz target over seed files and a fixed set of pseudo-random inputs, so the
// ordinary (sanitized) test build exercises every parser's fuzz target without needing clang.
// The targets are compiled into a few programs of this driver (qv_fuzz_replay_programs in
// cmake/QvTargets.cmake), each run as: PROGRAM TARGET [FILE|FOLDER]...
#include "fuzz/FuzzTarget.h"

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <dlfcn.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string_view>
#include <unistd.h>
#include <vector>

using Quorvane::Fuzz::FuzzTarget;

// Defined by AddressSanitizer's and UndefinedBehaviorSanitizer's runtimes where linked: the
// callback runs as a finding ends the process.
extern "C" void __sanitizer_set_death_callback(void (*callback)()) __attribute__((weak));

namespace {

// A failing input ends the process (a trap, an abort, a sanitizer's report) with no chance to
// say anything after it, so what is being replayed is written down before each input and the
// handlers below, which may only call async-signal-safe functions, copy it out.
char replaying[1024];
volatile sig_atomic_t said = 0;
constexpr int kFatalSignals[] = {SIGABRT, SIGILL, SIGSEGV, SIGBUS, SIGFPE};
struct sigaction previous[std::size(kFatalSignals)];

void SayWhichInput() {
  if (said || replaying[0] == '\0')
    return;
  said = 1;
  ssize_t ignored = write(STDERR_FILENO, replaying, std::strlen(replaying));
  (void)ignored;
}

// The handler that was there before (a sanitizer's, or the default) takes the signal again as
// it comes back: a fault repeats on return, and abort() raises once more after a handler.
void OnFatalSignal(int signal) {
  SayWhichInput();
  for (size_t i = 0; i < std::size(kFatalSignals); ++i) {
    if (kFatalSignals[i] == signal)
      sigaction(signal, &previous[i], nullptr);
  }
}

void SayWhichInputOnDeath() {
  if (__sanitizer_set_death_callback)
    __sanitizer_set_death_callback(SayWhichInput);
  // GCC links UndefinedBehaviorSanitizer's runtime as a library of its own beside
  // AddressSanitizer's, each with its own callback, and the name above reaches the first only.
  if (void* ubsan = dlopen("libubsan.so.1", RTLD_LAZY | RTLD_NOLOAD)) {
    using SetDeathCallback = void (*)(void (*)());
    if (auto set =
            reinterpret_cast<SetDeathCallback>(dlsym(ubsan, "__sanitizer_set_death_callback")))
      set(SayWhichInput);
    dlclose(ubsan);
  }
  struct sigaction action = {};
  action.sa_handler = OnFatalSignal;
  sigemptyset(&action.sa_mask);
  for (size_t i = 0; i < std::size(kFatalSignals); ++i)
    sigaction(kFatalSignals[i], &action, &previous[i]);
}

const FuzzTarget* FindTarget(std::string_view name) {
  for (const FuzzTarget& target : Quorvane::Fuzz::FuzzTargets()) {
    if (name == target.name)
      return &target;
  }
  return nullptr;
}

void RunFile(const FuzzTarget& target, const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  std::snprintf(replaying, sizeof replaying, "fuzz replay: %s failed on %s\n", target.name,
                path.c_str());
  target.testOneInput(bytes.data(), bytes.size());
}

size_t RunFiles(const FuzzTarget& target, int count, char** paths) {
  size_t files = 0;
  for (int i = 0; i < count; ++i) {
    std::filesystem::path p(paths[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(p, ec)) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(p)) {
        if (entry.is_regular_file()) {
          RunFile(target, entry.path());
          ++files;
        }
      }
    } else if (std::filesystem::is_regular_file(p, ec)) {
      RunFile(target, p);
      ++files;
    }
  }
  return files;
}

// Seeded so that a failure reproduces; lengths cover empty, tiny and a few kilobytes: every
// length below kShortLengths once, then as many of random length up to 4 KiB. Random bytes reach
// little past a parser's first checks, and a target that plays its input as a script of events
// costs milliseconds a kilobyte under the sanitizers: the 2,000 inputs this once replayed took
// minutes of a two-core run for what a few dozen already cover. The seeds and the fuzz step's
// libFuzzer runs are what reach further.
constexpr int kShortLengths = 64;
constexpr int kGeneratedInputs = 2 * kShortLengths;

void RunGenerated(const FuzzTarget& target, int rounds) {
  std::mt19937 rng(12345);
  std::vector<uint8_t> buf;
  for (int round = 0; round < rounds; ++round) {
    size_t len = round < kShortLengths ? static_cast<size_t>(round) : rng() % 4096;
    buf.resize(len);
    for (auto& b : buf)
      b = static_cast<uint8_t>(rng());
    std::snprintf(replaying, sizeof replaying,
                  "fuzz replay: %s failed on generated input %d of %d (%zu bytes)\n", target.name,
                  round + 1, rounds, len);
    target.testOneInput(buf.data(), buf.size());
  }
}

} // namespace

int main(int argc, char** argv) {
  const FuzzTarget* target = argc > 1 ? FindTarget(argv[1]) : nullptr;
  if (!target) {
    std::fprintf(stderr, "usage: %s TARGET [FILE|FOLDER]...; TARGET is one of:\n", argv[0]);
    for (const FuzzTarget& t : Quorvane::Fuzz::FuzzTargets())
      std::fprintf(stderr, "  %s\n", t.name);
    return 2;
  }
  SayWhichInputOnDeath();
  // As libFuzzer does, the set-up sees the command line; a copy, in case it changes it.
  int setupArgc = argc;
  char** setupArgv = argv;
  if (target->initialize)
    target->initialize(&setupArgc, &setupArgv);
  const size_t files = RunFiles(*target, argc - 2, argv + 2);
  RunGenerated(*target, kGeneratedInputs);
  // The leak check at exit is no one input's.
  replaying[0] = '\0';
  std::printf("replayed %zu seed files and %d generated inputs\n", files, kGeneratedInputs);
  return 0;
}
