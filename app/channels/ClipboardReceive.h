#pragma once
// The state of one incoming file offer (private to the clipboard manager).

#include "app/channels/ClipboardManager.h"

#include <unistd.h>

namespace Quorvane::Channels {

struct ClipboardManager::IncomingOffer {
  uint16_t seq = 0;
  std::vector<Stream::ClipManifest::Entry> files;
  std::vector<uint64_t> received;
  std::vector<bool> done; // distinct files completely received
  size_t doneCount = 0;
  std::string dir;
  int dirFd = -1;
  int fileFd = -1;
  long index = -1;
  uint64_t totalBytes = 0;
  uint64_t bytesDone = 0;
  bool offerPending = false;
  bool fetchRequested = false; // a paste asked the queue to start the fetch
  bool fetchStarted = false;
  bool complete = false;
  bool failed = false;
  // The link's count of replaced connections when the request was last sent: a higher count
  // means the request or part of its answer may have gone down with an old connection.
  uint64_t requestedOn = 0;
  // Asked for again: what still comes of an earlier answer is passed over until the new answer's
  // first file begins.
  bool awaitingFirstFile = false;

  void CloseFile() {
    if (fileFd >= 0)
      ::close(fileFd);
    fileFd = -1;
  }
  ~IncomingOffer() {
    CloseFile();
    if (dirFd >= 0)
      ::close(dirFd);
  }
};

} // namespace Quorvane::Channels
