#pragma once
// A non-null address for a collaborator a test only hands over, never reaches: a part whose
// creation is refused before it uses anything, or one whose wiring alone is under test.
//
// Threads: any.

namespace Quorvane::Platform::Testing {

template <class T> T* StandIn() {
  alignas(16) static unsigned char place[16];
  return reinterpret_cast<T*>(place);
}

} // namespace Quorvane::Platform::Testing
