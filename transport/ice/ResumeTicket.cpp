/*
 * Turns URL-safe Base64 text into a ticket record and keeps one such record behind a mutex. Parse
 * decodes into a buffer that is zeroed on return, accepts a fixed 40-byte layout or a
 * length-prefixed one, and keeps the original text; Set and Get copy field by field under the
 * lock, wiping the destination first.
 */
#include "transport/ice/ResumeTicket.h"

#include <cstring>
#include <vector>

#include "transport/crypto/Base64.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Transport::Ice {
namespace {

// clear() only resets the length, so the characters are overwritten while size() still covers
// them.
void WipeString(std::string& s) {
  if (!s.empty())
    Crypto::SecureZero(s.data(), s.size());
  s.clear();
}

struct WipedBytes {
  std::vector<uint8_t> bytes;
  ~WipedBytes() {
    if (!bytes.empty())
      Crypto::SecureZero(bytes.data(), bytes.size());
  }
};

} // namespace

Result<ResumeTicket> ResumeTicket::Parse(std::string_view text) {
  if (text.empty())
    return Result<ResumeTicket>(ErrorCode::invalid_arg, "empty resume ticket");
  WipedBytes decoded;
  // The decoder may grow the vector as it goes; reserving keeps every byte in one wiped block.
  decoded.bytes.reserve(text.size());
  const bool decodedOk = Encoding::Base64UrlDecode(text, decoded.bytes);
  const std::vector<uint8_t>& b = decoded.bytes;
  if (!decodedOk || b.size() < 4)
    return Result<ResumeTicket>(ErrorCode::invalid_arg, "malformed resume ticket");
  ResumeTicket ticket;
  if (b.size() == 40) {
    ticket.version = 1;
    std::memcpy(ticket.sessionId, b.data(), 16);
    // Big-endian: bytes 0x11 to 0x18 give 0x1112131415161718.
    for (int i = 0; i < 8; ++i)
      ticket.value = ticket.value << 8 | b[16 + i];
  } else {
    // Three leading bytes, the body and 16 more bytes make up the total, hence 19: a one-byte body
    // needs 20 bytes. At least four bytes are known to be here, so b[2] exists.
    const size_t bodyLength = static_cast<size_t>(b[1]) << 8 | b[2];
    if ((b[0] != 2 && b[0] != 3) || bodyLength < 1 || bodyLength > 4096 ||
        b.size() != bodyLength + 19)
      return Result<ResumeTicket>(ErrorCode::invalid_arg, "malformed resume ticket");
    ticket.version = b[0];
  }
  ticket.text.assign(text);
  ticket.valid = 1;
  return ticket;
}

void ResumeTicket::Wipe() {
  WipeString(text);
  Crypto::SecureZero(sessionId, sizeof(sessionId));
  value = 0;
  version = 0;
  valid = 0;
}

void ResumeTicketStore::Set(const ResumeTicket& ticket) {
  MutexLock lock(mutex_);
  ticket_.Wipe();
  ticket_.text.reserve(ticket.text.size());
  ticket_.text.assign(ticket.text);
  std::memcpy(ticket_.sessionId, ticket.sessionId, sizeof(ticket_.sessionId));
  ticket_.value = ticket.value;
  ticket_.version = ticket.version;
  ticket_.valid = ticket.valid;
}

bool ResumeTicketStore::Get(ResumeTicket& out) const {
  MutexLock lock(mutex_);
  // Checked before the wipe below, so a failed Get leaves the caller's record untouched.
  if (!ticket_.valid)
    return false;
  out.Wipe();
  out.text.assign(ticket_.text);
  std::memcpy(out.sessionId, ticket_.sessionId, sizeof(out.sessionId));
  out.value = ticket_.value;
  out.version = ticket_.version;
  out.valid = ticket_.valid;
  return true;
}

void ResumeTicketStore::Clear() {
  MutexLock lock(mutex_);
  ticket_.Wipe();
}

} // namespace Quorvane::Transport::Ice
