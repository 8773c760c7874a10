/*
 * Feed and Service add to one running total, and Service answers at most once per call, when that
 * total differs from the last one sent.
 */
#include "lab/host/BulkSink.h"

namespace Quorvane::Lab {

void BulkSink::Feed(const uint8_t*, size_t length) {
  total_ += length;
}

void BulkSink::Service(Transport::QuicConnection& conn, uint64_t) {
  std::vector<uint8_t> bytes;
  for (uint8_t channel : conn.ReadableChannels()) {
    bytes.clear();
    const int64_t n = conn.RecvStream(channel).Read(bytes);
    // Other channels are read too, but their bytes are dropped uncounted.
    if (n > 0 && channel == 0)
      total_ += static_cast<uint64_t>(n);
  }
  if (total_ != answered_)
    Answer(conn);
}

void BulkSink::Answer(Transport::QuicConnection& conn) {
  uint8_t le[8];
  for (int i = 0; i < 8; ++i)
    le[i] = static_cast<uint8_t>(total_ >> (8 * i));
  conn.SendStream(0).Write(le, sizeof le, false);
  answered_ = total_;
}

bool BulkSink::TakeLastTotal(std::vector<uint8_t>& answers, uint64_t& total) {
  // With 19 bytes, whole is 16: bytes 8 to 15 give the total and 3 stay behind.
  const size_t whole = answers.size() / 8 * 8;
  if (whole == 0)
    return false;
  const uint8_t* last = answers.data() + whole - 8;
  total = 0;
  for (int i = 0; i < 8; ++i)
    total |= static_cast<uint64_t>(last[i]) << (8 * i);
  answers.erase(answers.begin(), answers.begin() + static_cast<ptrdiff_t>(whole));
  return true;
}

} // namespace Quorvane::Lab
