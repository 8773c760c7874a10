// Per-packet cost of relay framing: seal and open of a full-size QUIC packet, and the replay
// window on in-order and reordered arrivals.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "transport/ice/RelayPath.h"

namespace Quorvane::Transport::Ice {
namespace {

const uint8_t kSession[16] = {1, 2, 3};
const uint8_t kSecret[32] = {4, 5, 6};

void BM_SealData(benchmark::State& state) {
  RelayPath path(kSession, kSecret, 0, "relay", 3478, "", "");
  std::vector<uint8_t> payload(static_cast<size_t>(state.range(0)), 0xAB);
  uint8_t out[1564];
  size_t length = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        path.SealData(payload.data(), payload.size(), out, sizeof(out), length, 1));
  }
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SealData)->Arg(64)->Arg(1200)->Arg(1528);

// Tags of a batch of full-size packets framed one by one and tagged together, as the QUIC driver
// sends to a relay, per packet: compare with BM_SealData/1200.
void BM_FrameAndTagBatch(benchmark::State& state) {
  RelayPath path(kSession, kSecret, 0, "relay", 3478, "", "");
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<uint8_t> payload(1200, 0xAB), batch(count * (kRelayHeaderSize + 1200));
  std::vector<uint16_t> lengths(count);
  for (auto _ : state) {
    size_t used = 0;
    for (size_t i = 0; i < count; ++i) {
      size_t length = 0;
      path.FrameData(payload.data(), payload.size(), batch.data() + used, batch.size() - used,
                     length, 1);
      lengths[i] = static_cast<uint16_t>(length);
      used += length;
    }
    path.TagFramed(batch.data(), lengths.data(), count);
    benchmark::DoNotOptimize(batch.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1200);
}
BENCHMARK(BM_FrameAndTagBatch)->Arg(1)->Arg(4)->Arg(8)->Arg(16)->Arg(64);

// A read's worth of full-size packets from the relay, their tags checked together, per packet.
void BM_CheckTagsBatch(benchmark::State& state) {
  uint8_t key[kRelayKeySize];
  DeriveRelayKey(kSecret, kSession, RelayDirection::relay_to_client, key);
  const size_t count = static_cast<size_t>(state.range(0));
  std::vector<std::vector<uint8_t>> packets(count, std::vector<uint8_t>(kRelayHeaderSize + 1200));
  std::vector<const uint8_t*> data(count);
  std::vector<size_t> lengths(count);
  for (size_t i = 0; i < count; ++i) {
    WriteRelayPacket(key, 0, RelayPacketType::data, kSession, i + 1,
                     packets[i].data() + kRelayHeaderSize, 1200, packets[i].data(),
                     packets[i].size());
    data[i] = packets[i].data();
    lengths[i] = packets[i].size();
  }
  RelayPath path(kSession, kSecret, 0, "relay", 3478, "", "");
  std::unique_ptr<bool[]> ok(new bool[count]);
  for (auto _ : state) {
    path.CheckTags(data.data(), lengths.data(), count, ok.get());
    benchmark::DoNotOptimize(ok.get());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.SetBytesProcessed(state.iterations() * state.range(0) * 1200);
}
BENCHMARK(BM_CheckTagsBatch)->Arg(1)->Arg(8)->Arg(64);

void BM_Open(benchmark::State& state) {
  // Packets as the relay sends them to a client.
  uint8_t key[kRelayKeySize];
  DeriveRelayKey(kSecret, kSession, RelayDirection::relay_to_client, key);
  std::vector<uint8_t> packet(kRelayHeaderSize + 1200);
  RelayPath path(kSession, kSecret, 0, "relay", 3478, "", "");
  uint64_t sequence = 0;
  for (auto _ : state) {
    state.PauseTiming();
    WriteRelayPacket(key, 0, RelayPacketType::data, kSession, ++sequence,
                     packet.data() + kRelayHeaderSize, 1200, packet.data(), packet.size());
    state.ResumeTiming();
    const uint8_t* payload;
    size_t length;
    RelayPacketType type;
    benchmark::DoNotOptimize(path.Open(packet.data(), packet.size(), payload, length, type, 1));
  }
}
BENCHMARK(BM_Open);

// The relay's work per forwarded full-size packet: checking the received tag and sealing for the
// other end, as two passes over the payload (0) or one (1).
void BM_RelayForward(benchmark::State& state) {
  uint8_t inKey[kRelayKeySize], outKey[kRelayKeySize];
  DeriveRelayKey(kSecret, kSession, RelayDirection::client_to_relay, inKey);
  DeriveRelayKey(kSecret, kSession, RelayDirection::relay_to_host, outKey);
  std::vector<uint8_t> in(kRelayHeaderSize + 1200), out(in.size());
  WriteRelayPacket(inKey, 0, RelayPacketType::data, kSession, 1, in.data() + kRelayHeaderSize, 1200,
                   in.data(), in.size());
  uint64_t sequence = 0;
  for (auto _ : state) {
    bool ok;
    if (state.range(0) == 0) {
      ok = CheckRelayTag(inKey, in.data(), in.size()) &&
           WriteRelayPacket(outKey, 1, RelayPacketType::data, kSession, ++sequence,
                            in.data() + kRelayHeaderSize, 1200, out.data(), out.size());
    } else {
      ok = ForwardRelayPacket(inKey, in.data(), in.size(), outKey, 1, RelayPacketType::data,
                              ++sequence, out.data(), out.size());
    }
    benchmark::DoNotOptimize(ok);
  }
  state.SetBytesProcessed(state.iterations() * 1200);
}
BENCHMARK(BM_RelayForward)->Arg(0)->Arg(1);

void BM_ReplayWindowReordered(benchmark::State& state) {
  ReplayWindow window;
  uint64_t base = 1;
  for (auto _ : state) {
    // Pairs arrive swapped, with a gap of 70 now and then to cross word boundaries.
    benchmark::DoNotOptimize(window.Accept(base + 1));
    benchmark::DoNotOptimize(window.Accept(base));
    base += (base % 97 == 0) ? 70 : 2;
  }
}
BENCHMARK(BM_ReplayWindowReordered);

} // namespace
} // namespace Quorvane::Transport::Ice

BENCHMARK_MAIN();
