#include "lab/relay/RelayOutbox.h"

#include <cstring>

#include "transport/crypto/Crypto.h"

namespace Quorvane::Lab {

using Transport::Net::Address;

RelayOutbox::RelayOutbox(const Transport::Net::DatagramSocket& socket) : socket_(socket) {}

RelayOutbox::Batch* RelayOutbox::Find(const Address& to) {
  for (Batch& b : batches_)
    if (b.count > 0 && b.to == to)
      return &b;
  for (Batch& b : batches_)
    if (b.count == 0)
      return &b;
  return nullptr;
}

uint8_t* RelayOutbox::Place(const Address& to, size_t size) {
  if (size > kSlotSize)
    return nullptr;
  Batch* batch = Find(to);
  if (batch == nullptr) {
    // More destinations in one read than batches: what is held goes now, in arrival order per
    // destination as always.
    Flush();
    batch = &batches_[0];
  } else if (batch->count == kBatch || batch->bytes.size() - batch->used < size) {
    Send(*batch);
  }
  batch->to = to;
  placed_ = batch;
  return batch->bytes.data() + batch->used;
}

void RelayOutbox::Queue(size_t size) {
  Take(size, nullptr);
}

void RelayOutbox::QueueUntagged(size_t size, const uint8_t key[Transport::Ice::kRelayKeySize]) {
  Take(size, key);
}

void RelayOutbox::Take(size_t size, const uint8_t* key) {
  Batch* batch = placed_;
  placed_ = nullptr;
  if (batch == nullptr || size > kSlotSize)
    return; // nothing placed just before
  const size_t at = batch->count++;
  batch->sizes[at] = static_cast<uint16_t>(size);
  batch->untagged[at] = key != nullptr && size >= Transport::Ice::kRelayHeaderSize;
  if (batch->untagged[at]) {
    std::memcpy(&batch->keys[at][0], key, 8); // little-endian host, as SipHash loads a key
    std::memcpy(&batch->keys[at][1], key + 8, 8);
    batch->anyUntagged = true;
  }
  batch->used += size;
}

// Every tag the batch still owes, computed side by side before any of its packets leaves.
void RelayOutbox::TagUntagged(Batch& batch) {
  if (!batch.anyUntagged)
    return;
  Transport::Crypto::SipMessage messages[kBatch];
  uint8_t* starts[kBatch];
  uint64_t tags[kBatch];
  size_t held = 0, offset = 0;
  for (size_t i = 0; i < batch.count; ++i) {
    uint8_t* packet = batch.bytes.data() + offset;
    offset += batch.sizes[i];
    if (!batch.untagged[i])
      continue;
    Transport::Crypto::SipMessage& m = messages[held];
    m.k0 = batch.keys[i][0];
    m.k1 = batch.keys[i][1];
    m.head = packet;
    m.body = packet + Transport::Ice::kRelayHeaderSize;
    m.bodyLength = batch.sizes[i] - Transport::Ice::kRelayHeaderSize;
    starts[held++] = packet;
    batch.untagged[i] = false;
  }
  Transport::Crypto::SipHash24Batch(messages, held, Transport::Ice::kRelayTaggedHead, tags);
  for (size_t i = 0; i < held; ++i)
    Transport::Ice::StoreRelayTag(starts[i], tags[i]);
  Transport::Crypto::SecureZero(batch.keys.data(), sizeof(batch.keys));
  Transport::Crypto::SecureZero(messages, sizeof(messages));
  batch.anyUntagged = false;
}

void RelayOutbox::Send(Batch& batch) {
  TagUntagged(batch);
  size_t done = 0, offset = 0;
  while (done < batch.count) {
    // Every relayed packet is a whole datagram with its own header, so a run of equal-sized
    // ones can leave as one segmented send like the QUIC driver's.
    const size_t sent = socket_.SendBatchSegmented(
        batch.bytes.data() + offset, batch.sizes.data() + done, batch.count - done, batch.to);
    ++sends_;
    for (size_t i = 0; i < sent; ++i)
      offset += batch.sizes[done + i];
    done += sent;
    // One the socket would not take is lost, as a lone send's would be; the rest still go.
    if (done < batch.count)
      offset += batch.sizes[done++];
  }
  batch.count = 0;
  batch.used = 0;
}

void RelayOutbox::Flush() {
  for (Batch& b : batches_)
    if (b.count > 0)
      Send(b);
}

} // namespace Quorvane::Lab
