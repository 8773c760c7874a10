/*
 * Reads a whole regular file into memory up to a byte limit, and reports a failure as a fault kind
 * with a message naming the path. The path is opened once and everything after works on that
 * descriptor, so the file checked is the file read, even if the path is replaced meanwhile.
 */
#include "platform/core/BoundedFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Quorvane::Platform {

namespace {

BoundedRead Refused(BoundedRead::Fault fault, const std::filesystem::path& path,
                    const std::string& why) {
  BoundedRead r;
  r.fault = fault;
  r.error = path.string() + ": " + why;
  return r;
}

// Closes the descriptor on every return path; a copy would close the same number twice.
class Descriptor {
public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0)
      close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int Get() const { return fd_; }

private:
  int fd_;
};

} // namespace

BoundedRead ReadBoundedFile(const std::filesystem::path& path, BoundedReadOptions options) {
  using Fault = BoundedRead::Fault;
  // The file's type is known only after opening: O_NONBLOCK keeps a FIFO without a writer from
  // blocking the open, and O_NOCTTY keeps a terminal from becoming the controlling one.
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  if (!options.followLinks)
    flags |= O_NOFOLLOW;
  Descriptor fd(open(path.c_str(), flags));
  if (fd.Get() < 0) {
    const int error = errno;
    // A path through a file (ENOTDIR) can no more hold a file than a path through nothing.
    if (error == ENOENT || error == ENOTDIR)
      return Refused(Fault::missing, path, "no such file");
    if (error == ELOOP && !options.followLinks)
      return Refused(Fault::notRegular, path, "is a symbolic link, not a regular file");
    return Refused(Fault::unreadable, path, std::strerror(error));
  }
  struct stat st {};
  if (fstat(fd.Get(), &st) != 0)
    return Refused(Fault::unreadable, path, std::strerror(errno));
  if (!S_ISREG(st.st_mode))
    return Refused(Fault::notRegular, path, "not a regular file");
  const auto bound = options.maxBytes;
  const auto tooLarge = [&] {
    return Refused(Fault::tooLarge, path, "larger than " + std::to_string(bound) + " bytes");
  };
  // Refuses early on the reported size; the loop below still enforces the limit.
  if (st.st_size > 0 && static_cast<uint64_t>(st.st_size) > bound)
    return tooLarge();
  // The size may change while reading (and /proc files tell none): read to the end, one byte
  // past the bound at most.
  BoundedRead r;
  char buffer[16384];
  for (;;) {
    // With a bound of 10 the first read asks for 11 bytes. If 10 arrive, room is 1, and the next
    // read tells end of file from a file that is too large. Room stays above zero here, since
    // passing the bound returns.
    const size_t room = bound + 1 - r.text.size();
    const ssize_t n = read(fd.Get(), buffer, room < sizeof buffer ? room : sizeof buffer);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return Refused(Fault::unreadable, path, std::strerror(errno));
    if (n == 0)
      break;
    r.text.append(buffer, static_cast<size_t>(n));
    if (r.text.size() > bound)
      return tooLarge();
  }
  return r;
}

} // namespace Quorvane::Platform
