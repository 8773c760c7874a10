#pragma once

// What the parts of LabRendezvous in separate files share: a connection's state with its reading
// and writing, the error payload and the URL-safe Base64 that more than one part writes. Private
// to the lab's rendezvous.

#include "lab/rendezvous/LabRendezvous.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace Quorvane::Lab {

namespace RendezvousDetail {

// An error message's payload: code, detail and whether the service closes after it.
std::vector<uint8_t> ErrorPayload(const std::string& code, const std::string& detail, bool close);
// URL-safe Base64 without padding.
std::string Base64Url(const std::string& text);

} // namespace RendezvousDetail

struct LabRendezvous::Connection : std::enable_shared_from_this<LabRendezvous::Connection> {
  int fd = -1;
  Base::Mutex io;
  SSL* ssl QV_GUARDED_BY(io) = nullptr;
  std::atomic<bool> upgraded{false};
  std::atomic<bool> ending{false};
  std::vector<std::pair<uint64_t, std::vector<uint8_t>>>
      delayed QV_GUARDED_BY(io); // (due ms, bytes)
  std::thread thread;

  // Non-blocking socket: waits for room on WANT_WRITE.
  // markUpgraded flips upgraded under the io mutex before the bytes go out, so a sender that
  // sees the flag writes only after the 101 response.
  bool Write(const std::vector<uint8_t>& bytes, const std::atomic<bool>& stopping,
             bool markUpgraded = false) {
    Base::MutexLock lock(io);
    if (markUpgraded)
      upgraded.store(true);
    size_t written = 0;
    while (written < bytes.size() && ssl != nullptr) {
      const int n =
          SSL_write(ssl, bytes.data() + written, static_cast<int>(bytes.size() - written));
      if (n > 0) {
        written += static_cast<size_t>(n);
        continue;
      }
      const int error = SSL_get_error(ssl, n);
      ERR_clear_error();
      if (error != SSL_ERROR_WANT_WRITE || stopping.load() || ending.load())
        return false;
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
    }
    return written == bytes.size();
  }
  // What TLS has for us without waiting long: bytes read, 0 when nothing yet, -1 once the
  // connection is done.
  int ReadSome(uint8_t* buffer, size_t capacity);
  // Writes the delayed replies whose time has come.
  void SendDue(const std::atomic<bool>& stopping);
  // Reads and drops until the peer closes or the service stops.
  void WaitUntilPeerGoes(const std::atomic<bool>& stopping);
  // Ends TLS and shuts the socket down.
  void Finish();
};

} // namespace Quorvane::Lab
