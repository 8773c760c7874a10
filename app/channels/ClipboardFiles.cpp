// File offers both ways: the outgoing offer and its streaming, the incoming offer, its receive
// folder and its chunks, and the paste that waits for them.
#include "app/channels/ClipboardManager.h"
#include "app/channels/ClipboardReceive.h"

#include <glib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

namespace Quorvane::Channels {

using Stream::ClipManifest;
using Stream::QuorvaneClipboardHeader;

namespace {

// Only a count of 1 keeps the bare noun, so zero reads "0 files". It just appends an s, so it
// suits nouns with a regular plural.
std::string Plural(size_t count, const char* noun) {
  return std::to_string(count) + " " + noun + (count == 1 ? "" : "s");
}

// Removes a receive folder we made: it holds only regular files written by us; links are
// removed, never followed.
void RemoveReceiveDir(const std::string& dir) {
  // O_NOFOLLOW makes the open fail when dir itself is a link, so the folder behind a link is never
  // emptied. rmdir at the end fails on a link too and leaves it in place.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    if (DIR* listing = ::fdopendir(fd)) {
      while (dirent* entry = ::readdir(listing)) {
        // Names are removed relative to the opened folder, so swapping the path meanwhile cannot
        // redirect the deletions. With flag 0 a subfolder is not removed; rmdir then fails and the
        // folder stays.
        if (strcmp(entry->d_name, ".") != 0 && strcmp(entry->d_name, "..") != 0)
          ::unlinkat(fd, entry->d_name, 0);
      }
      ::closedir(listing); // closes fd
    } else {
      ::close(fd);
    }
  }
  ::rmdir(dir.c_str());
}

// The receive root, made private to this user; none when it is not a folder of ours.
bool EnsurePrivateDir(const std::string& path) {
  // The mode applies only to folders created here. One that already existed keeps its own mode,
  // which is why chmod follows at the end.
  if (g_mkdir_with_parents(path.c_str(), 0700) != 0)
    return false;
  struct stat st {};
  // lstat sees a link as a link, so a link to a folder fails the S_ISDIR test. This check has to
  // come before chmod, which follows links and would change the folder behind one.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
    return false;
  return ::chmod(path.c_str(), 0700) == 0;
}

} // namespace

// Withdraws whatever was offered before. offeredSeq_ keeps its value, so it is the emptied
// offeredPaths_ that makes OnHostRequest ignore a late request with the old number. The message
// carries the data flag, not the offer flag.
void ClipboardManager::SendNoFiles() {
  offeredPaths_.clear();
  QuorvaneClipboardHeader header;
  header.format = static_cast<uint8_t>(ClipboardFormat::fileList);
  header.flags = ClipboardFlags::data | ClipboardFlags::firstChunk | ClipboardFlags::lastChunk;
  header.totalSize = header.chunkSize = 4;
  const uint8_t zero[4] = {0, 0, 0, 0};
  Send(header, zero);
}

// Filters the paths, checks the limits on what is left, and remembers the accepted paths for
// OnHostRequest to open later. entries and accepted grow in step: position i in the manifest is
// offeredPaths_[i], and chunks identify files by that position alone.
void ClipboardManager::SendFileOffer(const std::vector<std::string>& paths) {
  std::vector<ClipManifest::Entry> entries;
  std::vector<std::string> accepted;
  uint64_t total = 0;
  for (const auto& path : paths) {
    struct stat st {};
    // A single file over the limit is skipped like a folder, while files that pass it only
    // together refuse the whole offer below.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        static_cast<uint64_t>(st.st_size) > ClipManifest::kMaxTotalBytes)
      continue; // folders, links and devices are not offered
    // The machine takes names as UTF-8 and refuses the whole offer for one that is not.
    gchar* base = g_filename_display_basename(path.c_str());
    // The entry's string copies the name, so base can be freed at once. The display name goes only
    // into the manifest; the file is later opened by its original path, which may hold other
    // bytes.
    entries.push_back({base, static_cast<uint64_t>(st.st_size)});
    g_free(base);
    accepted.push_back(path);
    total += static_cast<uint64_t>(st.st_size);
  }
  // The limit is inclusive: sizes 0x20000000 and 0x20000001 add up to 0x40000001, one byte past 1
  // GiB, and are refused. The notice is built before accepted is cleared because it quotes the
  // count.
  if (total > ClipManifest::kMaxTotalBytes) {
    FlashStatus("These " + std::to_string(accepted.size()) + " files are " + BytesText(total) +
                " together — over the 1 GB clipboard limit");
    accepted.clear();
  } else if (accepted.size() > kMaxOfferFiles) {
    // The machine refuses a larger list, and file indexes must fit the chunk header.
    FlashStatus("These " + std::to_string(accepted.size()) + " files are more than the " +
                std::to_string(kMaxOfferFiles) + " the clipboard can offer at once");
    accepted.clear();
  }
  // Reached both when nothing could be offered and when a limit was passed. Sending the empty list
  // rather than nothing also replaces an earlier offer, so its files can no longer be requested.
  if (accepted.empty()) {
    SendNoFiles();
    return;
  }
  std::vector<uint8_t> manifest = ClipManifest::Encode(entries);
  offeredSeq_ = nextOfferSeq_;
  // Wraps past zero: after 65535 comes 1, so no offer is numbered 0 by this step.
  nextOfferSeq_ = nextOfferSeq_ == 65535 ? 1 : static_cast<uint16_t>(nextOfferSeq_ + 1);
  offeredPaths_ = std::move(accepted);
  QuorvaneClipboardHeader header;
  header.format = static_cast<uint8_t>(ClipboardFormat::fileList);
  header.flags = ClipboardFlags::offer | ClipboardFlags::firstChunk | ClipboardFlags::lastChunk;
  header.sequence = offeredSeq_;
  header.totalSize = header.chunkSize = static_cast<uint32_t>(manifest.size());
  Send(header, manifest);
  Log("[Clipboard] sent OFFER seq=" + std::to_string(offeredSeq_) +
      " files=" + std::to_string(offeredPaths_.size()));
}

// Streams all offered files in offer order, and runs until they are sent or the link gives up.
// offeredPaths_ is left as it is, so the same request can come again and gets the full answer
// again.
void ClipboardManager::OnHostRequest(uint16_t seq) {
  bool allowed;
  bool linked;
  {
    // The two answers are copied out so that stateMutex_ is not held during the long streaming
    // below.
    Platform::MutexLock lock(stateMutex_);
    allowed = copyToHostAllowed_;
    linked = !transport_.expired();
  }
  // When offer 5 has been replaced by offer 6, a request for 5 ends here instead of getting the
  // files of 6. An emptied offer and a vanished link end here as well.
  if (seq != offeredSeq_ || offeredPaths_.empty() || !linked) {
    Log("[Clipboard] REQUEST seq=" + std::to_string(seq) +
        " doesn't match offered seq=" + std::to_string(offeredSeq_) + " — ignoring");
    return;
  }
  if (!allowed) {
    Log("[Clipboard] REQUEST seq=" + std::to_string(seq) +
        " refused: copying to the machine is turned off");
    return;
  }
  Log("[Clipboard] REQUEST seq=" + std::to_string(seq) + " — streaming " +
      std::to_string(offeredPaths_.size()) + " file(s)");
  // This first pass only provides the divisor for the percentage. A file that cannot be examined
  // adds nothing, and the real size is taken again when the file is opened.
  uint64_t total = 0;
  for (const auto& path : offeredPaths_) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0)
      total += static_cast<uint64_t>(st.st_size);
  }
  // Counts every byte the link took, including those of a file that is cut short later. sentFiles
  // counts only files whose last chunk was taken.
  uint64_t sent = 0;
  size_t sentFiles = 0;
  size_t unread = 0;
  // A chunk the link did not take leaves a hole the other side cannot fill: the transfer ends.
  bool linkLost = false;
  // Each chunk is read into place behind its headers, so its bytes are copied once more only
  // into the link's queue.
  std::vector<uint8_t> message(kClipboardHeadBytes + kChunkBytes);
  std::vector<uint8_t> head;
  // Expects the payload to be in message already, behind the space for the headers. The head must
  // fill exactly kClipboardHeadBytes, or payload and headers would not join up. Returns false once
  // the link has refused a chunk, and the loops below stop on that.
  auto sendChunk = [&](const QuorvaneClipboardHeader& header, size_t payloadSize) {
    head.clear();
    AppendClipboardHead(header, payloadSize, head);
    std::copy(head.begin(), head.end(), message.begin());
    const std::span<const uint8_t> bytes(message.data(), kClipboardHeadBytes + payloadSize);
    Stream::SendResult result = SendMessage(bytes);
    // Files outrun the link: a full send queue drains as the machine reads, so the chunk waits
    // for room rather than breaking the transfer; only a queue that stays full ends it.
    const auto stalledSince = env_.clock->MonotonicNow();
    // Only a full queue is retried; any other refusal, such as a closed link, ends the transfer at
    // once. The stall time is measured anew for each chunk, so it limits one wait and not the
    // whole transfer.
    while (result == Stream::SendResult::queueFull &&
           env_.clock->MonotonicNow() - stalledSince < kSendStall) {
      env_.backOff(kSendRetry);
      result = SendMessage(bytes);
    }
    if (result != Stream::SendResult::queued) {
      linkLost = true;
      Log("[Clipboard] REQUEST seq=" + std::to_string(seq) +
          " stopped: the link refused a chunk (" + Stream::SendResultName(result) + ")");
    }
    return !linkLost;
  };
  for (size_t index = 0; index < offeredPaths_.size() && !linkLost; ++index) {
    int fd = ::open(offeredPaths_[index].c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat st {};
    // The path was checked when it was offered, but may name something else by now. O_NOFOLLOW
    // rejects a link, and fstat examines the file actually opened, so the size and type belong to
    // the descriptor being read.
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      if (fd >= 0)
        ::close(fd);
      ++unread;
      continue;
    }
    uint64_t size = static_cast<uint64_t>(st.st_size);
    QuorvaneClipboardHeader header;
    header.format = static_cast<uint8_t>(ClipboardFormat::fileChunk);
    // In a chunk, sequence is the position of the file in the offer. In offers and requests the
    // same field carries the number of the offer.
    header.sequence = static_cast<uint16_t>(index);
    if (size == 0) {
      // One empty chunk, first and last, so the other side completes the file.
      header.flags = ClipboardFlags::data | ClipboardFlags::firstChunk | ClipboardFlags::lastChunk;
      if (sendChunk(header, 0))
        ++sentFiles;
      ::close(fd);
      continue;
    }
    uint64_t offset = 0;
    bool ended = false;
    bool shrank = false;
    while (offset < size) {
      // No further than the size the chunks declare: a file still being written goes as it stood
      // at the request, since bytes past that size would make the other side drop the file.
      const size_t want = static_cast<size_t>(std::min<uint64_t>(kChunkBytes, size - offset));
      // read may return less than asked. offset moves by what arrived, so a short read only makes
      // a smaller chunk.
      ssize_t got = ::read(fd, message.data() + kClipboardHeadBytes, want);
      if (got < 0 && errno == EINTR)
        continue;
      if (got <= 0) {
        shrank = true; // or could not be read: it ends without a last chunk
        break;
      }
      header.flags = ClipboardFlags::data | (offset == 0 ? ClipboardFlags::firstChunk : 0);
      // The end is judged by the size taken at the open, not by end of file. With 0x20000-byte
      // chunks, a file of 0x20001 bytes goes as 0x20000 bytes at offset 0 flagged first, then 1
      // byte at offset 0x20000 flagged last.
      if (offset + static_cast<uint64_t>(got) >= size) {
        header.flags |= ClipboardFlags::lastChunk;
        ended = true;
      }
      header.totalSize = static_cast<uint32_t>(size);
      header.chunkOffset = static_cast<uint32_t>(offset);
      header.chunkSize = static_cast<uint32_t>(got);
      if (!sendChunk(header, static_cast<size_t>(got))) {
        // The final chunk may be the one refused, so the mark set above is taken back and the file
        // counts as not sent.
        ended = false;
        break;
      }
      offset += static_cast<uint64_t>(got);
      sent += static_cast<uint64_t>(got);
      if (total != 0)
        ShowProgress("Sending to remote… " + std::to_string(sent * 100 / total) + "%");
    }
    ::close(fd);
    if (ended)
      ++sentFiles;
    else if (shrank)
      ++unread;
  }
  std::string text = "Sent " + Plural(sentFiles, "file") + " (" + BytesText(sent) + ")";
  if (unread != 0) {
    text += " — " + std::to_string(unread) + " could not be read";
    Log("[Clipboard] REQUEST seq=" + std::to_string(seq) + ": " + std::to_string(unread) +
        " file(s) could not be read");
  }
  // What remains is the file the link cut off and those after it. With three files of two chunks
  // each and a link that takes three chunks, one is sent, none unread and two unsent.
  size_t unsent = offeredPaths_.size() - sentFiles - unread;
  if (unsent != 0)
    text += " — " + std::to_string(unsent) + " could not be sent";
  FlashStatus(text);
}

// Makes the new offer the current one, with a fresh folder and nothing fetched yet. On failure
// recv_ still holds the new offer, marked failed, so a paste of it returns at once. A paste still
// waiting for the earlier offer sees another seq and gives up.
bool ClipboardManager::PrepareReceive(uint16_t seq, std::vector<ClipManifest::Entry> entries) {
  Platform::MutexLock lock(recvMutex_);
  if (recv_) {
    recv_->CloseFile();
    if (!recv_->dir.empty())
      RemoveReceiveDir(recv_->dir); // an earlier offer's files go here and nowhere else
  }
  recv_ = std::make_unique<IncomingOffer>();
  recv_->seq = seq;
  if (!EnsurePrivateDir(env_.receiveRoot.Get())) {
    Log("[Clipboard] OFFER seq=" + std::to_string(seq) + " refused: the receive folder " +
        env_.receiveRoot.Get() + " is not usable");
    recv_->failed = true;
    return false;
  }
  // A random name gives each offer its own folder. mkdir fails on a name that exists, so files
  // never land in a folder made by something else.
  gchar* uuid = g_uuid_string_random();
  gchar* upper = g_ascii_strup(uuid, -1);
  recv_->dir = env_.receiveRoot.Get() + "/QuorvaneClip-" + upper;
  g_free(upper);
  g_free(uuid);
  // The descriptor stays open for the life of the offer and files are created relative to it, so
  // replacing the folder at that path later does not redirect them.
  if (::mkdir(recv_->dir.c_str(), 0700) != 0 ||
      (recv_->dirFd = ::open(recv_->dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) <
          0) {
    Log("[Clipboard] OFFER seq=" + std::to_string(seq) +
        " refused: no receive folder: " + strerror(errno));
    recv_->failed = true;
    return false;
  }
  for (const auto& e : entries)
    recv_->totalBytes += e.size;
  recv_->received.assign(entries.size(), 0);
  recv_->done.assign(entries.size(), false);
  // Moved last, because the loops above still need the sizes and the count.
  recv_->files = std::move(entries);
  recv_->offerPending = true;
  return true;
}

// Decodes the manifest, prepares the folder, then publishes the offer on the main loop. A refused
// or empty manifest returns before PrepareReceive, so the earlier offer and its files stay usable.
void ClipboardManager::OnHostOffer(uint16_t seq, std::vector<uint8_t> manifest) {
  auto entries = ClipManifest::Decode(manifest);
  if (!entries) {
    Log("[Clipboard] OFFER seq=" + std::to_string(seq) +
        " refused: a file name or size in the manifest is not acceptable");
    return;
  }
  if (entries->empty())
    return;
  size_t count = entries->size();
  if (!PrepareReceive(seq, std::move(*entries)))
    return;
  Log("[Clipboard] OFFER seq=" + std::to_string(seq) + " files=" + std::to_string(count) +
      " — fetched when pasted");
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  env_.main->Post([weak, count, seq] {
    if (auto self = weak.lock())
      self->OfferToPasteboard(count, seq);
  });
}

void ClipboardManager::OfferToPasteboard(size_t count, uint16_t seq) {
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  // The callback carries the number of its offer, so a late paste of an older offer gets nothing
  // instead of a file from a newer one. The weak pointer lets the pasteboard keep the callback
  // after the manager is gone.
  env_.pasteboard->OfferFiles(count, [weak, seq](size_t index) -> std::optional<std::string> {
    if (auto self = weak.lock())
      return self->WaitForFile(index, seq);
    return std::nullopt;
  });
  RecordOwnWrite();
}

// The first paste starts the fetch; this call then alternates between checking recv_ and pumping
// the main loop. It returns a path only when the whole offer is complete, even if the wanted file
// arrived earlier.
std::optional<std::string> ClipboardManager::WaitForFile(size_t index, uint16_t seq) {
  if (env_.queue->IsCurrent())
    return std::nullopt; // the answer could only come from this queue
  auto deadline = env_.clock->MonotonicNow() + kPasteWait;
  std::weak_ptr<ClipboardManager> weak = weak_from_this();
  while (true) {
    {
      Platform::MutexLock lock(recvMutex_);
      // Checked again each round, since the offer can be replaced or abandoned while the lock is
      // released.
      if (!recv_ || recv_->seq != seq || index >= recv_->files.size() || recv_->failed)
        return std::nullopt;
      // offerPending is cleared only when the posted fetch runs, so fetchRequested keeps later
      // rounds and pastes of other files from posting it again.
      if (recv_->offerPending && !recv_->fetchRequested) {
        recv_->fetchRequested = true;
        env_.queue->Post([weak] {
          if (auto self = weak.lock())
            self->FetchOfferedFiles("pasted");
        });
      }
      if (recv_->complete)
        return recv_->dir + "/" + recv_->files[index].name;
    }
    // Comes after the completion check, so files that finish in the last round are still returned.
    // Giving up changes nothing in recv_: the fetch goes on, and a later paste can find it
    // complete.
    if (env_.clock->MonotonicNow() >= deadline) {
      Log("[Clipboard] paste of seq=" + std::to_string(seq) + " gave up waiting for the files");
      return std::nullopt;
    }
    // Pumped without recvMutex_, which the chunk handler needs to make progress.
    env_.pumpMainLoop();
  }
}

// Moves the offer from pending to started, which can happen once per offer, creates the empty
// files and asks for the rest.
void ClipboardManager::FetchOfferedFiles(const std::string& reason) {
  Platform::MutexLock lock(recvMutex_);
  if (!recv_ || !recv_->offerPending || recv_->fetchStarted)
    return;
  recv_->fetchStarted = true;
  recv_->offerPending = false;
  uint16_t seq = recv_->seq;
  size_t count = recv_->files.size();
  Log("[Clipboard] fetching offered files (" + reason + ") seq=" + std::to_string(seq));
  ++statusGen_;
  SetStatus("Receiving " + Plural(count, "file") + "…");
  // Empty files need no chunk: they are complete as soon as they exist.
  for (size_t i = 0; i < count && !recv_->failed; ++i) {
    if (recv_->files[i].size != 0)
      continue;
    int fd = ::openat(recv_->dirFd, recv_->files[i].name.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      AbandonReceive("file " + std::to_string(i) + " could not be created: " + strerror(errno));
      break;
    }
    ::close(fd);
    FinishFileLocked(i);
  }
  // With only empty files the loop has already completed the offer, and no request is sent.
  if (recv_->failed || recv_->complete)
    return;
  // Read before the request leaves: a connection replaced after this may have lost it.
  recv_->requestedOn = ConnectionsReplaced();
  lock.Unlock();
  SendFetchRequest(seq);
}

void ClipboardManager::SendFetchRequest(uint16_t seq) {
  QuorvaneClipboardHeader header;
  header.format = static_cast<uint8_t>(ClipboardFormat::fileList);
  header.flags = ClipboardFlags::request | ClipboardFlags::firstChunk | ClipboardFlags::lastChunk;
  header.sequence = seq;
  Send(header, {});
}

// Callers hold recvMutex_ here, so the order is recvMutex_ first, then stateMutex_. Taking them
// the other way round elsewhere could deadlock.
uint64_t ClipboardManager::ConnectionsReplaced() const {
  std::shared_ptr<Stream::StreamTransport> link;
  {
    Platform::MutexLock lock(stateMutex_);
    link = transport_.lock();
  }
  return link ? link->ConnectionsReplaced() : 0;
}

// Needs recvMutex_ held. Returns the offer number for the caller to request again after unlocking,
// or nothing when no connection was replaced since the last request. Storing the new count allows
// one restart per replacement.
std::optional<uint16_t> ClipboardManager::RestartFetchIfReplacedLocked(const std::string& why) {
  if (!recv_ || !recv_->fetchStarted || recv_->complete || recv_->failed)
    return std::nullopt;
  const uint64_t replaced = ConnectionsReplaced();
  IncomingOffer& r = *recv_;
  if (replaced == r.requestedOn)
    return std::nullopt;
  r.requestedOn = replaced;
  r.CloseFile();
  r.index = -1;
  r.bytesDone = 0;
  r.doneCount = 0;
  for (size_t i = 0; i < r.files.size(); ++i) {
    // Files already complete are fetched again too, because an answer always covers the whole
    // offer; their copies are truncated when their first chunk comes.
    r.received[i] = 0;
    r.done[i] = r.files[i].size == 0; // made when the fetch started
    r.doneCount += r.done[i] ? 1 : 0;
  }
  r.awaitingFirstFile = true;
  Log("[Clipboard] fetch seq=" + std::to_string(r.seq) + " asked for again: " + why);
  return r.seq;
}

// A break in the chunk order is worth another request only if a replaced connection can explain
// it. Otherwise the transfer itself is wrong and ends.
std::optional<uint16_t> ClipboardManager::RestartOrAbandonLocked(const std::string& reason) {
  if (auto seq = RestartFetchIfReplacedLocked(reason + " after the connection was replaced"))
    return seq;
  AbandonReceive(reason);
  return std::nullopt;
}

void ClipboardManager::RefetchAfterReplacement() {
  std::optional<uint16_t> seq;
  {
    Platform::MutexLock lock(recvMutex_);
    seq = RestartFetchIfReplacedLocked("the connection was replaced");
  }
  if (seq)
    SendFetchRequest(*seq);
}

// Touches only an offer whose fetch has not started. Marking it failed makes a later paste return
// at once instead of waiting. It takes no lock itself, unlike the other users of recv_.
void ClipboardManager::WithdrawPendingOffer(const char* reason) {
  if (!recv_ || !recv_->offerPending || recv_->failed)
    return;
  recv_->offerPending = false;
  recv_->failed = true;
  Log("[Clipboard] OFFER seq=" + std::to_string(recv_->seq) + " withdrawn: " + reason);
}

void ClipboardManager::FinishFileLocked(size_t index) {
  IncomingOffer& r = *recv_;
  // The check keeps a file from being counted twice, which would complete the offer too early.
  // complete is what WaitForFile looks for, so this may only be called once the file is closed.
  if (!r.done[index]) {
    r.done[index] = true;
    ++r.doneCount;
  }
  Log("[Clipboard] file " + std::to_string(index) + " received (" + r.files[index].name + ") — " +
      std::to_string(r.doneCount) + "/" + std::to_string(r.files.size()));
  if (r.doneCount == r.files.size()) {
    r.complete = true;
    FlashStatus(Plural(r.files.size(), "file") + " ready to paste");
  }
}

// The locked part decides and the request goes out after the lock is released.
void ClipboardManager::OnFileChunk(const QuorvaneClipboardHeader& header,
                                   std::vector<uint8_t> data) {
  std::optional<uint16_t> again;
  {
    Platform::MutexLock lock(recvMutex_);
    again = TakeFileChunkLocked(header, data);
  }
  if (again)
    SendFetchRequest(*again);
}

std::optional<uint16_t> ClipboardManager::TakeFileChunkLocked(const QuorvaneClipboardHeader& header,
                                                              const std::vector<uint8_t>& data) {
  if (!recv_ || !recv_->fetchStarted || recv_->complete || recv_->failed ||
      header.sequence >= recv_->files.size() || recv_->dirFd < 0)
    return std::nullopt;
  IncomingOffer& r = *recv_;
  size_t index = header.sequence;
  if (r.done[index])
    return std::nullopt; // already complete (an empty file made at fetch start)
  if (r.awaitingFirstFile) {
    // Files are sent in order, each from its first chunk: the new answer starts at the first
    // file that has bytes.
    size_t first = 0;
    // With files of 0, 131073 and 307200 bytes, first becomes 1. Chunks of the old answer still
    // arriving for file 2, or from the middle of file 1, are dropped until file 1 starts over.
    while (first < r.files.size() && r.done[first])
      ++first;
    if (!(header.flags & ClipboardFlags::firstChunk) || index != first)
      return std::nullopt;
    r.awaitingFirstFile = false;
  }
  if (header.flags & ClipboardFlags::firstChunk) {
    // An open file here means the last chunk of the previous one never came.
    if (r.fileFd >= 0)
      return RestartOrAbandonLocked("file " + std::to_string(index) + " began before file " +
                                    std::to_string(r.index) + " ended");
    r.fileFd = ::openat(r.dirFd, r.files[index].name.c_str(),
                        O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (r.fileFd < 0) {
      AbandonReceive("file " + std::to_string(index) + " could not be created: " + strerror(errno));
      return std::nullopt;
    }
    r.index = static_cast<long>(index);
    r.received[index] = 0;
  }
  if (static_cast<long>(index) != r.index || r.fileFd < 0)
    return std::nullopt; // no first chunk for it
  uint64_t received = r.received[index];
  uint64_t size = r.files[index].size;
  // received never passes size because of this check, so the subtraction cannot wrap. With a size
  // of 4 and 2 bytes received, a chunk at offset 3 is refused; so are 3 bytes at offset 0 for a
  // size of 2.
  if (header.chunkOffset != received || data.size() > size - received)
    return RestartOrAbandonLocked("file " + std::to_string(index) + " chunk at " +
                                  std::to_string(header.chunkOffset) + " of " +
                                  std::to_string(data.size()) + " bytes passes its declared " +
                                  std::to_string(size));
  size_t written = 0;
  while (written < data.size()) {
    ssize_t n = ::write(r.fileFd, data.data() + written, data.size() - written);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      // write returning 0 sets no errno, so a full disk is reported in that case.
      AbandonReceive("file " + std::to_string(index) +
                     " could not be written: " + strerror(n < 0 ? errno : ENOSPC));
      return std::nullopt;
    }
    written += static_cast<size_t>(n);
  }
  r.received[index] += data.size();
  r.bytesDone += data.size();
  if (r.totalBytes != 0)
    ShowProgress("Receiving… " + std::to_string(r.bytesDone * 100 / r.totalBytes) + "%");
  if (!(header.flags & ClipboardFlags::lastChunk))
    return std::nullopt;
  if (r.received[index] != size) {
    AbandonReceive("file " + std::to_string(index) + " ended at " +
                   std::to_string(r.received[index]) + " of its declared " + std::to_string(size));
    return std::nullopt;
  }
  int fd = r.fileFd;
  // Cleared before the close, so CloseFile cannot close the same descriptor again if the close
  // fails. The result matters because a write error may be reported only here.
  r.fileFd = -1;
  if (::close(fd) != 0) {
    AbandonReceive("file " + std::to_string(index) + " could not be written: " + strerror(errno));
    return std::nullopt;
  }
  FinishFileLocked(index);
  return std::nullopt;
}

void ClipboardManager::ReceiveLost(uint64_t count) {
  Log("[Clipboard] " + std::to_string(count) +
      " messages from the machine were lost on the way in");
  // Behind the chunks that came before the loss, on the queue that writes them.
  env_.queue->Post([weak = weak_from_this(), count] {
    auto self = weak.lock();
    if (!self)
      return;
    // Declared after self, the lock is released first, so the manager cannot be destroyed while
    // its mutex is held. An offer not yet fetched is left alone, since none of its chunks can be
    // missing.
    Platform::MutexLock lock(self->recvMutex_);
    if (self->recv_ && self->recv_->fetchStarted && !self->recv_->complete && !self->recv_->failed)
      self->AbandonReceive(std::to_string(count) + " messages were lost on the way in");
  });
}

// Needs recvMutex_ held and a current offer. The folder and any partial files stay until the next
// offer replaces them; failed stops further chunks and ends a waiting paste.
void ClipboardManager::AbandonReceive(const std::string& reason) {
  IncomingOffer& r = *recv_;
  Log("[Clipboard] receive seq=" + std::to_string(r.seq) + " abandoned: " + reason);
  r.CloseFile();
  r.failed = true;
  FlashStatus("The copied files could not be received");
}

std::string ClipboardManager::ReceiveDirForTesting() {
  Platform::MutexLock lock(recvMutex_);
  return recv_ ? recv_->dir : std::string();
}

} // namespace Quorvane::Channels
