/*
 * Feeds arbitrary bytes to the punch packet parser and to a fresh puncher, and traps when their
 * verdicts disagree.
 */
#include <cstdint>

#include "transport/ice/Punch.h"

using namespace Quorvane::Transport::Ice;
using Quorvane::Transport::Net::Address;

// Without a socket nothing is sent, but classification and state changes still run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static PunchKeys keys = [] {
    PunchKeys k;
    const uint8_t session[16] = {9};
    const uint8_t key[32] = {3};
    k.Derive(session, key, 0);
    return k;
  }();
  uint8_t kind = 0;
  const uint8_t* token = nullptr;
  const bool tokenForm = ParsePunchToken(data, size, kind, token);
  if (tokenForm != (size == kPunchTokenPacketSize && IsPunchPacket(data, size)))
    __builtin_trap();
  Address peer;
  peer.Parse("127.0.0.1", 4000);
  Puncher puncher(nullptr, peer, &keys);
  // The source equals the configured peer, so consumption depends on the packet's form alone; a
  // token that fails its check is still consumed.
  const bool consumed = puncher.OnPacket(peer, data, size);
  if (consumed != IsPunchPacket(data, size))
    __builtin_trap();
  return 0;
}
