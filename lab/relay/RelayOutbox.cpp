#include "lab/relay/RelayOutbox.h"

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
  Batch* batch = placed_;
  placed_ = nullptr;
  if (batch == nullptr || size > kSlotSize)
    return; // nothing placed just before
  batch->sizes[batch->count++] = static_cast<uint16_t>(size);
  batch->used += size;
}

void RelayOutbox::Send(Batch& batch) {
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
