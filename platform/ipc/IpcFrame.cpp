/*
 * Turns JSON objects into length-prefixed frames and back, and moves them over stream sockets
 * under a deadline. Received bytes go into a FrameDecoder, which hands out one frame at a time and
 * keeps the rest, so one decoder has to serve a connection for as long as it is read. Both readers
 * share one loop and differ only in how they receive; Call joins connect, write and read into a
 * single exchange.
 */
#include "platform/ipc/IpcFrame.h"
#include "platform/core/JsonText.h"
#include "platform/ipc/AdmittedWriter.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace Quorvane::Platform::Ipc {
namespace {

using Clock = std::chrono::steady_clock;

// Goes through unsigned char, since a plain char of 0x80 or more could sign-extend and spoil the
// higher bytes. The bytes 02 01 00 00 give 258.
uint32_t ReadLength(const char* p) {
  auto b = reinterpret_cast<const unsigned char*>(p);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

// A deadline already passed gives 0, so poll still reports what is ready now but does not wait; a
// negative value would make it wait forever. The upper bound keeps the count within an int.
int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : int(std::min<int64_t>(left.count(), 1 << 30));
}

// Waits until fd is ready for `events` or the deadline passes.
IoResult WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, RemainingMs(deadline));
    // A hang-up or socket error also counts as ready here; the send or receive that follows finds
    // out which it was.
    if (n > 0)
      return IoResult::kOk;
    if (n == 0)
      return IoResult::kTimeout;
    // After a signal the time left is worked out anew, so repeated signals do not stretch the
    // wait.
    if (errno != EINTR)
      return IoResult::kError;
  }
}

} // namespace

std::optional<std::string> EncodeFrame(const nlohmann::json& object) {
  if (!object.is_object())
    return std::nullopt;
  const std::string text = JsonText(object);
  if (text.size() > kMaxFramePayload)
    return std::nullopt;
  std::string frame(4, '\0');
  for (int i = 0; i < 4; ++i)
    frame[i] = char((text.size() >> (8 * i)) & 0xff);
  return frame + text;
}

std::optional<nlohmann::json> ParseObject(std::string_view payload) {
  auto value = ParseJson(payload);
  if (value.is_discarded() || !value.is_object())
    return std::nullopt;
  return value;
}

void FrameDecoder::Feed(std::string_view bytes) {
  if (broken_)
    return;
  if (offset_ > 0 && offset_ == buffer_.size()) {
    buffer_.clear();
    offset_ = 0;
  }
  buffer_.append(bytes);
}

FrameDecoder::Result FrameDecoder::Next(nlohmann::json* object) {
  if (broken_)
    return Result::kTooLarge;
  if (Buffered() < 4)
    return Result::kNeedMore;
  uint32_t length = ReadLength(buffer_.data() + offset_);
  if (length > kMaxFramePayload) {
    // Without a believable length there is no way to find where the next frame starts, so the
    // decoder stays broken and drops what it held.
    broken_ = true;
    buffer_.clear();
    offset_ = 0;
    return Result::kTooLarge;
  }
  if (Buffered() < 4 + size_t(length))
    return Result::kNeedMore;
  std::string_view payload(buffer_.data() + offset_ + 4, length);
  // Moves past the frame before its payload is judged, so after kBad the next call starts at the
  // following frame.
  offset_ += 4 + length;
  auto parsed = ParseObject(payload);
  // The erase has to come after the parse, because payload is a view into buffer_. Waiting until
  // more than 262144 bytes are consumed avoids shifting the buffer for each small frame.
  if (offset_ > 4 * kMaxFramePayload) { // keep the buffer from growing without end
    buffer_.erase(0, offset_);
    offset_ = 0;
  }
  if (!parsed)
    return Result::kBad;
  if (object)
    *object = std::move(*parsed);
  return Result::kObject;
}

IoResult WriteFrame(int fd, const nlohmann::json& object, std::chrono::milliseconds limit) {
  auto frame = EncodeFrame(object);
  if (!frame)
    return IoResult::kTooLarge;
  auto deadline = Clock::now() + limit;
  size_t sent = 0;
  while (sent < frame->size()) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of a SIGPIPE that could end
    // the process. MSG_DONTWAIT leaves the waiting to WaitFor, which knows the deadline.
    ssize_t n = send(fd, frame->data() + sent, frame->size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto r = WaitFor(fd, POLLOUT, deadline); r != IoResult::kOk)
        return r;
      continue;
    }
    return (n < 0 && (errno == EPIPE || errno == ECONNRESET)) ? IoResult::kClosed
                                                              : IoResult::kError;
  }
  return IoResult::kOk;
}

namespace {

// One frame, each read by `receive` (bytes read, 0 at the end, -1 with errno; -2 refused).
template <typename Receive>
IoResult ReadFrameWith(int fd, FrameDecoder& decoder, nlohmann::json* object,
                       std::chrono::milliseconds limit, Receive receive) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    // The decoder is asked before the socket: an earlier read may have brought in several frames,
    // and waiting for more bytes first could time out with a whole frame in hand.
    switch (decoder.Next(object)) {
    case FrameDecoder::Result::kObject:
      return IoResult::kOk;
    case FrameDecoder::Result::kBad:
      return IoResult::kBad;
    case FrameDecoder::Result::kTooLarge:
      return IoResult::kTooLarge;
    case FrameDecoder::Result::kNeedMore:
      break;
    }
    if (auto r = WaitFor(fd, POLLIN, deadline); r != IoResult::kOk)
      return r;
    char chunk[16384];
    ssize_t n = receive(chunk, sizeof chunk);
    if (n > 0)
      decoder.Feed(std::string_view(chunk, size_t(n)));
    else if (n == 0)
      return IoResult::kClosed;
    else if (n == -2)
      return IoResult::kError;
    else if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)
      return errno == ECONNRESET ? IoResult::kClosed : IoResult::kError;
  }
}

} // namespace

IoResult ReadFrame(int fd, FrameDecoder& decoder, nlohmann::json* object,
                   std::chrono::milliseconds limit) {
  return ReadFrameWith(fd, decoder, object, limit, [fd](char* chunk, size_t size) {
    return recv(fd, chunk, size, MSG_DONTWAIT);
  });
}

IoResult ReadFrameFrom(int fd, FrameDecoder& decoder, nlohmann::json* object,
                       std::chrono::milliseconds limit, AdmittedWriter& writer, std::string* why) {
  return ReadFrameWith(fd, decoder, object, limit, [&](char* chunk, size_t size) -> ssize_t {
    alignas(cmsghdr) char control[AdmittedWriter::kControlSpace];
    iovec iov{chunk, size};
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    ssize_t n = recvmsg(fd, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    // Refused bytes are dropped here, before the shared loop would feed them to the decoder.
    if (n > 0 && !writer.Wrote(msg, size_t(n), why))
      return -2;
    return n;
  });
}

CallResult Call(const std::string& socketPath, const nlohmann::json& request,
                std::chrono::milliseconds limit) {
  CallResult result;
  sockaddr_un address{};
  // A path as long as sun_path is refused too, since the copy below includes the terminating null.
  if (socketPath.size() >= sizeof address.sun_path)
    return result;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return result;
  auto deadline = Clock::now() + limit;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    result.io = IoResult::kClosed;
    return result;
  }
  result.io = WriteFrame(fd, request, limit);
  if (result.io == IoResult::kOk) {
    FrameDecoder decoder;
    // The reply gets what remains of the limit counted from before the connect: of 5000 ms with
    // 1200 spent, 3800.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    result.io = ReadFrame(fd, decoder, &result.reply, std::max(left, std::chrono::milliseconds(0)));
  }
  close(fd);
  return result;
}

} // namespace Quorvane::Platform::Ipc
