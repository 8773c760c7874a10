// A fuzz target of the replay program only, that fails on purpose on the inputs its check plants
// (fuzz/FuzzReplayTest.py): the replay of a real target must fail, naming the input, however
// that input ends the process. Any other input passes.
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (text == "planted trap")
    __builtin_trap();
  if (text == "planted abort")
    std::abort();
  if (text == "planted fault") {
    // A store to an unmapped page, which the sanitizers' own signal handler reports.
    char* volatile unmapped = reinterpret_cast<char*>(16);
    *unmapped = 1;
  }
  if (text == "planted overflow") {
    // One past the end of a heap block: only AddressSanitizer stops here.
    std::vector<uint8_t> copy(data, data + size);
    volatile uint8_t past = copy.data()[size];
    (void)past;
  }
  if (text == "planted signed overflow") {
    // Only UndefinedBehaviorSanitizer stops here.
    volatile int big = INT_MAX;
    volatile int sum = big + static_cast<int>(size);
    (void)sum;
  }
  return 0;
}
