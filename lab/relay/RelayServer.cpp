/*
 * Relays datagrams between the two ends of registered sessions, framing each anew under the
 * receiving end's key, and provides the command that runs the relay. One thread runs Serve:
 * HandleRead cuts a read into chunks, HandleChunk checks the tags and passes packets to Forward or
 * Handle, and the results gather in outbox_ until Flush. An end's address comes from its hello, so
 * nothing is forwarded to it before that. mutex_ guards the sessions and counters, which other
 * threads reach through AddSession, EndAddress and Stats.
 */
#include "lab/relay/RelayServer.h"

#include <ctime>
#include <sched.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string_view>
#include <vector>

#include "transport/base/Encoding.h"
#include "transport/crypto/Crypto.h"

namespace Quorvane::Lab {

using Transport::ErrorCode;
using Transport::Status;
using Transport::Ice::RelayDirection;
using Transport::Ice::RelayPacketType;
using Transport::Net::Address;
namespace Ice = Transport::Ice;

namespace {
std::array<uint8_t, 16> Key(const uint8_t sessionId[16]) {
  std::array<uint8_t, 16> key;
  std::memcpy(key.data(), sessionId, key.size());
  return key;
}
} // namespace

RelayServer::Session::~Session() {
  for (End& e : ends) {
    Transport::Crypto::SecureZero(e.inKey, sizeof(e.inKey));
    Transport::Crypto::SecureZero(e.outKey, sizeof(e.outKey));
  }
}

Status RelayServer::Start(const std::string& host, uint16_t port) {
  if (thread_.joinable())
    return Status(ErrorCode::invalid_arg, "relay already running");
  Address local;
  if (!local.Parse(host, port))
    return Status(ErrorCode::invalid_arg, "bad relay listen address");
  Status s = socket_.OpenBound(local);
  if (!s.IsOk())
    return s;
  // With port 0 the system picks the port, so the address is parsed again with the one really
  // bound.
  local.Parse(host, socket_.LocalPort());
  // Serve reads the socket only through its CoalescedReceiver, which cuts runs apart again.
  socket_.EnableReceiveCoalescing();
  address_ = local;
  stop_.store(false);
  thread_ = std::thread([this] { Serve(); });
  return Status::Ok();
}

// The flag is set before the wake, or Serve could wake, find stop_ still false and wait again. The
// socket is closed after the join, when the serving thread no longer reads it.
void RelayServer::Stop() {
  if (!thread_.joinable())
    return;
  stop_.store(true);
  wake_.Wake();
  thread_.join();
  socket_.Close();
}

// Adding an id already known replaces its keys, forgets both addresses and starts its sequence
// numbers and replay windows afresh, so both ends must say hello again. Ends are indexed by role,
// 0 for the client and 1 for the host, with a separate key for each direction.
void RelayServer::AddSession(const uint8_t sessionId[16], const uint8_t secret[32]) {
  Platform::MutexLock lock(mutex_);
  Session& session = sessions_[Key(sessionId)];
  for (uint8_t role = 0; role < 2; ++role) {
    End& end = session.ends[role];
    Ice::DeriveRelayKey(secret, sessionId,
                        role == 0 ? RelayDirection::client_to_relay : RelayDirection::host_to_relay,
                        end.inKey);
    Ice::DeriveRelayKey(secret, sessionId,
                        role == 0 ? RelayDirection::relay_to_client : RelayDirection::relay_to_host,
                        end.outKey);
    end.address.Clear();
    end.outSequence = 0;
    end.window = std::make_unique<Ice::ReplayWindow>();
  }
}

// An empty address stands for an unknown session, a role above 1 or an end that has not said hello
// yet.
Address RelayServer::EndAddress(const uint8_t sessionId[16], uint8_t role) const {
  Platform::MutexLock lock(mutex_);
  auto it = sessions_.find(Key(sessionId));
  if (it == sessions_.end() || role > 1)
    return Address();
  return it->second.ends[role].address;
}

RelayServer::Counters RelayServer::Stats() const {
  Platform::MutexLock lock(mutex_);
  return counters_;
}

void RelayServer::Serve() {
  // Read memory set up once for the thread's life; a coalesced run takes one slot.
  Transport::Net::CoalescedReceiver reader(kSlotSize);
  while (!stop_.load()) {
    const int ready = Transport::Net::PollReadable(&wake_, socket_.Fd(), 1000);
    if (!(ready & Transport::Net::kSocketReadable))
      continue;
    for (;;) {
      reader.Receive(socket_);
      {
        // Once for the whole read: only Stats and AddSession wait for it, and they are rare.
        Platform::MutexLock lock(mutex_);
        HandleRead(reader);
      }
      // Runs after the lock is released, so Stats and AddSession do not wait for these system
      // calls. The outbox has no lock of its own and is used by this thread alone.
      outbox_.Flush();
      if (!reader.Full())
        break;
    }
    // The thread clock counts from the thread's start, so the figure is assigned, not added. 2 s
    // and 500000000 ns give 2500000 microseconds.
    timespec cpu{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &cpu) == 0) {
      Platform::MutexLock lock(mutex_);
      counters_.serveCpuUs =
          static_cast<uint64_t>(cpu.tv_sec) * 1000000u + static_cast<uint64_t>(cpu.tv_nsec) / 1000u;
    }
  }
}

// The role is that of the end being sent to, whose own key and sequence are used; its first packet
// has sequence 1. The tag is written at once, hence Queue and not QueueUntagged. When framing
// fails nothing is queued, and a later Place may hand out the space again.
void RelayServer::SendTo(End& end, uint8_t role, RelayPacketType type, const uint8_t* sessionId,
                         const uint8_t* payload, size_t payloadLength) {
  const size_t size = Ice::kRelayHeaderSize + payloadLength;
  uint8_t* out = outbox_.Place(end.address, size);
  if (out == nullptr || !Ice::WriteRelayPacket(end.outKey, role, type, sessionId, ++end.outSequence,
                                               payload, payloadLength, out, size))
    return;
  outbox_.Queue(size);
}

// A read of kChunk + 3 datagrams makes two HandleChunk calls, of kChunk and then 3. Arrivals hold
// pointers, not copies, so each chunk must be handled before the reader receives again.
void RelayServer::HandleRead(const Transport::Net::CoalescedReceiver& reader) {
  Arrival arrivals[kChunk];
  size_t held = 0;
  reader.ForEach([&](const uint8_t* data, size_t length, const Address& from) {
    mutex_.AssertHeld(); // run in place, under the read's lock
    arrivals[held++] = Arrival{data, length, &from};
    if (held == kChunk) {
      HandleChunk(arrivals, held);
      held = 0;
    }
  });
  if (held > 0)
    HandleChunk(arrivals, held);
}

// The tags are checked first, all under their senders' keys at once: one by one they were most
// of the relay's time, and the relay's time is the path's delay.
void RelayServer::HandleChunk(const Arrival* arrivals, size_t count) {
  Ice::RelayHeader headers[kChunk];
  // A null entry marks an arrival whose header did not parse or whose session is unknown; the
  // second pass counts it as dropped. The pointers stay good because the lock is held and nothing
  // here adds or removes a session.
  Session* sessions[kChunk] = {};
  Transport::Crypto::SipMessage messages[kChunk];
  uint64_t tags[kChunk];
  size_t at[kChunk];
  size_t held = 0;
  for (size_t i = 0; i < count; ++i) {
    const Arrival& a = arrivals[i];
    if (!Ice::ParseRelayHeader(a.data, a.length, headers[i]))
      continue;
    auto it = sessions_.find(Key(headers[i].sessionId));
    if (it == sessions_.end())
      continue;
    sessions[i] = &it->second;
    const End& sender = it->second.ends[headers[i].role];
    Transport::Crypto::SipMessage& m = messages[held];
    std::memcpy(&m.k0, sender.inKey, 8); // little-endian host, as SipHash loads a key
    std::memcpy(&m.k1, sender.inKey + 8, 8);
    m.head = a.data;
    m.body = a.data + Ice::kRelayHeaderSize;
    m.bodyLength = a.length - Ice::kRelayHeaderSize;
    // Unusable arrivals leave no gap in messages, so at leads back to the arrival. If arrival 1 of
    // three is unusable, at holds 0 and 2, and tags[1] decides tagOk[2].
    at[held++] = i;
  }
  Transport::Crypto::SipHash24Batch(messages, held, Ice::kRelayTaggedHead, tags);
  Transport::Crypto::SecureZero(messages, sizeof(messages));
  bool tagOk[kChunk] = {};
  for (size_t k = 0; k < held; ++k)
    tagOk[at[k]] = Ice::RelayTagMatches(arrivals[at[k]].data, tags[k]);
  for (size_t i = 0; i < count; ++i) {
    if (sessions[i] == nullptr) {
      ++counters_.dropped;
      continue;
    }
    Session& session = *sessions[i];
    const Arrival& a = arrivals[i];
    // The address is looked at here and not in the first pass, because a hello earlier in the same
    // chunk may have just set it.
    if (headers[i].type != RelayPacketType::hello &&
        !session.ends[headers[i].role ^ 1].address.Empty())
      Forward(session, headers[i], a.data, a.length, *a.from, tagOk[i]);
    else
      Handle(session, headers[i], a.data, a.length, *a.from, tagOk[i]);
  }
}

// A hello, or a packet for an end the relay does not know yet.
void RelayServer::Handle(Session& session, const Ice::RelayHeader& header, const uint8_t* datagram,
                         size_t length, const Address& from, bool tagOk) {
  End& sender = session.ends[header.role];
  // The tag is checked first, so a packet with a wrong tag never reaches the replay window and
  // cannot use up a sequence number that a genuine packet will carry.
  if (!tagOk || !sender.window->Accept(header.sequence)) {
    ++counters_.dropped;
    return;
  }
  if (header.type == RelayPacketType::hello) {
    // A hello (re)announces the end, including after its address changed.
    sender.address = from;
    ++counters_.hellos;
    SendTo(sender, header.role, RelayPacketType::hello, header.sessionId, nullptr, 0);
    return;
  }
  // Only an end that announced itself from this very address may send through the relay.
  End& receiver = session.ends[header.role ^ 1];
  if (sender.address.Empty() || sender.address != from || receiver.address.Empty()) {
    ++counters_.dropped;
    return;
  }
  SendTo(receiver, header.role ^ 1, header.type, header.sessionId, datagram + Ice::kRelayHeaderSize,
         length - Ice::kRelayHeaderSize);
  ++counters_.forwarded;
}

// A packet for an end the relay knows, with the same checks in the same order as Handle's (tag,
// replay, sender's address), framed for the other end into the outbox, which writes its tag with
// the rest of its batch's as the batch leaves.
void RelayServer::Forward(Session& session, const Ice::RelayHeader& header, const uint8_t* datagram,
                          size_t length, const Address& from, bool tagOk) {
  End& sender = session.ends[header.role];
  const uint8_t role = header.role ^ 1;
  End& receiver = session.ends[role];
  if (!tagOk || !sender.window->Accept(header.sequence) || sender.address.Empty() ||
      sender.address != from) {
    ++counters_.dropped;
    return;
  }
  // One header replaces another of the same size, so the packet leaves as long as it came. Place
  // gives null for one longer than an outbox slot, which then counts as dropped.
  uint8_t* out = outbox_.Place(receiver.address, length);
  if (out == nullptr ||
      !Ice::FrameRelayPacket(role, header.type, header.sessionId, receiver.outSequence + 1,
                             datagram + Ice::kRelayHeaderSize, length - Ice::kRelayHeaderSize, out,
                             length)) {
    ++counters_.dropped;
    return;
  }
  // The number is taken up only once the packet is framed, so a failed one leaves no gap in the
  // receiver's sequence.
  ++receiver.outSequence;
  outbox_.QueueUntagged(length, receiver.outKey);
  ++counters_.forwarded;
}

namespace {

std::atomic<bool> gInterrupted{false};
void OnSignal(int) {
  gInterrupted.store(true);
}

// One "<session id hex> <secret hex>" text into the relay; the secret's copies are wiped.
bool AddSessionText(RelayServer& server, std::string idHex, std::string secretHex) {
  std::vector<uint8_t> id, secret;
  const bool ok = Transport::Encoding::HexDecode(idHex, id) &&
                  Transport::Encoding::HexDecode(secretHex, secret) && id.size() == 16 &&
                  secret.size() == 32;
  if (ok)
    server.AddSession(id.data(), secret.data());
  // Wiped whether or not the text was accepted, since a secret of the wrong length, for one, has
  // still been decoded into here.
  if (!secret.empty())
    Transport::Crypto::SecureZero(secret.data(), secret.size());
  Transport::Crypto::SecureZero(secretHex.data(), secretHex.size());
  return ok;
}

// Stops at the first bad line and returns false; sessions from the lines before it are then
// already in the server, and count says how many.
bool LoadSessions(const std::string& path, RelayServer& server, size_t& count) {
  std::ifstream in(path);
  if (!in)
    return false;
  std::string line;
  count = 0;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#')
      continue;
    std::istringstream fields(line);
    std::string idHex, secretHex;
    fields >> idHex >> secretHex;
    const bool ok = AddSessionText(server, std::move(idHex), std::move(secretHex));
    Transport::Crypto::SecureZero(line.data(), line.size());
    if (!ok)
      return false;
    ++count;
  }
  return true;
}

// Narrows the whole process to one processor before the serving thread exists, so that every
// thread of the relay inherits it.
bool PinToCpu(long cpu) {
  if (cpu < 0 || cpu >= CPU_SETSIZE)
    return false;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(static_cast<int>(cpu), &set);
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

} // namespace

// Gives one answer line per request line, which lets the other side pair them. An empty line, a
// bad add or a stats with an extra word gets "error".
void ServeRelayControl(RelayServer& server, std::istream& in, std::ostream& out) {
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string verb, idHex, secretHex;
    fields >> verb >> idHex >> secretHex;
    if (verb == "add" && AddSessionText(server, idHex, std::move(secretHex))) {
      out << "added " << idHex << '\n';
    } else if (verb == "stats" && idHex.empty()) {
      const RelayServer::Counters c = server.Stats();
      out << "stats " << c.hellos << ' ' << c.forwarded << ' ' << c.dropped << ' ' << c.serveCpuUs
          << '\n';
    } else {
      out << "error\n";
    }
    Transport::Crypto::SecureZero(line.data(), line.size());
    out.flush();
  }
}

int RunRelayCommand(int argc, char** argv) {
  std::string host = "127.0.0.1";
  unsigned port = 3479;
  std::string sessionsPath;
  bool control = false;
  long cpu = -1;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--host" && i + 1 < argc) {
      host = argv[++i];
    } else if (arg == "--port" && i + 1 < argc) {
      port = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 10));
    } else if (arg == "--sessions" && i + 1 < argc) {
      sessionsPath = argv[++i];
    } else if (arg == "--control") {
      control = true;
    } else if (arg == "--cpu" && i + 1 < argc) {
      char* end = nullptr;
      cpu = std::strtol(argv[++i], &end, 10);
      // Text such as "3x" leaves end at the x, and a negative number must not pass for the -1 that
      // means no pinning.
      if (*end != '\0' || cpu < 0)
        cpu = CPU_SETSIZE; // refused below
    } else if (arg == "--help" || arg == "-h") {
      std::printf("usage: relay (--sessions FILE | --control) [--host 127.0.0.1|::1] [--port 3479] "
                  "[--cpu N]\n"
                  "FILE: one \"<session id, 32 hex digits> <secret, 64 hex digits>\" per line\n"
                  "--control: sessions come on standard input as \"add <id> <secret>\" (answered\n"
                  "  \"added <id>\"); \"stats\" answers \"stats <hellos> <forwarded> <dropped> "
                  "<cpu us>\";\n"
                  "  the relay stops when its input ends\n"
                  "--cpu N: the relay runs on that processor alone\n");
      return 0;
    } else {
      std::fprintf(stderr, "relay: unknown argument %s\n", argv[i]);
      return 2;
    }
  }
  if (port > 65535 || !(host == "127.0.0.1" || host == "::1")) {
    std::fprintf(stderr, "relay: listens on 127.0.0.1 or ::1 only\n");
    return 2;
  }
  if (cpu != -1 && !PinToCpu(cpu)) {
    std::fprintf(stderr, "relay: cannot run on processor %ld alone\n", cpu);
    return 2;
  }
  RelayServer server;
  size_t count = 0;
  // True when both sources of sessions are given, or neither.
  if (control ? !sessionsPath.empty() : sessionsPath.empty()) {
    std::fprintf(stderr, "relay: takes its sessions from a file or from --control, one of them\n");
    return 2;
  }
  if (!control && !LoadSessions(sessionsPath, server, count)) {
    std::fprintf(stderr, "relay: cannot read sessions file\n");
    return 2;
  }
  Status s = server.Start(host, static_cast<uint16_t>(port));
  if (!s.IsOk()) {
    std::fprintf(stderr, "relay: %s\n", s.detail.c_str());
    return 1;
  }
  // RelayProcess reads this as the child's first line and takes the port from it, so its wording
  // and its place before any answer matter. The flush is needed because output to a pipe is held
  // in a buffer.
  std::printf("relay listening on %s sessions=%zu\n", server.ListenAddress().ToString().c_str(),
              count);
  std::fflush(stdout);
  if (control) {
    ServeRelayControl(server, std::cin, std::cout);
    server.Stop();
    return 0;
  }
  std::signal(SIGINT, OnSignal);
  std::signal(SIGTERM, OnSignal);
  while (!gInterrupted.load()) {
    // The flag is looked at about ten times a second, and a signal handled by this thread also
    // cuts the sleep short.
    timespec ts{0, 100 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  server.Stop();
  return 0;
}

} // namespace Quorvane::Lab
