#pragma once
// A folder through which a person or a test outside the lab's process plays the lab machine's
// side of the clipboard and sends it host commands, while `quorvane-lab up --control DIR` runs.
// Polled a few times a second:
//   DIR/copy-text         the machine copies this text
//   DIR/copy-png          the machine copies this PNG
//   DIR/copy-files/       the machine offers these files, once DIR/copy-files.ready exists
//   DIR/command           "COMMAND P1 P2 P3" (decimal): the machine sends that host command
//   DIR/tone-off, tone-on the machine's tone gives way to silence, or comes back; after tone-on,
//                         DIR/tone-sent holds when its first packet was sent (the monotonic
//                         clock's microseconds, CLOCK_MONOTONIC)
// With the stamped stream (`up --stream --stamped`), DIR/video-sent gets a line "INDEX MICROS" for
// each picture the machine sent: its index in the stream, which the picture shows as its stamp,
// and when it was sent (CLOCK_MONOTONIC), so a reader of the screen can time glass-to-glass.
// Each request file is removed once taken. What the client copied to the machine is written as
// DIR/got-text, DIR/got.png and DIR/got-files/<name> (then DIR/got-files.done), each renamed into
// place once whole, so a reader never sees half of one.
//
// Threads: Poll runs on the up command's thread; the clipboard and script take their own locks.

#include "lab/stream/StreamMachine.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace Quorvane::Lab {

class LabControlDir {
public:
  LabControlDir(std::filesystem::path dir, std::shared_ptr<StreamMachineShared> machine);
  // Takes the requests that have come and writes what the client copied since the last call.
  void Poll();

private:
  void TakeRequests();
  void WriteReceived();

  std::filesystem::path dir_;
  std::shared_ptr<StreamMachineShared> machine_;
  void WriteVideoSent();
  std::map<size_t, std::chrono::steady_clock::time_point> videoSentSeen_;
  std::optional<std::string> lastText_;
  std::optional<std::vector<uint8_t>> lastPng_;
  size_t filesWrittenForOffer_ = 0;
};

} // namespace Quorvane::Lab
