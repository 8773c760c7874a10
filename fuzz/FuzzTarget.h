#pragma once
// A fuzz target as the replay program knows it. Each target's source is compiled into that one
// program with its libFuzzer entry points renamed after the target; the build generates the
// table of them (qv_fuzz_replay_program in cmake/QvTargets.cmake).

#include <cstddef>
#include <cstdint>
#include <span>

namespace Quorvane::Fuzz {

struct FuzzTarget {
  const char* name;
  int (*testOneInput)(const uint8_t* data, size_t size);
  // libFuzzer's optional set-up, called once before the first input; null where not defined.
  int (*initialize)(int* argc, char*** argv);
};

std::span<const FuzzTarget> FuzzTargets();

} // namespace Quorvane::Fuzz
