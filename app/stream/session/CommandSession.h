#pragma once
// What a feature controller of the session needs to speak to the machine: a stream command on
// the attached link (nothing is sent without one), the session's log, and the session's main
// executor, against which the controllers' entry points check the calling thread.
//
// Threads: main thread only.

#include "platform/core/MainExecutor.h"

#include <cstdint>
#include <string>

namespace Quorvane::Stream {

class CommandSession {
public:
  virtual ~CommandSession() = default;
  virtual void SessionCommand(uint16_t command, uint16_t p1, uint16_t p2, uint16_t p3) = 0;
  virtual void SessionLog(const std::string& line) = 0;
  virtual const Platform::MainExecutor& SessionMain() const = 0;
};

} // namespace Quorvane::Stream
