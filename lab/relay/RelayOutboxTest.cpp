#include "lab/relay/RelayOutbox.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Lab {
namespace {

using Transport::Net::Address;

// Records every send call: its destination and the datagrams it carried, in order. Refuses the
// datagram at refuseIndex (counted over all datagrams offered) once, as a full socket would.
class RecordingSocket final : public Transport::Net::DatagramSocket {
public:
  struct Call {
    Address to;
    std::vector<std::string> datagrams;
  };
  mutable std::vector<Call> calls;
  mutable size_t offered = 0;
  size_t refuseIndex = SIZE_MAX;

  bool IsOpen() const override { return true; }
  bool IsV6() const override { return false; }
  uint16_t LocalPort() const override { return 1; }
  bool LocalAddress(const Address&, Address&) const override { return false; }
  bool SendTo(const uint8_t*, size_t, const Address&) const override { return false; }
  size_t SendBatchSegmented(const uint8_t* data, const uint16_t* sizes, size_t count,
                            const Address& to) const override {
    Call call{to, {}};
    size_t sent = 0;
    for (; sent < count; ++sent, ++offered) {
      if (offered == refuseIndex) {
        ++offered;
        break;
      }
      call.datagrams.emplace_back(reinterpret_cast<const char*>(data), sizes[sent]);
      data += sizes[sent];
    }
    calls.push_back(std::move(call));
    return sent;
  }
  ptrdiff_t RecvFrom(uint8_t*, size_t, Address&, int) const override { return 0; }
  int WaitReadable(const Transport::Net::WakePipe*, int) const override { return 0; }
};

Address End(uint16_t port) {
  Address a;
  a.Parse("127.0.0.1", port);
  return a;
}

void Put(RelayOutbox& box, const Address& to, const std::string& text) {
  uint8_t* at = box.Place(to, text.size());
  ASSERT_NE(at, nullptr);
  std::memcpy(at, text.data(), text.size());
  box.Queue(text.size());
}

// What each destination received over all calls, in order.
std::vector<std::string> ReceivedBy(const RecordingSocket& socket, const Address& to) {
  std::vector<std::string> got;
  for (const auto& call : socket.calls)
    if (call.to == to)
      got.insert(got.end(), call.datagrams.begin(), call.datagrams.end());
  return got;
}

// A read whose forwards alternate between the two ends of a session leaves as one send per end,
// each end getting its own packets in order. (One batch sent whenever the destination changed
// made a send of every packet here.)
TEST(RelayOutbox, AlternatingDestinationsLeaveAsOneSendEach) {
  RecordingSocket socket;
  RelayOutbox box(socket);
  std::vector<std::string> want[2];
  for (int i = 0; i < 20; ++i) {
    for (uint16_t end = 0; end < 2; ++end) {
      want[end].push_back("to " + std::to_string(end) + " #" + std::to_string(i));
      Put(box, End(1000 + end), want[end].back());
    }
  }
  EXPECT_TRUE(socket.calls.empty()) << "nothing leaves before the read is done";
  box.Flush();
  EXPECT_EQ(socket.calls.size(), 2u);
  EXPECT_EQ(box.Sends(), 2u);
  EXPECT_EQ(ReceivedBy(socket, End(1000)), want[0]);
  EXPECT_EQ(ReceivedBy(socket, End(1001)), want[1]);
  box.Flush();
  EXPECT_EQ(socket.calls.size(), 2u) << "an empty outbox sends nothing";
}

// Limits: a full batch leaves at once, more destinations than batches send what is held first,
// a packet larger than a slot is refused, and a datagram the socket refuses is lost alone while
// the rest of its batch still goes. Each destination's packets keep their order throughout.
TEST(RelayOutbox, KeepsOrderPerDestinationAtItsLimits) {
  const struct {
    const char* name;
    size_t destinations;
    size_t perDestination;
    size_t refuseIndex;
    size_t minSends;
  } cases[] = {
      {"more than a batch for one end", 1, RelayOutbox::kBatch + 5, SIZE_MAX, 2},
      {"more destinations than batches", RelayOutbox::kDestinations + 2, 3, SIZE_MAX,
       RelayOutbox::kDestinations + 2},
      {"the socket refuses one datagram", 2, 10, 3, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingSocket socket;
    socket.refuseIndex = c.refuseIndex;
    RelayOutbox box(socket);
    std::vector<std::vector<std::string>> want(c.destinations);
    for (size_t i = 0; i < c.perDestination; ++i) {
      for (size_t d = 0; d < c.destinations; ++d) {
        want[d].push_back(std::to_string(d) + ":" + std::to_string(i));
        Put(box, End(static_cast<uint16_t>(2000 + d)), want[d].back());
      }
    }
    box.Flush();
    EXPECT_GE(socket.calls.size(), c.minSends);
    size_t total = 0;
    for (size_t d = 0; d < c.destinations; ++d) {
      std::vector<std::string> got = ReceivedBy(socket, End(static_cast<uint16_t>(2000 + d)));
      total += got.size();
      if (c.refuseIndex == SIZE_MAX) {
        EXPECT_EQ(got, want[d]) << "destination " << d;
      } else {
        // The refused one is missing; what remains is still in order.
        EXPECT_TRUE(std::includes(want[d].begin(), want[d].end(), got.begin(), got.end(),
                                  [](const std::string& a, const std::string& b) {
                                    return std::stoul(a.substr(a.find(':') + 1)) <
                                           std::stoul(b.substr(b.find(':') + 1));
                                  }));
      }
    }
    EXPECT_EQ(total, c.destinations * c.perDestination - (c.refuseIndex == SIZE_MAX ? 0 : 1));
  }
  RecordingSocket socket;
  RelayOutbox box(socket);
  EXPECT_EQ(box.Place(End(3000), RelayOutbox::kSlotSize + 1), nullptr);
  box.Queue(RelayOutbox::kSlotSize + 1);
  box.Flush();
  EXPECT_TRUE(socket.calls.empty());
}

// Packets queued untagged leave carrying the tag WriteRelayPacket would have given them, each
// under its own key, also when a full batch leaves early and when tagged packets sit between
// them; packets queued whole are left as they were.
TEST(RelayOutbox, WritesTheTagsOfUntaggedPacketsAsTheyLeave) {
  namespace Ice = Transport::Ice;
  const uint8_t session[Ice::kSessionIdSize] = {9, 8, 7};
  uint8_t keys[2][Ice::kRelayKeySize];
  for (size_t k = 0; k < 2; ++k)
    for (size_t i = 0; i < Ice::kRelayKeySize; ++i)
      keys[k][i] = static_cast<uint8_t>(0x40 * k + i);
  RecordingSocket socket;
  RelayOutbox box(socket);
  std::vector<std::string> want;
  for (uint64_t seq = 1; seq <= RelayOutbox::kBatch + 10; ++seq) {
    const std::string payload(seq % 7 == 0 ? 20 : 1200, static_cast<char>(seq));
    const size_t size = Ice::kRelayHeaderSize + payload.size();
    const uint8_t* key = keys[seq % 2];
    std::vector<uint8_t> whole(size);
    ASSERT_TRUE(Ice::WriteRelayPacket(key, 1, Ice::RelayPacketType::data, session, seq,
                                      reinterpret_cast<const uint8_t*>(payload.data()),
                                      payload.size(), whole.data(), size));
    want.emplace_back(whole.begin(), whole.end());
    uint8_t* at = box.Place(End(4000), size);
    ASSERT_NE(at, nullptr);
    if (seq % 5 == 0) {
      std::memcpy(at, whole.data(), size);
      box.Queue(size);
    } else {
      ASSERT_TRUE(Ice::FrameRelayPacket(1, Ice::RelayPacketType::data, session, seq,
                                        reinterpret_cast<const uint8_t*>(payload.data()),
                                        payload.size(), at, size));
      box.QueueUntagged(size, key);
    }
  }
  box.Flush();
  EXPECT_EQ(ReceivedBy(socket, End(4000)), want);
}

} // namespace
} // namespace Quorvane::Lab
