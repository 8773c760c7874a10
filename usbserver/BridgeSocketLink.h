#pragma once
// The server's packet link to the app: a connected unix stream socket carrying bridge frames.
//
// Threads: SendPacket from any thread (sendMutex_ keeps a frame contiguous); RecvPacket from one
// thread only (it owns the receive buffer); Shutdown from any thread at any time, even while
// Close runs; Close after the receiving thread has left RecvPacket for good.

#include "platform/core/Mutex.h"
#include "wireformat/UsbPackets.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <sys/uio.h>
#include <vector>

namespace Quorvane::Usb {

class IUsbLink {
public:
  virtual ~IUsbLink() = default;
  virtual bool SendPacket(uint16_t type, const uint8_t* data, uint32_t length) = 0;
  // 0 one packet taken; 1 idle for a receive time-out; 2 the link is down.
  virtual int RecvPacket(QUORVANE_USB_PACKET_HEADER& header, std::vector<uint8_t>& payload) = 0;
  virtual void Shutdown() = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() = 0;
};

class BridgeSocketLink final : public IUsbLink {
public:
  static constexpr size_t kMaxPathLength = 103;
  static constexpr size_t kBufferSize = kMaxFrameLength + kFrameHeadSize;
  // Asked of the socket: twice the read-ahead's 1 MiB, for the answers and heads around it.
  static constexpr size_t kSendBufferBytes = 2u << 20;

  BridgeSocketLink() = default;
  ~BridgeSocketLink() override;
  BridgeSocketLink(const BridgeSocketLink&) = delete;
  BridgeSocketLink& operator=(const BridgeSocketLink&) = delete;

  // Retries every 250 ms until timeoutMs; pause defaults to a plain sleep (serve mode passes
  // Shutdown::Wait so that a signal cuts the pause short).
  bool Connect(const std::string& path, uint32_t timeoutMs, std::function<bool()> stop,
               std::function<void(unsigned)> pause = {});
  bool Adopt(int fd);

  bool SendPacket(uint16_t type, const uint8_t* data, uint32_t length) override;
  int RecvPacket(QUORVANE_USB_PACKET_HEADER& header, std::vector<uint8_t>& payload) override;
  void Shutdown() override;
  void Close() override;
  bool IsOpen() override;

private:
  bool Attach(int fd);
  bool VerifyPeer();
  // Sends every part in order; parts is advanced and trimmed as they go out.
  bool WriteAll(iovec* parts, int count);
  bool TakeFrame(QUORVANE_USB_PACKET_HEADER& header, std::vector<uint8_t>& payload);
  int GoDown();

  std::atomic<int> socket_{-1};
  int wakeRead_ = -1;
  int wakeWrite_ QV_GUARDED_BY(fdMutex_) = -1;
  std::vector<uint8_t> receiveBuffer_; // receiving thread only
  size_t filled_ = 0;
  size_t consumed_ = 0;
  Platform::Mutex sendMutex_ QV_ACQUIRED_BEFORE(fdMutex_);
  Platform::Mutex fdMutex_; // leaf lock: the descriptors' numbers while Shutdown uses them
  std::atomic<bool> closed_{true};
};

} // namespace Quorvane::Usb
