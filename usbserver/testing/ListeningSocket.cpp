/*
 * Polls the kernel's table of Unix sockets until a listening one has the wanted path. ListensIn
 * matches on text alone, so it also works on a fixed table.
 */
#include "usbserver/testing/ListeningSocket.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace Quorvane::Usb::Testing {

namespace {
// __SO_ACCEPTCON in the Flags column: the socket has called listen().
constexpr unsigned long kAcceptCon = 0x10000;
} // namespace

bool ListensIn(const std::string& procNetUnix, const std::string& path) {
  std::istringstream lines(procNetUnix);
  std::string line;
  std::getline(lines, line); // the header
  while (std::getline(lines, line)) {
    // Num RefCount Protocol Flags Type St Inode Path
    std::istringstream fields(line);
    std::string num, refCount, protocol, flags, type, state, inode;
    if (!(fields >> num >> refCount >> protocol >> flags >> type >> state >> inode))
      continue;
    std::string bound;
    // The rest of the line is the path, spaces included; a socket without one leaves bound empty.
    std::getline(fields >> std::ws, bound);
    // Flags are hexadecimal: 00010000 has the listening bit, 00000000 does not.
    if (bound == path && (std::stoul(flags, nullptr, 16) & kAcceptCon) != 0)
      return true;
  }
  return false;
}

bool WaitUntilListening(const std::string& path, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    std::ifstream in("/proc/net/unix");
    std::stringstream text;
    text << in.rdbuf();
    if (ListensIn(text.str(), path))
      return true;
    // Tested after the look, so even a time of zero reads the table once.
    if (std::chrono::steady_clock::now() >= end)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

} // namespace Quorvane::Usb::Testing
