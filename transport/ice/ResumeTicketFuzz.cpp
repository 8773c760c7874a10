/*
 * Feeds arbitrary bytes to the parser and traps unless an accepted ticket keeps its exact text,
 * carries version 1 to 3 and survives a round trip through a store.
 */
#include <cstdint>
#include <string_view>

#include "transport/ice/ResumeTicket.h"

using namespace Quorvane::Transport::Ice;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ticket = ResumeTicket::Parse(text);
  if (ticket.Ok()) {
    if (!ticket->valid || ticket->text != text || ticket->version < 1 || ticket->version > 3)
      __builtin_trap();
    ResumeTicketStore store;
    store.Set(*ticket);
    ResumeTicket copy;
    if (!store.Get(copy) || copy.text != text)
      __builtin_trap();
  }
  return 0;
}
