/*
 * Both directions of a clipboard exchange, kept in memory as finished message bodies. What the
 * machine copies is encoded at once and queued until the session collects it with TakeOutgoing;
 * what the client sends goes through OnMessage, which stores text and pictures, answers a file
 * request with every chunk of the current offer, or answers a file offer with a request. The
 * chunks that request brings back are appended to per-file buffers until each has its offered
 * size. Protocol errors are noted as text for a test to read and do not stop the exchange.
 */
#include "lab/stream/LabClipboard.h"

#include "wire/ClipManifest.h"
#include "wire/StreamMessages.h"

#include <algorithm>

namespace Quorvane::Lab {

using Stream::ClipManifest;
using Stream::QuorvaneClipboardHeader;

namespace {

constexpr uint8_t kText = 1, kPng = 3, kFileList = 4, kFileChunk = 5;
constexpr uint8_t kOffer = 0x01, kRequest = 0x02, kData = 0x04, kFirst = 0x08, kLast = 0x10;

// A zero total means the payload is the whole item, so its own size is filled in: a 5-byte text
// goes out with total and chunk size both 5. File chunks pass the file's full size instead, as one
// chunk may be only part of it.
std::vector<uint8_t> Body(const QuorvaneClipboardHeader& header, std::span<const uint8_t> payload) {
  std::vector<uint8_t> out;
  QuorvaneClipboardHeader h = header;
  h.chunkSize = static_cast<uint32_t>(payload.size());
  if (h.totalSize == 0)
    h.totalSize = h.chunkSize;
  h.AppendTo(out);
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

// Only a view: the string must outlive it. Callers hand it straight to Body, which copies the
// bytes.
std::span<const uint8_t> Bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

} // namespace

void LabClipboard::CopyText(const std::string& text) {
  Platform::MutexLock lock(mutex_);
  outgoing_.push_back(Body({kText, kData | kFirst | kLast, 0, 0, 0, 0}, Bytes(text)));
}

void LabClipboard::CopyPng(const std::vector<uint8_t>& png) {
  Platform::MutexLock lock(mutex_);
  outgoing_.push_back(Body({kPng, kData | kFirst | kLast, 0, 0, 0, 0}, png));
}

void LabClipboard::CopyFiles(std::vector<File> files, Fault fault) {
  Platform::MutexLock lock(mutex_);
  // The manifest entries are built before the files are moved into offered_, while names and sizes
  // can still be read.
  std::vector<ClipManifest::Entry> entries;
  for (const auto& f : files)
    entries.push_back({f.name, f.bytes.size()});
  offered_ = std::move(files);
  fault_ = fault;
  // The first offer is number 1. Raising the number makes a late request for the replaced offer
  // fail the check in OnMessage, so it is not answered with the new files.
  ++offerSeq_;
  outgoing_.push_back(Body({kFileList, kOffer | kFirst | kLast, offerSeq_, 0, 0, 0},
                           ClipManifest::Encode(entries)));
}

std::optional<std::string> LabClipboard::Text() const {
  Platform::MutexLock lock(mutex_);
  return text_;
}

size_t LabClipboard::TextsReceived() const {
  Platform::MutexLock lock(mutex_);
  return textsReceived_;
}

std::optional<std::vector<uint8_t>> LabClipboard::Png() const {
  Platform::MutexLock lock(mutex_);
  return png_;
}

namespace {
// all_of is true for an empty list, so without the first test a machine that was never offered a
// file would report a complete fetch.
bool AllDone(const std::vector<bool>& done) {
  return !done.empty() && std::all_of(done.begin(), done.end(), [](bool d) { return d; });
}
} // namespace

std::optional<std::vector<LabClipboard::File>> LabClipboard::ReceivedFiles() const {
  Platform::MutexLock lock(mutex_);
  if (!AllDone(incomingDone_))
    return std::nullopt;
  return incoming_;
}

bool LabClipboard::FilesComplete() const {
  Platform::MutexLock lock(mutex_);
  return AllDone(incomingDone_);
}

// Not a running total: the count falls back when a new offer, a replaced connection or a file's
// first chunk empties the buffers.
uint64_t LabClipboard::IncomingBytes() const {
  Platform::MutexLock lock(mutex_);
  uint64_t total = 0;
  for (const File& f : incoming_)
    total += f.bytes.size();
  return total;
}

size_t LabClipboard::OffersReceived() const {
  Platform::MutexLock lock(mutex_);
  return offersReceived_;
}

std::vector<std::string> LabClipboard::Problems() const {
  Platform::MutexLock lock(mutex_);
  return problems_;
}

size_t LabClipboard::RequestsServed() const {
  Platform::MutexLock lock(mutex_);
  return requestsServed_;
}

std::vector<std::vector<uint8_t>> LabClipboard::TakeOutgoing() {
  Platform::MutexLock lock(mutex_);
  return std::exchange(outgoing_, {});
}

void LabClipboard::ConnectionReplaced() {
  Platform::MutexLock lock(mutex_);
  if (incoming_.empty() || AllDone(incomingDone_))
    return;
  // The new request asks for the whole offer again, so files that had already arrived whole are
  // emptied and marked unfinished too.
  for (size_t i = 0; i < incoming_.size(); ++i) {
    incoming_[i].bytes.clear();
    incomingDone_[i] = false;
  }
  incomingRestarted_ = true;
  outgoing_.push_back(Body({kFileList, kRequest | kFirst | kLast, incomingSeq_, 0, 0, 0}, {}));
}

std::vector<std::vector<uint8_t>> LabClipboard::OnMessage(std::span<const uint8_t> body) {
  Platform::MutexLock lock(mutex_);
  std::vector<std::vector<uint8_t>> out;
  auto view = Stream::ReadClipboardBody(body);
  if (!view.Ok()) {
    problems_.push_back("a clipboard message that does not parse");
    return out;
  }
  const QuorvaneClipboardHeader& h = view->header;
  std::span<const uint8_t> data = view->chunk;
  if (h.format == kText && (h.flags & kData)) {
    text_ = std::string(data.begin(), data.end());
    ++textsReceived_;
  } else if (h.format == kPng && (h.flags & kData))
    png_ = std::vector<uint8_t>(data.begin(), data.end());
  else if (h.format == kFileList && (h.flags & kRequest)) {
    // The sequence field holds the offer's number in offers and requests, but the file's index in
    // file chunks.
    if (h.sequence == offerSeq_ && !offered_.empty())
      out = ServeRequest(h.sequence);
    else
      problems_.push_back("a request for offer " + std::to_string(h.sequence) +
                          ", which the machine does not hold");
  } else if (h.format == kFileList && (h.flags & kOffer))
    OnClientOffer(h.sequence, data, out);
  else if (h.format == kFileChunk && (h.flags & kData))
    OnClientChunk(h.sequence, h.flags, h.chunkOffset, data);
  return out;
}

std::vector<std::vector<uint8_t>> LabClipboard::ServeRequest(uint16_t) {
  ++requestsServed_;
  std::vector<std::vector<uint8_t>> out;
  // The request has already been counted, so a test can tell a stalled answer from a request that
  // never came.
  if (fault_ == Fault::stall)
    return out;
  for (size_t i = 0; i < offered_.size(); ++i) {
    std::string bytes = offered_[i].bytes;
    bool faulty = i == 0; // a later file's first chunk shows the client the damage at once
    // Taken before the padding below, so the chunks of a non-empty file still declare the size
    // given in the manifest.
    uint32_t declared = static_cast<uint32_t>(bytes.size());
    if (faulty && fault_ == Fault::oversize)
      bytes += std::string(16, 'x'); // more than the manifest said
    QuorvaneClipboardHeader h{kFileChunk, 0, static_cast<uint16_t>(i), declared, 0, 0};
    // The loop below would send nothing for an empty file; one empty chunk marked both first and
    // last lets the receiver finish it.
    if (bytes.empty()) {
      h.flags = kData | kFirst | kLast;
      out.push_back(Body(h, {}));
      continue;
    }
    // A file of 300000 bytes goes out as 131072, 131072 and 37856 bytes at offsets 0, 131072 and
    // 262144, the first flag on the first chunk and the last flag on the third.
    for (uint32_t offset = 0; offset < bytes.size();) {
      uint32_t n = std::min<uint32_t>(kChunkBytes, static_cast<uint32_t>(bytes.size()) - offset);
      bool end = offset + n >= bytes.size();
      h.flags = kData | (offset == 0 ? kFirst : 0) | (end ? kLast : 0);
      h.chunkOffset = offset;
      // The first chunk keeps its true offset, so the fault shows only in a file of more than
      // 131072 bytes, whose second chunk then claims offset 131073.
      if (faulty && fault_ == Fault::badOffset && offset != 0)
        h.chunkOffset = offset + 1;
      // The closing chunk is withheld with its bytes, so a one-chunk file sends nothing at all.
      // Only the inner loop ends; later files still follow.
      if (faulty && end && fault_ == Fault::noLastChunk)
        break;
      out.push_back(Body(h, Bytes(bytes).subspan(offset, n)));
      offset += n;
    }
  }
  return out;
}

void LabClipboard::OnClientOffer(uint16_t seq, std::span<const uint8_t> manifest,
                                 std::vector<std::vector<uint8_t>>& out) {
  auto entries = ClipManifest::Decode(manifest);
  ++offersReceived_;
  // The old offer's state is dropped before the manifest is checked. After a bad manifest no file
  // is expected, and any chunk that follows is reported as not offered.
  incomingSizes_.clear();
  incomingDone_.clear();
  incomingSeq_ = seq;
  incomingRestarted_ = false;
  if (!entries) {
    incoming_.clear();
    problems_.push_back("a file offer whose manifest does not parse");
    return;
  }
  // The earlier offer's buffers are emptied, not freed: a machine that fetches offer after offer
  // (the throughput benchmark) would otherwise fault in fresh memory for every byte it receives.
  incoming_.resize(entries->size());
  // Names, sizes and done marks share one index, the one chunks carry, so the three lists must
  // stay equally long.
  for (size_t i = 0; i < entries->size(); ++i) {
    incoming_[i].name = (*entries)[i].name;
    incoming_[i].bytes.clear();
    incomingSizes_.push_back((*entries)[i].size);
    incomingDone_.push_back(false);
  }
  // A real machine fetches at once when its user pastes; the lab pastes straight away.
  out.push_back(Body({kFileList, kRequest | kFirst | kLast, seq, 0, 0, 0}, {}));
}

void LabClipboard::OnClientChunk(uint16_t index, uint8_t flags, uint32_t offset,
                                 std::span<const uint8_t> data) {
  if (index >= incoming_.size()) {
    problems_.push_back("a chunk of file " + std::to_string(index) + ", which was not offered");
    return;
  }
  if (incomingRestarted_) {
    if (index != 0 || !(flags & kFirst))
      return; // the rest of the answer the old connection cut
    incomingRestarted_ = false;
  }
  std::string& bytes = incoming_[index].bytes;
  if (flags & kFirst) {
    bytes.clear();
    // Room for the offered size up front (within what one chunk may claim), not regrown and
    // copied chunk by chunk.
    bytes.reserve(std::min<uint64_t>(incomingSizes_[index], uint64_t{1} << 30));
  }
  // Chunks must arrive in order without gaps: after 131072 bytes only offset 131072 is accepted. A
  // repeated or skipped chunk is noted and dropped, leaving the buffer as it was.
  if (offset != bytes.size()) {
    problems_.push_back("chunk at offset " + std::to_string(offset) + " of file " +
                        std::to_string(index) + ", expected " + std::to_string(bytes.size()));
    return;
  }
  if (bytes.size() + data.size() > incomingSizes_[index]) {
    problems_.push_back("file " + std::to_string(index) + " longer than offered");
    return;
  }
  bytes.append(data.begin(), data.end());
  // The last flag alone is not enough: a file that ends short of its offered size stays
  // unfinished, and so does the whole offer. An empty file passes with 0 of 0 bytes.
  if (flags & kLast)
    incomingDone_[index] = bytes.size() == incomingSizes_[index];
}

} // namespace Quorvane::Lab
