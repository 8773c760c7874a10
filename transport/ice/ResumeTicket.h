#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "transport/base/Mutex.h"
#include "transport/base/Status.h"

namespace Quorvane::Transport::Ice {

// An opaque credential for resuming a session; only its outer form is checked here, the service
// that issued it checks the rest.
struct ResumeTicket {
  ResumeTicket() = default;
  ResumeTicket(const ResumeTicket&) = default;
  ResumeTicket(ResumeTicket&&) = default;
  ResumeTicket& operator=(const ResumeTicket&) = default;
  ResumeTicket& operator=(ResumeTicket&&) = default;
  // A parsed copy is a secret as much as the text it came from.
  ~ResumeTicket() { Wipe(); }

  std::string text;
  uint8_t sessionId[16] = {};
  uint64_t value = 0;
  uint8_t version = 0;
  uint8_t valid = 0;

  static Result<ResumeTicket> Parse(std::string_view text);
  // Wipes the text and session id.
  void Wipe();
};

// The client's one ticket slot; everything replaced or cleared is wiped first.
//
// Threads: any; mutex_ (a leaf) guards the ticket.
class ResumeTicketStore {
public:
  ~ResumeTicketStore() { Clear(); }
  void Set(const ResumeTicket& ticket);
  // Copies the stored ticket only when it is valid.
  bool Get(ResumeTicket& out) const;
  void Clear();

private:
  mutable Mutex mutex_;
  ResumeTicket ticket_ QV_GUARDED_BY(mutex_);
};

} // namespace Quorvane::Transport::Ice
