// Test-only: preloaded into a program, asks one of our local daemons one request as that program
// (its executable, its libraries, this library) and ends the process before the program's own
// code runs. QV_ASK_SOCKET names the daemon's socket and QV_ASK_REQUEST the request object; the
// reply's JSON goes to standard output, nothing when the daemon closed without one. Exit status 0
// when the daemon answered or closed, 3 when it could not be reached.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

bool SendAll(int fd, const std::string& bytes) {
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0)
      return false;
    sent += size_t(n);
  }
  return true;
}

// The reply frame's payload; empty when the connection ends (or stays silent) before a whole one.
std::string ReadReply(int fd) {
  std::string data;
  char chunk[4096];
  for (;;) {
    if (data.size() >= 4) {
      const auto* b = reinterpret_cast<const unsigned char*>(data.data());
      const uint32_t length = b[0] | (b[1] << 8) | (b[2] << 16) | (uint32_t(b[3]) << 24);
      if (data.size() - 4 >= length)
        return data.substr(4, length);
    }
    ssize_t n = recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0)
      return {};
    data.append(chunk, size_t(n));
  }
}

__attribute__((constructor)) void AskAndEnd() {
  const char* path = std::getenv("QV_ASK_SOCKET");
  const char* request = std::getenv("QV_ASK_REQUEST");
  if (!path || !request)
    return;
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (fd < 0 || std::strlen(path) >= sizeof address.sun_path)
    _exit(3);
  std::strcpy(address.sun_path, path);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
    _exit(3);
  timeval limit{30, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  const uint32_t length = uint32_t(std::strlen(request));
  std::string frame = {char(length & 0xff), char((length >> 8) & 0xff), char((length >> 16) & 0xff),
                       char(length >> 24)};
  frame += request;
  // A daemon that refuses may close before the request is all sent; that is an answer too.
  SendAll(fd, frame);
  const std::string reply = ReadReply(fd);
  std::fwrite(reply.data(), 1, reply.size(), stdout);
  std::fflush(stdout);
  _exit(0);
}

} // namespace
