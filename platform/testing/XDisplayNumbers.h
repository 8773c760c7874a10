#pragma once
// Display numbers for an X server a test starts (Xvfb, Xorg with the dummy driver), drawn at
// random from a wide range. Left to choose (-displayfd alone), a server takes the lowest free
// number: the one another test's server has just let go of, while that server may still be
// removing its socket and lock files, and so the new server's. A random number is almost never
// one just freed; when it is taken all the same (the server ends without reporting it), the
// caller tries the next one.
//
// Threads: any.

#include <algorithm>
#include <cstddef>
#include <random>
#include <vector>

namespace Quorvane::Platform::Testing {

class XDisplayNumbers {
public:
  static constexpr int kFirst = 100;
  static constexpr int kLast = 3999;
  static constexpr size_t kTries = 5;

  // `count` different numbers from kFirst..kLast, in the order to try them.
  static std::vector<int> Random(size_t count = kTries) {
    std::random_device seed;
    std::mt19937 draw(seed());
    std::uniform_int_distribution<int> pick(kFirst, kLast);
    std::vector<int> numbers;
    while (numbers.size() < count) {
      int number = pick(draw);
      if (std::find(numbers.begin(), numbers.end(), number) == numbers.end())
        numbers.push_back(number);
    }
    return numbers;
  }
};

} // namespace Quorvane::Platform::Testing
