// The stream buffers of the QUIC driver: bytes kept until acknowledged, and until read.
#include "transport/quic/QuicConnection.h"

#include <algorithm>
#include <cstring>

#include "transport/base/Log.h"
#include "transport/quic/QuicDetail.h"

namespace Quorvane::Transport {
using namespace QuicDetail;

// ---------------------------------------------------------------------------------------------
// QuicStream

void QuicStream::Attach(bool attached) {
  // The reset below does not touch chunksAllocated_, so BlocksAllocated keeps counting across
  // attachments.
  MutexLock lock(mutex_);
  attached_ = attached;
  if (!attached) {
    chunks_.clear();
    spareChunks_.clear();
    baseOffset_ = ackedOffset_ = sentOffset_ = writtenOffset_ = 0;
    finWanted_ = finSent_ = false;
    rx_.clear();
    rxFin_ = false;
    creditOwed_ = 0;
  }
}

int64_t QuicStream::Write(const uint8_t* data, size_t length, bool fin) {
  MutexLock lock(mutex_);
  if (!attached_ || !isSend_)
    return -1;
  if (finWanted_)
    return -1; // nothing may follow the end of the stream
  // Everything is buffered, with no partial result. With 10 bytes of room in the tail chunk and 25
  // to write, the first pass copies 10 and the next opens a chunk for the other 15. A zero-length
  // write skips the loop and can still set finWanted_.
  size_t done = 0;
  while (done < length) {
    if (chunks_.empty() || chunks_.back().Full())
      chunks_.push_back(NewChunk());
    Chunk& chunk = chunks_.back();
    size_t take = std::min(length - done, chunk.capacity - chunk.used);
    std::memcpy(chunk.bytes.get() + chunk.used, data + done, take);
    chunk.used += take;
    done += take;
  }
  writtenOffset_ += length;
  if (fin)
    finWanted_ = true;
  return static_cast<int64_t>(length);
}

int64_t QuicStream::WriteOwned(std::vector<uint8_t>&& bytes, bool fin) {
  // Checked before locking, because Write takes the mutex itself.
  if (bytes.size() < kKeepWholeFrom)
    return Write(bytes.data(), bytes.size(), fin);
  MutexLock lock(mutex_);
  if (!attached_ || !isSend_ || finWanted_)
    return -1;
  if (!chunks_.empty())
    chunks_.back().capacity = chunks_.back().used;
  const size_t length = bytes.size();
  Chunk chunk;
  chunk.owned = std::move(bytes);
  // Equal used and capacity leave no room to append, which matters because this chunk has no bytes
  // block for Write to copy into.
  chunk.used = chunk.capacity = length;
  chunks_.push_back(std::move(chunk));
  writtenOffset_ += length;
  if (fin)
    finWanted_ = true;
  return static_cast<int64_t>(length);
}

QuicStream::Chunk QuicStream::NewChunk() {
  Chunk chunk;
  if (!spareChunks_.empty()) {
    chunk.bytes = std::move(spareChunks_.back());
    spareChunks_.pop_back();
  } else {
    chunk.bytes.reset(new uint8_t[kChunk]);
    ++chunksAllocated_;
  }
  return chunk;
}

// Needs a non-empty chunks_. With baseOffset_ at 1000 and 300 bytes used, the next chunk starts at
// 1300. An owned chunk has no block to recycle, so its vector goes with the pop.
void QuicStream::RetireFrontChunk() {
  Chunk& front = chunks_.front();
  baseOffset_ += front.used;
  if (front.bytes && spareChunks_.size() < kSpareChunks)
    spareChunks_.push_back(std::move(front.bytes));
  chunks_.pop_front();
}

uint64_t QuicStream::BlocksAllocated() const {
  MutexLock lock(mutex_);
  return chunksAllocated_;
}

int64_t QuicStream::Read(std::vector<uint8_t>& out) {
  MutexLock lock(mutex_);
  if (!attached_)
    return -1;
  // Taken before the swap, which leaves rx_ empty; 0 means nothing is waiting, -1 means detached.
  size_t n = rx_.size();
  if (out.empty()) {
    out.swap(rx_); // hands the bytes over without copying them
  } else {
    out.insert(out.end(), rx_.begin(), rx_.end());
  }
  rx_.clear();
  creditOwed_ += n;
  return static_cast<int64_t>(n);
}

size_t QuicStream::Buffered() const {
  MutexLock lock(mutex_);
  // Sent but unacknowledged bytes still count: 5000 written and 1200 acknowledged gives 3800.
  return isSend_ ? static_cast<size_t>(writtenOffset_ - ackedOffset_) : rx_.size();
}

bool QuicStream::FinReceived() const {
  MutexLock lock(mutex_);
  return rxFin_;
}

} // namespace Quorvane::Transport
