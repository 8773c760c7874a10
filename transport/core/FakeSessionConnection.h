/*
 * Replaces the network with in-memory queues, flags and counters. Bytes a test feeds wait in a
 * per-channel buffer or a datagram queue until the session reads them, and a read empties what it
 * returns. Session writes go the other way into one log in call order, streams and datagrams
 * together; stream lengths also count as unacknowledged if acks were held before the write.
 * Nothing depends on a clock: expiry, round trip, packet counts and the proof result are whatever
 * was last set, so a test scripts them before the session asks.
 */
#pragma once
// A scripted connection for the session's tests: records what the session writes, delivers what
// the test feeds, and acknowledges stream bytes only when told to.
//
// Threads: the test thread scripts it while the session I/O thread drives it; m_ guards
// everything and is never held while the write hook runs.

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "transport/core/SessionConnection.h"

namespace Quorvane::Transport {

class FakeSessionConnection : public SessionConnection {
public:
  struct Written {
    bool datagram = false;
    // Datagrams are recorded with 0 here, which is also a valid stream channel, so check the
    // datagram flag first.
    uint8_t channel = 0;
    std::vector<uint8_t> bytes;
    int flushesBefore = 0; // Flush calls the connection had seen when this was written
  };

  // ---- scripting (test thread) ----
  void FeedStream(uint8_t channel, const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> l(m_);
    // Appends after bytes still unread, so two feeds can come out of one read as a single run with
    // no boundary between them.
    auto& rx = rx_[channel];
    rx.insert(rx.end(), bytes.begin(), bytes.end());
    // Counted when fed, not when read, so the statistics show arrival even while the session
    // leaves the bytes waiting.
    recvBytes_ += bytes.size();
  }
  void FeedDatagram(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> l(m_);
    datagramsIn_.push_back(bytes);
    recvBytes_ += bytes.size();
  }
  // Bytes fed on the channel that the session has not read yet.
  size_t Unread(uint8_t channel) {
    std::lock_guard<std::mutex> l(m_);
    auto it = rx_.find(channel);
    return it == rx_.end() ? 0 : it->second.size();
  }
  // Also switches automatic acknowledgement back on. After HoldAcks, writes of 100 and 50 bytes
  // leave 150 unacknowledged; this drops the count to 0, and later writes add nothing.
  void AckAll() {
    std::lock_guard<std::mutex> l(m_);
    unacked_.clear();
    autoAck_ = true;
  }
  // Affects only writes made from now on; those already acknowledged automatically are not counted
  // again.
  void HoldAcks() {
    std::lock_guard<std::mutex> l(m_);
    autoAck_ = false;
  }
  // Marks the connection closed as well, so IsClosed and PeerError agree. SetClosed gives the
  // other case, a close with no peer error to report.
  void SetPeerError(bool app, uint64_t code, std::string reason) {
    std::lock_guard<std::mutex> l(m_);
    peerError_ = true;
    peerErr_ = {app, code, std::move(reason)};
    closed_ = true;
  }
  // Every statistics read shows progress: a peer that answers everything at once.
  void SetChatty(bool chatty) {
    std::lock_guard<std::mutex> l(m_);
    chatty_ = chatty;
  }
  void SetRelayAddress(const Net::Address& a) {
    std::lock_guard<std::mutex> l(m_);
    relayAddress_ = a;
  }
  void AddPathEvent(ConnectionPathEvent e) {
    std::lock_guard<std::mutex> l(m_);
    pathEvents_.push_back(e);
  }
  // One per I/O loop pass of a session that owns this connection.
  int Flushes() {
    std::lock_guard<std::mutex> l(m_);
    return flushes_;
  }
  int Keepalives() {
    std::lock_guard<std::mutex> l(m_);
    return keepalives_;
  }
  int CidIssues() {
    std::lock_guard<std::mutex> l(m_);
    return cidIssues_;
  }
  // Runs on the I/O thread after each stream write, outside the connection's lock.
  void OnStreamWrite(std::function<void()> hook) {
    std::lock_guard<std::mutex> l(m_);
    onStreamWrite_ = std::move(hook);
  }
  void SetClosed() {
    std::lock_guard<std::mutex> l(m_);
    closed_ = true;
  }
  void SetProof(ProofState state, std::vector<uint8_t> leftover = {}) {
    std::lock_guard<std::mutex> l(m_);
    proof_ = state;
    leftover_ = std::move(leftover);
  }
  void SetPeer(const Net::Address& a) {
    std::lock_guard<std::mutex> l(m_);
    peer_ = a;
  }
  // Packets "sent" per Flush; 0 makes the session hear nothing of its own sends.
  void SetPacketsPerFlush(uint64_t n) {
    std::lock_guard<std::mutex> l(m_);
    packetsPerFlush_ = n;
  }
  void SetRtt(uint32_t ms) {
    std::lock_guard<std::mutex> l(m_);
    rtt_ = ms;
  }
  // What the connection's next expiry and its wait for an answer read (TimeoutUs, AwakeUs).
  void SetWaits(uint64_t timeoutUs, uint64_t awakeUs) {
    std::lock_guard<std::mutex> l(m_);
    timeoutUs_ = timeoutUs;
    awakeUs_ = awakeUs;
  }
  // Returns a copy, so the test can inspect it while the I/O thread keeps writing.
  std::vector<Written> Writes() {
    std::lock_guard<std::mutex> l(m_);
    return writes_;
  }
  // Joins the channel's writes in order and loses the boundaries between them; use Writes when the
  // split matters.
  std::vector<uint8_t> StreamWritten(uint8_t channel) {
    std::lock_guard<std::mutex> l(m_);
    std::vector<uint8_t> out;
    for (const auto& w : writes_)
      if (!w.datagram && w.channel == channel)
        out.insert(out.end(), w.bytes.begin(), w.bytes.end());
    return out;
  }
  bool Aborted() {
    std::lock_guard<std::mutex> l(m_);
    return aborted_;
  }
  std::string AbortReason() {
    std::lock_guard<std::mutex> l(m_);
    return abortReason_;
  }
  int CloseCalls() {
    std::lock_guard<std::mutex> l(m_);
    return closeCalls_;
  }
  int RepeatCalls() {
    std::lock_guard<std::mutex> l(m_);
    return repeats_;
  }
  uint64_t CloseCode() {
    std::lock_guard<std::mutex> l(m_);
    return closeCode_;
  }

  // ---- SessionConnection ----
  bool AcceptsSource(const Net::Address& from) override {
    // Compares with the current peer, so after SetPeer moves to a new address, packets from the
    // old one are refused.
    std::lock_guard<std::mutex> l(m_);
    return from == peer_;
  }
  // Only the length is counted and the payload is dropped. Content reaches the session through
  // FeedStream and FeedDatagram instead.
  bool Receive(const uint8_t*, size_t length, const Net::Address&, uint64_t) override {
    std::lock_guard<std::mutex> l(m_);
    recvBytes_ += length;
    return true;
  }
  bool OwnsPacket(const uint8_t*, size_t) override { return false; }
  // Fixed; SetWaits changes the microsecond values only.
  uint64_t TimeoutMs() override { return 1000; }
  uint64_t TimeoutUs() override {
    std::lock_guard<std::mutex> l(m_);
    return timeoutUs_;
  }
  uint64_t AwakeUs() override {
    std::lock_guard<std::mutex> l(m_);
    return awakeUs_;
  }
  void OnTimeout() override {}
  Status Flush(uint64_t, uint64_t* packetsSent) override {
    std::lock_guard<std::mutex> l(m_);
    ++flushes_;
    if (packetsSent)
      *packetsSent = packetsPerFlush_;
    // Each pretend packet counts as 100 bytes: with 3 packets per flush, sentBytes_ grows by 300 a
    // call.
    sentBytes_ += packetsPerFlush_ * 100;
    return Status::Ok();
  }
  void SendKeepalive(uint64_t) override {
    std::lock_guard<std::mutex> l(m_);
    ++keepalives_;
  }
  int64_t WriteStream(uint8_t channel, const uint8_t* data, size_t length) override {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> l(m_);
      // Takes the whole write, never part of it. The flush count places it in time: two stream
      // writes carrying the same number fell between the same two flushes.
      writes_.push_back({false, channel, std::vector<uint8_t>(data, data + length), flushes_});
      if (!autoAck_)
        unacked_[channel] += length;
      // Copied under the lock and run after it is released, because the hook may call scripting
      // methods such as FeedStream or AckAll. They lock m_ again, which would deadlock on a
      // non-recursive mutex.
      hook = onStreamWrite_;
    }
    if (hook)
      hook();
    return static_cast<int64_t>(length);
  }
  uint64_t UnackedBytes(uint8_t channel) override {
    std::lock_guard<std::mutex> l(m_);
    auto it = unacked_.find(channel);
    return it == unacked_.end() ? 0 : it->second;
  }
  // Appends to out without clearing it and returns the number of bytes added; an empty channel
  // gives 0, never an error.
  int64_t ReadStream(uint8_t channel, std::vector<uint8_t>& out) override {
    std::lock_guard<std::mutex> l(m_);
    auto& rx = rx_[channel];
    out.insert(out.end(), rx.begin(), rx.end());
    int64_t n = static_cast<int64_t>(rx.size());
    rx.clear();
    return n;
  }
  std::vector<uint8_t> ReadableChannels() override {
    std::lock_guard<std::mutex> l(m_);
    std::vector<uint8_t> out;
    // A drained channel keeps its empty map entry, hence the test. The map's ordering returns
    // channels in ascending order.
    for (const auto& [ch, rx] : rx_)
      if (!rx.empty())
        out.push_back(ch);
    return out;
  }
  int64_t SendDatagram(const uint8_t* data, size_t length) override {
    std::lock_guard<std::mutex> l(m_);
    writes_.push_back({true, 0, std::vector<uint8_t>(data, data + length)});
    return static_cast<int64_t>(length);
  }
  size_t ReceiveDatagrams(const std::function<void(const uint8_t*, size_t)>& handler) override {
    std::deque<std::vector<uint8_t>> in;
    {
      std::lock_guard<std::mutex> l(m_);
      // Takes the whole queue at once so that the handlers run unlocked. A datagram fed from
      // inside a handler waits for the next call.
      in.swap(datagramsIn_);
    }
    for (const auto& d : in)
      handler(d.data(), d.size());
    return in.size();
  }
  bool IsEstablished() override { return true; }
  bool IsClosed() override {
    std::lock_guard<std::mutex> l(m_);
    return closed_ || aborted_;
  }
  bool PeerError(ConnectionPeerError* out) override {
    std::lock_guard<std::mutex> l(m_);
    if (!peerError_)
      return false;
    if (out)
      *out = peerErr_;
    return true;
  }
  ConnectionStats PathStats() override {
    std::lock_guard<std::mutex> l(m_);
    ConnectionStats s;
    // A read changes state here: each call raises the received count by one, so two successive
    // reads never look idle.
    if (chatty_)
      ++recvBytes_;
    s.rttMs = rtt_;
    s.minRttMs = rtt_;
    s.sentBytes = sentBytes_;
    s.recvBytes = recvBytes_;
    return s;
  }
  ConnectionSendFigures SendFigures() override { return {}; }
  Net::Address CurrentPeer() override {
    std::lock_guard<std::mutex> l(m_);
    return peer_;
  }
  bool IsOnRelayPath() override { return false; }
  Net::Address RelayAddress() override {
    std::lock_guard<std::mutex> l(m_);
    return relayAddress_;
  }
  std::vector<ConnectionPathEvent> TakePathEvents() override {
    std::lock_guard<std::mutex> l(m_);
    // The move leaves the member empty, so each event is handed out once.
    return std::move(pathEvents_);
  }
  void IssueConnectionIds() override {
    std::lock_guard<std::mutex> l(m_);
    ++cidIssues_;
  }
  // Records the call without closing: IsClosed stays as it was until SetClosed, SetPeerError or
  // Abort. A repeated call overwrites the code, and the result is false once aborted.
  bool CloseWithCode(uint64_t code, const std::string&, uint64_t) override {
    std::lock_guard<std::mutex> l(m_);
    ++closeCalls_;
    closeCode_ = code;
    return !aborted_;
  }
  void RepeatClose(uint64_t) override {
    std::lock_guard<std::mutex> l(m_);
    ++repeats_;
  }
  void Abort(const char* reason) override {
    std::lock_guard<std::mutex> l(m_);
    // The first reason is kept, so a later abort cannot hide what ended the connection. The reason
    // must not be null, since it is copied into a string.
    if (!aborted_)
      abortReason_ = reason;
    aborted_ = true;
  }
  // Reports the scripted state and does not advance it, however often it is called.
  ProofState StepProof(uint64_t) override {
    std::lock_guard<std::mutex> l(m_);
    return proof_;
  }
  ErrorCode ProofError() override { return ErrorCode::binding_failed; }
  const char* ProofWhy() override { return "mac"; }
  std::vector<uint8_t> TakeProofLeftover() override {
    std::lock_guard<std::mutex> l(m_);
    return std::move(leftover_);
  }

private:
  std::mutex m_;
  std::map<uint8_t, std::vector<uint8_t>> rx_;
  std::deque<std::vector<uint8_t>> datagramsIn_;
  std::vector<Written> writes_;
  std::map<uint8_t, uint64_t> unacked_;
  bool autoAck_ = true;
  std::function<void()> onStreamWrite_;
  bool chatty_ = false;
  bool peerError_ = false;
  ConnectionPeerError peerErr_;
  bool closed_ = false;
  bool aborted_ = false;
  std::string abortReason_;
  // Verified from the start, so only tests about the proof need to call SetProof.
  ProofState proof_ = ProofState::verified;
  std::vector<uint8_t> leftover_;
  Net::Address peer_;
  Net::Address relayAddress_;
  std::vector<ConnectionPathEvent> pathEvents_;
  int cidIssues_ = 0;
  int flushes_ = 0;
  uint64_t packetsPerFlush_ = 0;
  uint32_t rtt_ = 20;
  uint64_t timeoutUs_ = 1000000;
  uint64_t awakeUs_ = 0;
  uint64_t sentBytes_ = 0;
  uint64_t recvBytes_ = 0;
  int keepalives_ = 0;
  int closeCalls_ = 0;
  int repeats_ = 0;
  uint64_t closeCode_ = 0;
};

} // namespace Quorvane::Transport
