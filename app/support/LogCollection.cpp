/*
 * Gathers the extras of a bug report and sends the log archive. ParseAttachments and LogTail stand
 * alone and share no state with the upload. UploadLogArchive drives the rest in a fixed order: it
 * checks the reference, collects files, packs them into a new temporary folder, reads the archive
 * into memory and posts it. Each step that cannot go on logs one line and returns, and a
 * destructor removes the folder on every way out once it exists.
 */
#include "app/support/LogCollection.h"
#include "platform/core/HexDigits.h"

#include "app/support/SupportText.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <memory>

namespace Quorvane::Support {

namespace fs = std::filesystem;
using nlohmann::json;

std::vector<Attachment> ParseAttachments(const json& value) {
  std::vector<Attachment> out;
  // One element that is not an object rejects the whole array, even when it stands beyond the part
  // examined below.
  if (!value.is_array() ||
      !std::all_of(value.begin(), value.end(), [](const json& e) { return e.is_object(); }))
    return out;
  // Counts elements looked at, not accepted, so a skipped one still uses up a place: with seven
  // elements and the first lacking data, the second to fifth are returned.
  size_t examined = 0;
  for (const json& item : value) {
    if (examined++ == kMaxAttachments)
      break;
    auto name = item.find("name");
    auto data = item.find("data");
    // The type tests must come first, because get_ref throws on a value that is not a string.
    // Emptiness is judged before trimming, so a name of three spaces passes and is stored empty.
    if (name == item.end() || data == item.end() || !name->is_string() || !data->is_string() ||
        name->get_ref<const std::string&>().empty() || data->get_ref<const std::string&>().empty())
      continue;
    auto type = item.find("type");
    // Trimming before cutting keeps leading spaces from using up the 200 characters. A missing or
    // non-string type becomes empty instead of dropping the attachment.
    out.push_back({PrefixChars(TrimSpace(name->get<std::string>()), 200),
                   type != item.end() && type->is_string() ? type->get<std::string>() : "",
                   data->get<std::string>()});
  }
  return out;
}

namespace {
// Non-empty pieces of `text` split at line feeds.
std::vector<std::string_view> Pieces(std::string_view rest) {
  // The views point into the caller's text, so that text must stay unchanged while they are in
  // use.
  std::vector<std::string_view> pieces;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view piece = rest.substr(0, nl);
    if (!piece.empty())
      pieces.push_back(piece);
    if (nl == std::string_view::npos)
      break;
    rest.remove_prefix(nl + 1);
  }
  return pieces;
}
} // namespace

// Reads the file from its end, only as far back as the answer can depend on: until it holds more
// than `lines` whole lines, or more text than the byte cap can keep, or the file's start.
std::string LogTail(const fs::path& logFile, size_t lines) {
  std::ifstream in(logFile, std::ios::binary | std::ios::ate);
  if (!in)
    return {};
  std::streamoff size = in.tellg();
  if (size < 0)
    return {};
  constexpr std::streamoff kChunk = 65536;
  constexpr size_t kEnough = 4 * 32768 + 4; // bytes of text that hold the last 32,768 characters
  std::string buffer;
  std::streamoff at = size;
  while (at > 0) {
    // The last step takes what is left: 150,000 bytes are read as 65,536, 65,536 and 18,928, from
    // the end towards the start.
    std::streamoff take = std::min(kChunk, at);
    at -= take;
    std::string chunk(static_cast<size_t>(take), '\0');
    in.seekg(at);
    if (!in.read(chunk.data(), take))
      return {};
    // Inserting in front keeps the buffer one unbroken stretch that ends where the file ended at
    // opening.
    buffer.insert(0, chunk);
    if (at == 0)
      break;
    // The first piece may be cut short; the ones after the first line feed are whole lines.
    size_t firstBreak = buffer.find('\n');
    // The piece before the first line feed is dropped only if enough lines follow it. Otherwise
    // another chunk may complete it.
    if (firstBreak != std::string::npos &&
        Pieces(std::string_view(buffer).substr(firstBreak + 1)).size() >= lines) {
      buffer.erase(0, firstBreak + 1);
      break;
    }
    // Fewer lines than asked for but more text than the cut keeps: the answer lies in here.
    size_t text = 0;
    // The sum is one more than the joined length, so passing 131,076 means at least that many
    // joined bytes. The last 32,768 characters need at most 131,072, which leaves room for a
    // character cut at the buffer's start.
    for (std::string_view p : Pieces(buffer))
      text += p.size() + 1;
    if (text > kEnough)
      break;
  }
  std::vector<std::string_view> pieces = Pieces(buffer);
  // The comparison keeps the unsigned subtraction from wrapping when there are fewer pieces than
  // lines asked for.
  size_t first = pieces.size() > lines ? pieces.size() - lines : 0;
  std::string tail;
  for (size_t i = first; i < pieces.size(); ++i) {
    if (i > first)
      tail += '\n';
    tail += pieces[i];
  }
  // The test counts bytes but the cut counts characters: 65,536 bytes of ASCII come back whole,
  // while 65,537 shrink to 32,768.
  if (tail.size() > 65536)
    return SuffixChars(tail, 32768);
  return tail;
}

namespace {
struct Candidate {
  fs::path path;
  fs::file_time_type modified;
  uint64_t size;
};

// Regular files only, judged without following a link.
void Consider(const fs::directory_entry& entry, std::vector<Candidate>& out) {
  std::error_code ec;
  // The link's own status is asked for, so a link to a regular file is turned away here.
  fs::file_status status = entry.symlink_status(ec);
  if (ec || !fs::is_regular_file(status))
    return;
  // A file whose time cannot be read stays a candidate but sorts behind those with a known time.
  fs::file_time_type modified = entry.last_write_time(ec);
  if (ec)
    modified = fs::file_time_type::min();
  uint64_t size = entry.file_size(ec);
  if (ec)
    size = 0;
  out.push_back({entry.path(), modified, size});
}
} // namespace

std::vector<fs::path> CollectLogFiles(const LogSources& sources) {
  std::vector<Candidate> candidates;
  std::error_code ec;
  // A missing folder sets ec and the loop does not run; an error on the way ends the walk and
  // keeps what was found. Directory links are not entered, which is the iterator's default.
  for (fs::recursive_directory_iterator
           it(sources.logFolder, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec))
    Consider(*it, candidates);
  ec.clear();
  for (fs::directory_iterator it(sources.crashFolder, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().filename().string().rfind("Quorvane", 0) == 0)
      Consider(*it, candidates);
  // The stable sort keeps files of equal time in the order found, log folder before crash folder.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.modified > b.modified; });
  std::vector<fs::path> taken;
  uint64_t total = 0;
  for (const Candidate& c : candidates) {
    // The total stays within the limit, so the subtraction cannot wrap. A file that does not fit
    // is passed over without ending the loop: after 300 MiB, one of 200 is skipped and an older
    // one of 50 still goes in.
    if (c.size > kLogCollectLimit - total)
      continue;
    total += c.size;
    taken.push_back(c.path);
  }
  return taken;
}

bool IsUsableReference(std::string_view reference) {
  if (reference.empty() || reference.size() > 64 || reference[0] == '.')
    return false;
  // With only these characters a reference cannot hold a slash, so it stays one name inside the
  // temporary folder.
  return std::all_of(reference.begin(), reference.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

namespace {
struct ArchiveDeleter {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryDeleter {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

// One member: the size is fixed when the file is opened; a file that grows meanwhile (the live
// log) contributes what it had, one that shrinks is padded with zeros.
bool AddMember(archive* a, const fs::path& path, std::string& reason) {
  // O_NOFOLLOW makes the open fail if the last path component is now a link, and O_NONBLOCK keeps
  // it from hanging on a pipe that took the file's place.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0)
    return true; // gone or turned into a link since it was collected: left out
  struct stat st {};
  // Checking the open descriptor, not the path again, ensures that the file judged is the one
  // read.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return true;
  }
  std::unique_ptr<archive_entry, EntryDeleter> entry(archive_entry_new());
  std::string name = path.string();
  name.erase(0, name.find_first_not_of('/'));
  archive_entry_set_pathname(entry.get(), name.c_str());
  archive_entry_copy_stat(entry.get(), &st);
  archive_entry_set_uname(entry.get(), "");
  archive_entry_set_gname(entry.get(), "");
  // Anything but ARCHIVE_OK ends the whole archive, warnings included, unlike a vanished file,
  // which is merely left out.
  if (archive_write_header(a, entry.get()) != ARCHIVE_OK) {
    reason = archive_error_string(a) ? archive_error_string(a) : "header";
    ::close(fd);
    return false;
  }
  std::vector<char> buffer(1 << 16);
  int64_t left = st.st_size;
  // The header has already promised st_size bytes, so exactly that many must follow. For 100,000
  // bytes the reads ask for at most 65,536 at a time. End of file and a read error both fill the
  // remainder with zeros.
  while (left > 0) {
    ssize_t n = ::read(fd, buffer.data(), static_cast<size_t>(std::min<int64_t>(left, 1 << 16)));
    if (n <= 0) {
      std::fill(buffer.begin(), buffer.end(), '\0');
      n = static_cast<ssize_t>(std::min<int64_t>(left, 1 << 16));
    }
    if (archive_write_data(a, buffer.data(), static_cast<size_t>(n)) != n) {
      reason = archive_error_string(a) ? archive_error_string(a) : "write";
      ::close(fd);
      return false;
    }
    left -= n;
  }
  ::close(fd);
  return true;
}
} // namespace

bool WriteLogArchive(const std::vector<fs::path>& files, const fs::path& archivePath,
                     std::string& reason) {
  std::unique_ptr<archive, ArchiveDeleter> a(archive_write_new());
  // Format and filter have to be set before the archive is opened; the first failing call stops
  // the chain.
  if (!a || archive_write_set_format_pax_restricted(a.get()) != ARCHIVE_OK ||
      archive_write_add_filter_gzip(a.get()) != ARCHIVE_OK ||
      archive_write_open_filename(a.get(), archivePath.c_str()) != ARCHIVE_OK) {
    reason = a && archive_error_string(a.get()) ? archive_error_string(a.get()) : "cannot open";
    return false;
  }
  for (const fs::path& file : files)
    if (!AddMember(a.get(), file, reason))
      return false;
  // Closing writes out the end of the archive and the remaining compressed data, so a full disk
  // may show only here. The deleter ignores its result, hence the explicit call.
  if (archive_write_close(a.get()) != ARCHIVE_OK) {
    reason = archive_error_string(a.get()) ? archive_error_string(a.get()) : "close";
    return false;
  }
  return true;
}

void UploadLogArchive(const LogUploadEnvironment& env, const std::string& reference,
                      const std::string& token) {
  auto log = [&](const std::string& line) { env.log(line); };
  // The reference names a folder that is removed afterwards and a segment of the upload address.
  if (!IsUsableReference(reference)) {
    log("[Bug] log archive not sent: the portal's report reference is not usable");
    return;
  }
  std::vector<fs::path> files = CollectLogFiles(env.sources);
  if (files.empty()) {
    log("[Bug] " + reference + ": no log files to send");
    return;
  }
  std::string pattern = (env.tempDir / ("quorvane-logs-" + reference + "-XXXXXX")).string();
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (!::mkdtemp(buffer.data())) {
    log("[Bug] " + reference + ": log archive not sent (" + std::to_string(files.size()) +
        " files)");
    return;
  }
  fs::path folder(buffer.data());
  // Uses the error_code form so that a failed removal does not throw out of the destructor.
  struct Remove {
    fs::path path;
    ~Remove() {
      std::error_code ec;
      fs::remove_all(path, ec);
    }
  } removeFolder{folder};

  fs::path archivePath = folder / "logs.tar.gz";
  std::string reason;
  if (!WriteLogArchive(files, archivePath, reason)) {
    log("[Bug] " + reference + ": log archive could not be written: " + reason);
    return;
  }
  std::error_code ec;
  uint64_t size = fs::file_size(archivePath, ec);
  std::string body;
  // An unreadable size, an empty file or one above the limit leaves the body empty, which the next
  // check reports as not sent.
  if (!ec && size > 0 && size <= kLogArchiveLimit) {
    std::ifstream in(archivePath, std::ios::binary);
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  if (body.empty()) {
    log("[Bug] " + reference + ": log archive not sent (" + std::to_string(files.size()) +
        " files)");
    return;
  }
  // The bearer token travels only over TLS.
  if (env.portalBase.Get().rfind("https://", 0) != 0) {
    log("[Bug] " + reference + ": log archive not sent: the portal address is not https");
    return;
  }
  Platform::HttpRequest request;
  request.method = "POST";
  request.url = env.portalBase.Get() + "/api/bugs/" +
                Platform::PercentEncodedPathSegment(reference) + "/logs";
  request.headers = {{"Content-Type", "application/gzip"}, {"Authorization", "Bearer " + token}};
  request.body = std::move(body);
  request.totalTimeoutSeconds = 300;
  request.idleTimeoutSeconds = 300;
  // Measured on the request because body has been moved from. Any HTTP status, error codes
  // included, then counts as answered and is logged with its number.
  size_t sent = request.body.size();
  Platform::HttpResponse response = env.http->Send(request);
  if (response.answered)
    log("[Bug] " + reference + ": log archive of " + std::to_string(files.size()) + " files, " +
        std::to_string(sent) + " bytes -> HTTP " + std::to_string(response.status));
  else
    log("[Bug] " + reference + ": log archive upload failed: " +
        (response.timedOut ? std::string("Timed out") : response.error));
}

} // namespace Quorvane::Support
