/*
 * Encodes trust anchors and trust lists as flat bytes for signing. The encoders chain RecordWriter
 * calls, each appending to one buffer. Fields carry no names, so their order is the format and
 * must match the reader's.
 */
#include "lab/trust/TrustRecordWriter.h"

namespace Quorvane::Lab {

RecordWriter& RecordWriter::Count(uint32_t v) {
  // Highest byte first: 258 becomes 00 00 01 02.
  for (int s = 24; s >= 0; s -= 8)
    out_.push_back(static_cast<uint8_t>(v >> s));
  return *this;
}

RecordWriter& RecordWriter::Number(uint64_t v) {
  for (int s = 56; s >= 0; s -= 8)
    out_.push_back(static_cast<uint8_t>(v >> s));
  return *this;
}

RecordWriter& RecordWriter::Blob(const Bytes& b) {
  // The length prefix keeps neighbouring fields apart: "ab" becomes 00 00 00 02 61 62, and an
  // empty field is four zero bytes.
  Count(static_cast<uint32_t>(b.size()));
  out_.insert(out_.end(), b.begin(), b.end());
  return *this;
}

RecordWriter& RecordWriter::Text(const std::string& t) {
  return Blob(Bytes(t.begin(), t.end()));
}

Bytes EncodeTrustAnchor(const Transport::Trust::TrustAnchor& a) {
  RecordWriter w;
  w.Text(Transport::Trust::kTrustAnchorType).Text(a.anchorId).Text(a.tenantId);
  w.Count(static_cast<uint32_t>(a.usages.size()));
  for (const auto& u : a.usages)
    w.Text(u);
  w.Text(a.kind).Blob(a.certDer).Blob(a.spkiSha256).Number(a.notBefore).Number(a.notAfter);
  w.Text(a.status).Number(a.issuedAt).Text(a.aux1).Text(a.aux2);
  return w.GetBytes();
}

Bytes EncodeTrustList(const TrustListSpec& s) {
  RecordWriter w;
  w.Text(Transport::Trust::kTrustListType).Text(s.tenantId);
  // An override of 0 counts as unset, so issuedAt 5,000,000 gives 5,000.
  w.Number(s.seqOverride ? s.seqOverride : s.issuedAt / 1000);
  w.Number(s.issuedAt).Number(s.expiresAt).Number(s.completeAsOf);
  w.Count(static_cast<uint32_t>(s.entries.size()));
  for (const auto& e : s.entries)
    w.Blob(e.rec).Blob(e.sig);
  return w.GetBytes();
}

} // namespace Quorvane::Lab
