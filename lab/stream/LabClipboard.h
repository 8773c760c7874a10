#pragma once
// The lab machine's clipboard: what the client copies to it (text, PNG, files fetched on a
// request as a real machine does) and what it copies to the client (text, PNG, a file offer
// served on request in 128 KiB chunks). Faults a test asks for are injected into the next
// served offer: a chunk at a wrong offset, a file without its last chunk, a file longer than
// its manifest said.
//
// Threads: shared by every session of a lab machine (the host's I/O thread) and the test's
// thread; every call takes the lock.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/core/Mutex.h"

namespace Quorvane::Lab {

class LabClipboard {
public:
  struct File {
    std::string name;
    std::string bytes;
  };
  // stall: a request is taken and never answered.
  enum class Fault : uint8_t { none, badOffset, noLastChunk, oversize, stall };
  static constexpr uint32_t kChunkBytes = 0x20000;

  // The machine copies; sent to the client by the control session.
  void CopyText(const std::string& text);
  void CopyPng(const std::vector<uint8_t>& png);
  // Offers files; the fault applies to the first file when the client fetches them.
  void CopyFiles(std::vector<File> files, Fault fault = Fault::none);

  // What the client copied to the machine.
  std::optional<std::string> Text() const;
  // Texts the client has copied to the machine so far (each one counted, repeats too).
  size_t TextsReceived() const;
  std::optional<std::vector<uint8_t>> Png() const;
  // The files of the client's last offer once every one has arrived whole; none before.
  std::optional<std::vector<File>> ReceivedFiles() const;
  // The same test without copying the files (for waits that ask often).
  bool FilesComplete() const;
  // Bytes of the client's offer that have arrived so far (for a wait part-way through a fetch).
  uint64_t IncomingBytes() const;
  // File offers the client has made so far.
  size_t OffersReceived() const;
  // Problems seen in the client's messages ("chunk at offset 4 of file 0, expected 0", …).
  std::vector<std::string> Problems() const;
  size_t RequestsServed() const;

  // Session side: one type-15 body from the client; the bodies to answer with.
  std::vector<std::vector<uint8_t>> OnMessage(std::span<const uint8_t> body);
  // Session side: bodies the machine's own copies produced since the last call.
  std::vector<std::vector<uint8_t>> TakeOutgoing();
  // Session side: the client carries on over another connection. What was in flight on the old
  // one is lost both ways, so an unfinished fetch of the client's files is asked for again (its
  // request goes out with the next TakeOutgoing), and what still comes of the earlier answer is
  // passed over until the new answer's first file begins.
  void ConnectionReplaced();

private:
  std::vector<std::vector<uint8_t>> ServeRequest(uint16_t seq) QV_REQUIRES(mutex_);
  void OnClientOffer(uint16_t seq, std::span<const uint8_t> manifest,
                     std::vector<std::vector<uint8_t>>& out) QV_REQUIRES(mutex_);
  void OnClientChunk(uint16_t index, uint8_t flags, uint32_t offset, std::span<const uint8_t> data)
      QV_REQUIRES(mutex_);

  mutable Platform::Mutex mutex_;
  std::optional<std::string> text_ QV_GUARDED_BY(mutex_);
  size_t textsReceived_ QV_GUARDED_BY(mutex_) = 0;
  std::optional<std::vector<uint8_t>> png_ QV_GUARDED_BY(mutex_);
  std::vector<std::vector<uint8_t>> outgoing_ QV_GUARDED_BY(mutex_);
  // The machine's offer.
  std::vector<File> offered_ QV_GUARDED_BY(mutex_);
  Fault fault_ QV_GUARDED_BY(mutex_) = Fault::none;
  uint16_t offerSeq_ QV_GUARDED_BY(mutex_) = 0;
  size_t requestsServed_ QV_GUARDED_BY(mutex_) = 0;
  // The client's offer being fetched.
  std::vector<File> incoming_ QV_GUARDED_BY(mutex_);
  std::vector<uint64_t> incomingSizes_ QV_GUARDED_BY(mutex_);
  std::vector<bool> incomingDone_ QV_GUARDED_BY(mutex_);
  uint16_t incomingSeq_ QV_GUARDED_BY(mutex_) = 0;
  bool incomingRestarted_ QV_GUARDED_BY(mutex_) =
      false; // asked again: chunks wait for file 0's first
  size_t offersReceived_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<std::string> problems_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Lab
