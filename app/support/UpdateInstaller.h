#pragma once
// The update framework: reads the feed of a confirmed offer, downloads the release's files,
// checks each against the feed's size and SHA-256, and installs the release tarball into the
// per-user install root:
//
//   <root>/versions/<version>/...    one folder per installed version (the previous one stays)
//   <root>/current -> versions/<v>   replaced by a rename, so it always names a whole version
//
// Threads: every member blocks its caller (network and disk); the controller runs them on its
// worker queue.

#include "platform/http/HttpClient.h"
#include "platform/paths/Paths.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Quorvane::Support {

struct FeedFile {
  std::string name, sha256, url;
  int64_t size = 0;
};

struct Feed {
  std::string version;
  std::vector<FeedFile> files;
  std::string filesJson; // the "files" array as received, for the release digest
};

// Parses a feed answer; none when it is not {"version": string, "files": [{name, sha256, size,
// url}]} with plain file names, 64-digit digests, sizes >= 0 and https addresses.
std::optional<Feed> ParseFeed(const std::string& body);

struct StagedRelease {
  std::string version;
  std::filesystem::path tarball; // the downloaded, verified release archive
};

class UpdateInstaller {
public:
  struct Options {
    Platform::HttpClient* http = nullptr;
    std::string serviceBase;    // https origin of the update service and its downloads
    std::filesystem::path root; // the install root
    std::string component = "client-linux";
    // Aborts the feed and downloads from another thread (the app quitting); none: never.
    std::shared_ptr<Platform::HttpCancellation> cancellation{};
  };
  explicit UpdateInstaller(Options options);

  // Whether this build runs from a root it may install into (a system package does not).
  bool CanInstall(std::string* why) const;

  // Feed, downloads and checks; the release is accepted only when the feed names the offered
  // version and its files hash to the witnessed digest, and each file matches its size and hash.
  std::optional<StagedRelease> Fetch(const std::string& offeredVersion,
                                     const std::string& feedToken,
                                     const std::string& witnessedDigest, std::string* why);
  // Unpacks into versions/<v>.staging, renames it to versions/<v> and points `current` at it.
  bool Install(const StagedRelease& release, std::string* why);

  // The per-user install root that scripts/install-user makes: <XDG data>/quorvane-stream.
  static std::filesystem::path DefaultRoot(const Platform::Paths& paths);
  // The root of the install `executable` runs from (<root>/versions/<v>/bin/quorvane, root named
  // quorvane-stream), wherever its data folder is and whatever XDG_DATA_HOME the program was
  // started with; DefaultRoot otherwise (a build tree, a system package).
  static std::filesystem::path RootFor(const std::filesystem::path& executable,
                                       const Platform::Paths& paths);

  std::optional<std::string> CurrentVersion() const;
  std::filesystem::path RelaunchPath() const; // current/bin/quorvane

private:
  Options options_;
};

// Unpacks a gzip tar into `dir`, refusing absolute names, "..", links that leave the folder,
// devices and fifos. False with a reason on the first refusal (the folder is then incomplete).
bool UnpackRelease(const std::filesystem::path& tarball, const std::filesystem::path& dir,
                   std::string* why);

} // namespace Quorvane::Support
