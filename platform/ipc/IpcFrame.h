#pragma once
// The one frame format of our local daemons: a 4-byte length, least significant byte first, then
// that many bytes of UTF-8 JSON holding one object. A request frame is the request object itself
// and a reply frame the reply object.
//
// Threads: a FrameDecoder belongs to one reader; the free functions are thread-safe.

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace Quorvane::Platform::Ipc {

class AdmittedWriter;

// A frame whose payload is longer than this is refused and ends the connection.
constexpr size_t kMaxFramePayload = 64 * 1024;

// Length prefix and compact JSON. An object whose text would exceed the limit (or that cannot be
// serialised) gives nothing.
std::optional<std::string> EncodeFrame(const nlohmann::json& object);

class FrameDecoder {
public:
  enum class Result {
    kNeedMore, // no whole frame buffered yet
    kObject,   // a frame holding one JSON object was taken
    kBad,      // a whole frame was taken but it is not one JSON object; the stream goes on
    kTooLarge, // the announced length exceeds the limit; the stream cannot go on
  };

  void Feed(std::string_view bytes);
  // Takes the next frame from what was fed. After kTooLarge every call gives kTooLarge.
  Result Next(nlohmann::json* object);
  size_t Buffered() const { return buffer_.size() - offset_; }

private:
  std::string buffer_;
  size_t offset_ = 0;
  bool broken_ = false;
};

// Parses one frame payload strictly: a JSON object, nothing before or after it.
std::optional<nlohmann::json> ParseObject(std::string_view payload);

// Blocking helpers on a connected stream socket. Each gives up after `limit` in all.
enum class IoResult { kOk, kClosed, kTimeout, kError, kBad, kTooLarge };
IoResult WriteFrame(int fd, const nlohmann::json& object, std::chrono::milliseconds limit);
// Reads exactly one frame. kBad: a whole frame that is not an object was consumed.
IoResult ReadFrame(int fd, FrameDecoder& decoder, nlohmann::json* object,
                   std::chrono::milliseconds limit);
// As ReadFrame, taking only what the process admitted wrote: kError, with `why`, when another
// process wrote on the connection.
IoResult ReadFrameFrom(int fd, FrameDecoder& decoder, nlohmann::json* object,
                       std::chrono::milliseconds limit, AdmittedWriter& writer, std::string* why);

// Connects to a unix stream socket, sends one request and reads one reply.
struct CallResult {
  IoResult io = IoResult::kError;
  nlohmann::json reply;
};
CallResult Call(const std::string& socketPath, const nlohmann::json& request,
                std::chrono::milliseconds limit);

} // namespace Quorvane::Platform::Ipc
