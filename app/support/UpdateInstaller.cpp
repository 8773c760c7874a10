/*
 * Turns an offered release version into an unpacked folder selected by the `current` link. Fetch
 * reads the release feed, ties it to a digest the caller already holds, then downloads each listed
 * file under `downloads/<version>` and hands back the archive's path as a StagedRelease. Install
 * takes that value, unpacks it through UnpackRelease into a staging folder, renames it into
 * `versions` and swaps the link. Fetch must therefore succeed before Install. Failures come back
 * as false or an empty optional, with a reason in `why` when the caller passes one.
 */
#include "app/support/UpdateInstaller.h"
#include "platform/core/HexDigits.h"
#include "platform/core/JsonText.h"

#include "app/support/LogCollection.h"
#include "app/support/UpdateCheck.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <memory>

namespace Quorvane::Support {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {
bool PlainName(const std::string& name) {
  return IsUsableReference(name) && name.size() <= 64;
}

// Either letter case is accepted here, so Fetch lower-cases the value before comparing it.
bool IsHexDigest(const std::string& s) {
  return s.size() == 64 && s.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos;
}

std::string Origin(const std::string& url) {
  size_t end = url.find_first_of("/?#", 8);
  return end == std::string::npos ? url : url.substr(0, end);
}

// Returns false so that bool functions can record the reason and fail in one statement; Fetch
// ignores the result and returns nullopt itself.
bool SetWhy(std::string* why, std::string text) {
  if (why)
    *why = std::move(text);
  return false;
}

// A relative path that stays inside its folder: no "..", no empty or absolute start.
bool InsidePath(const std::string& name) {
  if (name.empty() || name[0] == '/')
    return false;
  fs::path p(name);
  // Whole components are compared, so "a..b" passes while "a/../b" is refused.
  for (const fs::path& part : p)
    if (part == "..")
      return false;
  return true;
}

// Whether a symbolic link at `entry` (relative) pointing at `target` stays inside the folder.
// ".." may only lead the target: the entry's parents are real folders (nothing is written
// through a link), but a name inside the target may itself be a link ("e" -> "." makes "e/.."
// the folder's parent), so ".." after a name cannot be judged by counting.
bool LinkStaysInside(const std::string& entry, const std::string& target) {
  if (target.empty() || target[0] == '/')
    return false;
  // Counts the real folders above the link, which is how many leading ".." the target may use. For
  // "bin/tool" the depth is 1: "../lib/x" brings it to 0 and passes, "../../x" reaches -1 and
  // fails, and "lib/../x" fails because ".." follows a name.
  int depth = 0;
  fs::path parent = fs::path(entry).parent_path();
  for (const fs::path& part : parent)
    if (part != "." && !part.empty())
      ++depth;
  bool named = false;
  for (const fs::path& part : fs::path(target)) {
    if (part == "..") {
      if (named || --depth < 0)
        return false;
    } else if (part != "." && !part.empty()) {
      named = true;
    }
  }
  return true;
}
} // namespace

// All or nothing: one bad entry rejects the whole feed, so a returned Feed has at least one file
// and each of its entries has passed the checks below.
std::optional<Feed> ParseFeed(const std::string& body) {
  json doc = Platform::ParseJson(body);
  if (!doc.is_object())
    return std::nullopt;
  auto version = doc.find("version");
  auto files = doc.find("files");
  if (version == doc.end() || !version->is_string() || files == doc.end() || !files->is_array() ||
      files->empty())
    return std::nullopt;
  Feed feed;
  feed.version = version->get<std::string>();
  // Keeps the whole array as text, including fields that FeedFile does not carry, because Fetch
  // computes the release digest from it.
  feed.filesJson = Platform::JsonText(*files);
  for (const json& f : *files) {
    if (!f.is_object())
      return std::nullopt;
    auto name = f.find("name"), sha = f.find("sha256"), size = f.find("size"), url = f.find("url");
    if (name == f.end() || sha == f.end() || size == f.end() || url == f.end() ||
        !name->is_string() || !sha->is_string() || !size->is_number_integer() || !url->is_string())
      return std::nullopt;
    // An unsigned size above INT64_MAX does not fit the signed field; it becomes -1 and the check
    // for negative sizes below rejects it.
    FeedFile file{name->get<std::string>(), sha->get<std::string>(), url->get<std::string>(),
                  size->is_number_unsigned() && size->get<uint64_t>() > INT64_MAX
                      ? -1
                      : size->get<int64_t>()};
    // The name later becomes a path under the downloads folder, so it has to be checked before the
    // entry is kept.
    if (!PlainName(file.name) || !IsHexDigest(file.sha256) || file.size < 0 ||
        file.url.rfind("https://", 0) != 0)
      return std::nullopt;
    feed.files.push_back(std::move(file));
  }
  return feed;
}

UpdateInstaller::UpdateInstaller(Options options) : options_(std::move(options)) {}

// Both folders need write access: Install builds the new version inside `versions`, and replaces
// the `current` link in the root itself.
bool UpdateInstaller::CanInstall(std::string* why) const {
  std::error_code ec;
  if (options_.root.empty() || !fs::is_directory(options_.root / "versions", ec))
    return SetWhy(why, "this build was not installed by scripts/install-user (no " +
                           (options_.root / "versions").string() + ")");
  if (::access((options_.root / "versions").c_str(), W_OK) != 0 ||
      ::access(options_.root.c_str(), W_OK) != 0)
    return SetWhy(why, options_.root.string() + " is not writable");
  return true;
}

// Reads the link's text without following it: "versions/2026-11-02-0001" gives "2026-11-02-0001",
// even if that folder is gone. A missing `current`, or one that is not a symbolic link, gives
// nullopt.
std::optional<std::string> UpdateInstaller::CurrentVersion() const {
  std::error_code ec;
  fs::path target = fs::read_symlink(options_.root / "current", ec);
  if (ec)
    return std::nullopt;
  return target.filename().string();
}

fs::path UpdateInstaller::DefaultRoot(const Platform::Paths& paths) {
  return paths.appSupportRoot / "quorvane-stream";
}

// Judges the path by its text alone, expecting quorvane-stream/versions/<version>/bin/quorvane. A
// path that goes through `current` has no `versions` level and falls back to the default root, as
// does a relative one.
fs::path UpdateInstaller::RootFor(const fs::path& executable, const Platform::Paths& paths) {
  const fs::path bin = executable.parent_path();
  const fs::path versions = bin.parent_path().parent_path();
  const fs::path root = versions.parent_path();
  const std::string version = bin.parent_path().filename().string();
  if (executable.is_absolute() && executable.filename() == "quorvane" && bin.filename() == "bin" &&
      versions.filename() == "versions" && root.filename() == "quorvane-stream" &&
      !version.empty() && version != "." && version != "..")
    return root;
  return DefaultRoot(paths);
}

// Goes through the link, so after a successful Install the same path starts the new version.
fs::path UpdateInstaller::RelaunchPath() const {
  return options_.root / "current" / "bin" / "quorvane";
}

std::optional<StagedRelease> UpdateInstaller::Fetch(const std::string& offeredVersion,
                                                    const std::string& feedToken,
                                                    const std::string& witnessedDigest,
                                                    std::string* why) {
  // The version becomes a folder name below, so its form is checked before anything else.
  if (!IsReleaseVersion(offeredVersion)) {
    SetWhy(why, "malformed manifest");
    return std::nullopt;
  }
  if (options_.serviceBase.rfind("https://", 0) != 0) {
    SetWhy(why, "bad update endpoint");
    return std::nullopt;
  }
  Platform::HttpRequest request;
  request.url =
      options_.serviceBase + "/api/v1/appcast?t=" + Platform::PercentEncodedPathSegment(feedToken);
  request.headers = {{"Accept", "application/json"}};
  request.cancellation = options_.cancellation;
  Platform::HttpResponse answer = options_.http->Send(request);
  if (!answer.answered || answer.status != 200) {
    SetWhy(why, answer.answered ? "feed: HTTP " + std::to_string(answer.status)
                                : "feed: " + answer.error);
    return std::nullopt;
  }
  std::optional<Feed> feed = ParseFeed(answer.body);
  if (!feed) {
    SetWhy(why, "feed: unreadable");
    return std::nullopt;
  }
  if (feed->version != offeredVersion) {
    // The feed's version is text from the network, so at most 32 bytes of it go into the message.
    SetWhy(why, "feed: offers " + feed->version.substr(0, 32) + ", not " + offeredVersion);
    return std::nullopt;
  }
  // This runs before any file is downloaded. The sizes and hashes used below come from the feed,
  // and they count only because the array holding them matches the witnessed digest.
  std::optional<std::string> digest =
      ReleaseDigest(feed->version, options_.component, json::parse(feed->filesJson));
  if (!digest || *digest != witnessedDigest) {
    SetWhy(why, "feed: the files are not the witnessed release");
    return std::nullopt;
  }
  // Points into feed->files, which must not change until the return below uses it.
  const FeedFile* tarball = nullptr;
  for (const FeedFile& f : feed->files)
    if (f.name.size() > 7 && f.name.compare(f.name.size() - 7, 7, ".tar.gz") == 0) {
      if (tarball) {
        SetWhy(why, "feed: more than one release archive");
        return std::nullopt;
      }
      tarball = &f;
    }
  if (!tarball) {
    SetWhy(why, "feed: no release archive");
    return std::nullopt;
  }
  fs::path downloads = options_.root / "downloads" / offeredVersion;
  std::error_code ec;
  // Clears what an earlier attempt left. Errors here are not checked; a folder that could not be
  // made shows up when the first file cannot be stored.
  fs::remove_all(downloads, ec);
  fs::create_directories(downloads, ec);
  for (const FeedFile& f : feed->files) {
    if (Origin(f.url) != Origin(options_.serviceBase)) {
      SetWhy(why, "download: " + f.name + " is not on the update service");
      return std::nullopt;
    }
    Platform::HttpRequest get;
    get.url = f.url;
    // Half an hour in total for one file, but only a minute without progress.
    get.totalTimeoutSeconds = 1800;
    get.idleTimeoutSeconds = 60;
    // The feed names each file's size: anything longer is not the release, so stop reading there.
    get.maxBodyBytes = static_cast<size_t>(f.size);
    get.cancellation = options_.cancellation;
    Platform::HttpResponse file = options_.http->Send(get);
    if (!file.answered || file.status != 200) {
      SetWhy(why, "download: " + f.name +
                      (file.answered ? " HTTP " + std::to_string(file.status) : " " + file.error));
      return std::nullopt;
    }
    std::string expected = f.sha256;
    for (char& c : expected)
      c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The cap above only stops longer bodies, so the exact size is compared too, which also
    // catches a short one before hashing it.
    if (static_cast<int64_t>(file.body.size()) != f.size || HexSha256(file.body) != expected) {
      SetWhy(why, "download: " + f.name + " does not match its size and SHA-256");
      fs::remove_all(downloads, ec);
      return std::nullopt;
    }
    std::ofstream out(downloads / f.name, std::ios::binary | std::ios::trunc);
    out.write(file.body.data(), static_cast<std::streamsize>(file.body.size()));
    out.close();
    // Tested after close, so that a failed final flush, such as on a full disk, is noticed as
    // well.
    if (!out) {
      SetWhy(why, "download: cannot store " + f.name);
      return std::nullopt;
    }
  }
  return StagedRelease{offeredVersion, downloads / tarball->name};
}

// On failure the entries already written stay in `dir`; the caller removes them, as Install does.
bool UnpackRelease(const fs::path& tarball, const fs::path& dir, std::string* why) {
  std::unique_ptr<archive, int (*)(archive*)> in(archive_read_new(), archive_read_free);
  archive_read_support_filter_gzip(in.get());
  archive_read_support_format_tar(in.get());
  if (archive_read_open_filename(in.get(), tarball.c_str(), 65536) != ARCHIVE_OK)
    return SetWhy(why, "the release archive cannot be read");
  std::unique_ptr<archive, int (*)(archive*)> out(archive_write_disk_new(), archive_write_free);
  archive_write_disk_set_options(out.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_PERM |
                                                ARCHIVE_EXTRACT_SECURE_SYMLINKS |
                                                ARCHIVE_EXTRACT_SECURE_NODOTDOT);
  // Names are checked below and then made absolute under `dir`, so libarchive's own refusal of
  // absolute names cannot be used; it still refuses to write through links and "..".
  archive_entry* entry = nullptr;
  for (;;) {
    int rc = archive_read_next_header(in.get(), &entry);
    if (rc == ARCHIVE_EOF)
      break;
    if (rc != ARCHIVE_OK)
      return SetWhy(why, "the release archive is damaged");
    // An entry without a name becomes an empty string, which InsidePath refuses.
    std::string name = archive_entry_pathname(entry) ? archive_entry_pathname(entry) : "";
    if (!InsidePath(name))
      return SetWhy(why, "the release archive names a path outside its folder");
    mode_t type = archive_entry_filetype(entry);
    if (type != AE_IFREG && type != AE_IFDIR && type != AE_IFLNK)
      return SetWhy(why, "the release archive holds a device or special file");
    if (const char* hard = archive_entry_hardlink(entry)) {
      if (!InsidePath(hard))
        return SetWhy(why, "the release archive links outside its folder");
      // Entry names are made absolute under `dir`, so the hard link's target must be too; left
      // relative, it would be looked up from the process's working directory.
      archive_entry_set_hardlink(entry, (dir / hard).c_str());
    }
    if (type == AE_IFLNK) {
      const char* target = archive_entry_symlink(entry);
      if (!target || !LinkStaysInside(name, target))
        return SetWhy(why, "the release archive links outside its folder");
    }
    archive_entry_set_pathname(entry, (dir / name).c_str());
    // Drops setuid, setgid and sticky bits and write access for group and others: 04777 becomes
    // 0755 and 0664 becomes 0644.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);
    if (archive_write_header(out.get(), entry) != ARCHIVE_OK)
      return SetWhy(why, std::string("cannot unpack: ") + archive_error_string(out.get()));
    const void* block;
    size_t size;
    la_int64_t offset;
    while ((rc = archive_read_data_block(in.get(), &block, &size, &offset)) == ARCHIVE_OK)
      if (archive_write_data_block(out.get(), block, size, offset) != ARCHIVE_OK)
        return SetWhy(why, std::string("cannot unpack: ") + archive_error_string(out.get()));
    // The loop ends on the first code other than ARCHIVE_OK; only ARCHIVE_EOF means the entry's
    // data was complete.
    if (rc != ARCHIVE_EOF)
      return SetWhy(why, "the release archive is damaged");
    if (archive_write_finish_entry(out.get()) != ARCHIVE_OK)
      return SetWhy(why, std::string("cannot unpack: ") + archive_error_string(out.get()));
  }
  return true;
}

bool UpdateInstaller::Install(const StagedRelease& release, std::string* why) {
  if (!IsReleaseVersion(release.version))
    return SetWhy(why, "malformed manifest");
  if (!CanInstall(why))
    return false;
  fs::path versions = options_.root / "versions";
  fs::path staging = versions / (release.version + ".staging");
  fs::path final = versions / release.version;
  std::error_code ec;
  // Removes the leftovers of an interrupted install. If that fails, create_directory returns false
  // for the existing folder and the install stops.
  fs::remove_all(staging, ec);
  if (!fs::create_directory(staging, ec))
    return SetWhy(why, "cannot make " + staging.string());
  if (!UnpackRelease(release.tarball, staging, why)) {
    fs::remove_all(staging, ec);
    return false;
  }
  if (fs::exists(final, ec)) {
    // Reinstalling the same version: the old copy goes aside, never under a running `current`.
    if (CurrentVersion() == release.version) {
      fs::remove_all(staging, ec);
      return true;
    }
    // A directory cannot be renamed onto a non-empty one, so an unselected copy of this version
    // has to go first. This also lets a retry succeed after the link step failed.
    fs::remove_all(final, ec);
  }
  fs::rename(staging, final, ec);
  if (ec) {
    fs::remove_all(staging, ec);
    return SetWhy(why, "cannot move the new version into place");
  }
  // The link is made under a temporary name and renamed over `current`, which replaces it in one
  // step, so `current` names either the old version or the new one throughout.
  fs::path link = options_.root / "current.new";
  fs::remove(link, ec);
  // The target is relative to the root, so the link still resolves if the root folder is moved.
  fs::create_symlink(fs::path("versions") / release.version, link, ec);
  if (ec)
    return SetWhy(why, "cannot point current at the new version");
  if (::rename(link.c_str(), (options_.root / "current").c_str()) != 0) {
    fs::remove(link, ec);
    return SetWhy(why, "cannot point current at the new version");
  }
  return true;
}

} // namespace Quorvane::Support
