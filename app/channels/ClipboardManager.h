#pragma once
// Keeps the desktop clipboard and the machine's clipboard in step during a session: text and PNG
// images whole, one message each way; files as an offer whose contents move only when pasted.
// Every message is a type-15 stream message whose body starts with the 16-byte clipboard header.
// The link loses what was in flight when it moves to another connection (a failover, a renewal),
// and chunks carry no way to ask for the rest: a fetch that was under way then asks for all of
// its files again (at the next poll, or at once when a chunk shows the gap).
//
// Threads: Start, Stop, Receive, SetSessionPolicy, SetCopyToHostAllowed, SetStatusSink and
// WaitForFile run on the main thread, which is also the only thread that touches the pasteboard.
// The clipboard queue runs the poll, every send and all file work; it never waits for the main
// thread: the main thread reads the clipboard and hands the contents over. The receive state of
// an incoming offer is guarded by `recvMutex_`, so a paste waiting on the main thread reads it
// without queueing behind a transfer. Queued work holds the manager weakly.

#include "app/channels/InputTypes.h"
#include "app/stream/link/LinkDelegates.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Clock.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Mutex.h"
#include "platform/core/Required.h"
#include "platform/core/SerialQueue.h"
#include "wire/ClipManifest.h"
#include "wire/StreamMessages.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace Quorvane::Channels {

enum class ClipboardFormat : uint8_t { text = 1, png = 3, fileList = 4, fileChunk = 5 };

namespace ClipboardFlags {
inline constexpr uint8_t offer = 0x01;
inline constexpr uint8_t request = 0x02;
inline constexpr uint8_t data = 0x04;
inline constexpr uint8_t firstChunk = 0x08;
inline constexpr uint8_t lastChunk = 0x10;
} // namespace ClipboardFlags

// One framed type-15 message: envelope, clipboard header, payload.
std::vector<uint8_t> MakeClipboardMessage(const Stream::QuorvaneClipboardHeader& header,
                                          std::span<const uint8_t> payload);
// The envelope and clipboard header of a message of `payloadSize` bytes of payload, appended to
// `out` (kClipboardHeadBytes); a file chunk is read into place behind them.
inline constexpr size_t kClipboardHeadBytes =
    Stream::StreamMessageHeader::kSize + Stream::QuorvaneClipboardHeader::kSize;
void AppendClipboardHead(const Stream::QuorvaneClipboardHeader& header, size_t payloadSize,
                         std::vector<uint8_t>& out);

struct ClipboardEnvironment {
  // A manager made without one of these would fail only when the user first copies a file.
  Platform::Required<Platform::Pasteboard*> pasteboard; // main thread
  Platform::Required<Platform::MainExecutor*> main;
  Platform::Required<Platform::SerialQueue*> queue; // the clipboard queue
  Platform::Required<Platform::Clock*> clock;
  Platform::Required<LogSink> log;
  // Folder that receives incoming files (created with mode 0700), e.g.
  // $XDG_CACHE_HOME/quorvane/clipboard.
  Platform::Required<std::string> receiveRoot;
  // Turns the main loop for up to about 50 ms while a paste waits for its files.
  Platform::RequiredFn<void()> pumpMainLoop;
  // "12.3 MB" (DesktopByteCount in the program).
  Platform::RequiredFn<std::string(uint64_t)> formatBytes;
  // Waits on the clipboard queue while the link's send queue is full (SleepingBackOff in the
  // program).
  Platform::RequiredFn<void(std::chrono::milliseconds)> backOff;
};

// A size as the desktop's file manager counts it, in powers of 1000 ("12.3 MB").
std::string DesktopByteCount(uint64_t bytes);
// Sleeps the calling thread (the clipboard queue) for `wait`.
void SleepingBackOff(std::chrono::milliseconds wait);

class ClipboardManager : public std::enable_shared_from_this<ClipboardManager> {
public:
  static constexpr auto kPollInterval = std::chrono::milliseconds(200);
  static constexpr auto kFlashDuration = std::chrono::milliseconds(4000);
  static constexpr auto kPolicyWait = std::chrono::milliseconds(3000);
  static constexpr auto kPasteWait = std::chrono::seconds(120);
  // How long a file transfer waits for a full send queue to drain before it gives up.
  static constexpr auto kSendStall = std::chrono::seconds(10);
  static constexpr auto kSendRetry = std::chrono::milliseconds(2);
  static constexpr uint32_t kChunkBytes = 0x20000;
  static constexpr uint32_t kMaxOfferFiles = Stream::ClipManifest::kMaxEntries;

  static std::shared_ptr<ClipboardManager> Create(ClipboardEnvironment env);
  ~ClipboardManager();

  // Main thread. An empty text clears the status line.
  void SetStatusSink(std::function<void(const std::string&)> sink);
  void Start(std::weak_ptr<Stream::StreamTransport> transport);
  void Stop();
  // The session's policy from the machine. Until it lands (at most kPolicyWait after Start) no
  // local change is sent.
  void SetSessionPolicy(bool copyToHost, bool copyFromHost);
  void SetCopyToHostAllowed(bool allowed);
  void Receive(const Stream::QuorvaneClipboardHeader& header, std::span<const uint8_t> data);
  // Main thread: `count` of the machine's clipboard messages were lost on the way in (the link's
  // clipboard lane was full). A file receive under way cannot complete: it is abandoned with the
  // error the user sees, rather than left waiting for chunks that will not come.
  void ReceiveLost(uint64_t count);
  // The provider behind each offered item: the local path once every file of offer `seq` is
  // here, none when the offer failed, was replaced or the wait ran out.
  std::optional<std::string> WaitForFile(size_t index, uint16_t seq);

  // For tests: the current incoming receive folder, empty when none; the next offer's number.
  std::string ReceiveDirForTesting();
  void SetNextOfferSeqForTesting(uint16_t seq) { nextOfferSeq_ = seq; }

private:
  explicit ClipboardManager(ClipboardEnvironment env);

  struct Snapshot;      // what the main thread read off the clipboard
  struct IncomingOffer; // an incoming offer

  // Clipboard queue.
  void SchedulePoll(uint64_t generation);
  void Poll(uint64_t generation);
  void SendSnapshot(const Snapshot& snapshot);
  void SendFileOffer(const std::vector<std::string>& paths);
  void SendNoFiles();
  void OnHostRequest(uint16_t seq);
  void OnHostOffer(uint16_t seq, std::vector<uint8_t> manifest);
  void FetchOfferedFiles(const std::string& reason);
  void SendFetchRequest(uint16_t seq);
  void OnFileChunk(const Stream::QuorvaneClipboardHeader& header, std::vector<uint8_t> data);
  // The seq to ask for again when the chunk showed a gap its fetch can recover from.
  std::optional<uint16_t> TakeFileChunkLocked(const Stream::QuorvaneClipboardHeader& header,
                                              const std::vector<uint8_t>& data)
      QV_REQUIRES(recvMutex_);
  // A fetch whose connection was replaced since it asked is started over: the request or part of
  // the answer may have been lost with the old connection, and the protocol has no way to ask
  // for the rest, only for all of it again. Answers the seq to ask for; none when nothing
  // changed.
  std::optional<uint16_t> RestartFetchIfReplacedLocked(const std::string& why)
      QV_REQUIRES(recvMutex_);
  // A gap in the chunks: started over when the connection was replaced, else the machine broke
  // its transfer and the receive is given up.
  std::optional<uint16_t> RestartOrAbandonLocked(const std::string& reason) QV_REQUIRES(recvMutex_);
  void RefetchAfterReplacement(); // each poll
  uint64_t ConnectionsReplaced() const;
  void AbandonReceive(const std::string& reason) QV_REQUIRES(recvMutex_);
  void WithdrawPendingOffer(const char* reason) QV_REQUIRES(recvMutex_);
  void FinishFileLocked(size_t index) QV_REQUIRES(recvMutex_);
  bool PrepareReceive(uint16_t seq, std::vector<Stream::ClipManifest::Entry> entries);
  // What the link made of the message; not_established when there is no link.
  Stream::SendResult Send(const Stream::QuorvaneClipboardHeader& header,
                          std::span<const uint8_t> payload);
  Stream::SendResult SendMessage(std::span<const uint8_t> message);
  void FlashStatus(const std::string& text);
  void ShowProgress(const std::string& text);
  void SetStatus(const std::string& text);

  // Main thread.
  void ReadAndHandOver();
  std::shared_ptr<Snapshot> ReadSnapshot(); // turns the main loop while the owner answers
  void ApplyHostData(uint8_t format, std::vector<uint8_t> data);
  void DispatchFromHost(const Stream::QuorvaneClipboardHeader& header, std::vector<uint8_t> bytes);
  void ReleaseHeldFromHost(); // the policy landed or the wait ran out
  void DropHeldFromHost();
  void OfferToPasteboard(size_t count, uint16_t seq);
  void RecordOwnWrite();

  void Log(const std::string& line) const;
  std::string BytesText(uint64_t bytes) const;

  ClipboardEnvironment env_;

  // Main thread.
  std::weak_ptr<Stream::StreamTransport> mainTransport_;
  bool copyFromHostAllowed_ = true;
  bool toldCopyFromBlocked_ = false;
  bool reading_ = false;             // a main-thread read is under way
  int64_t lastReadChangeCount_ = -1; // the clipboard's count when it was last read whole
  bool fromPolicyKnown_ = false;
  std::chrono::steady_clock::time_point mainStartedAt_{};
  struct HeldFromHost {
    Stream::QuorvaneClipboardHeader header;
    std::vector<uint8_t> bytes;
  };
  std::optional<HeldFromHost> heldFromHost_; // the machine's latest copy, before the policy
  Platform::TimerHandle heldTimer_;

  // Written on the main thread, read by the queue; a stale read there costs an extra look, which
  // the main thread's read settles against the exact count.
  std::atomic<int64_t> lastChangeCount_{0};
  std::atomic<int64_t> lastAppliedChangeCount_{-1};
  std::atomic<uint64_t> pollGeneration_{0}; // a new start or a stop ends the running poll

  // Guards the fields below that both threads touch; never held while sending or calling out.
  // Lock order: recvMutex_ before stateMutex_.
  mutable Platform::Mutex stateMutex_;
  std::weak_ptr<Stream::StreamTransport> transport_ QV_GUARDED_BY(stateMutex_);
  bool copyToHostAllowed_ QV_GUARDED_BY(stateMutex_) = true;
  bool policyKnown_ QV_GUARDED_BY(stateMutex_) = false;
  std::chrono::steady_clock::time_point startedAt_ QV_GUARDED_BY(stateMutex_);
  std::function<void(const std::string&)> statusSink_;

  // Clipboard queue only.
  bool toldCopyBlocked_ = false;
  std::vector<std::string> offeredPaths_;
  uint16_t offeredSeq_ = 0;
  uint16_t nextOfferSeq_ = 1;
  uint64_t statusGen_ = 0;
  std::chrono::steady_clock::time_point lastStatusAt_{};
  bool anyStatusShown_ = false;

  // The incoming offer: written on the queue, read by waiting pastes.
  mutable Platform::Mutex recvMutex_;
  std::unique_ptr<IncomingOffer> recv_ QV_GUARDED_BY(recvMutex_);
};

} // namespace Quorvane::Channels
