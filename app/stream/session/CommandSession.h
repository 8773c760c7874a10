#pragma once
// What a feature controller of the session needs to speak to the machine: a stream command on
// the attached link (nothing is sent without one) and the session's log.
//
// Threads: main thread only.

#include <cstdint>
#include <string>

namespace Quorvane::Stream {

class CommandSession {
public:
  virtual ~CommandSession() = default;
  virtual void SessionCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) = 0;
  virtual void SessionLog(const std::string& line) = 0;
};

} // namespace Quorvane::Stream
