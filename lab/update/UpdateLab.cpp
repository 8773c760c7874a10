/*
 * Plays an update service and three witness stores on one HTTPS server. Publish works out a
 * release's digest, signs it and fills a map from request path to content; Route answers from that
 * map and from the current check answer. The other methods change what is served, so a test can
 * present a missing, altered or absent release. Requests and test calls may come from different
 * threads, so the shared state is reached under one mutex.
 */
#include "lab/update/UpdateLab.h"

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace Quorvane::Lab {

namespace {
// Gives the SHA-256 of the bytes as 64 lowercase hex digits, not the bytes themselves in hex.
std::string Hex(const std::string& bytes) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), d);
  static const char k[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    // High half first: 0xa7 becomes "a7".
    out += k[b >> 4];
    out += k[b & 15];
  }
  return out;
}
} // namespace

// The whole header must equal "Bearer " followed by the token. Route passes an empty string when
// the header is absent, which never matches.
UpdateLab::UpdateLab(LabHttpsServer& server, const ReleaseSigner& signer, std::string component,
                     std::string token)
    : UpdateLab(
          server, signer, std::move(component),
          [bearer = "Bearer " + token](const std::string& header) { return header == bearer; }) {}

UpdateLab::UpdateLab(LabHttpsServer& server, const ReleaseSigner& signer, std::string component,
                     std::function<bool(const std::string&)> accepts)
    : server_(server), signer_(signer), component_(std::move(component)),
      accepts_(std::move(accepts)) {
  // The handlers keep a pointer to this object, so the server must stop sending requests here
  // before the object goes.
  server_.RoutePrefix("/updates/", [this](const HttpsRequest& r) { return Route(r); });
  for (int n = 1; n <= 3; ++n)
    server_.RoutePrefix("/witness" + std::to_string(n) + "/",
                        [this](const HttpsRequest& r) { return Route(r); });
  // Gives check_ its first value, which Route dereferences.
  NoUpdate();
}

std::string UpdateLab::ServiceBase() const {
  return server_.BaseUrl() + "/updates";
}

std::vector<std::string> UpdateLab::WitnessBases() const {
  return {server_.BaseUrl() + "/witness1", server_.BaseUrl() + "/witness2",
          server_.BaseUrl() + "/witness3"};
}

// The hashing and signing are done before the lock, so requests do not wait for them. The check
// answer and the files then change under one lock, and a request sees the old release or the new
// one, not a mixture. Files of earlier versions stay, since their paths carry the version.
void UpdateLab::Publish(const std::string& version, const std::string& tarball,
                        const std::string& channel) {
  using nlohmann::json;
  std::string notes = "Release " + version + "\n";
  std::string base = ServiceBase();
  json files = json::array({{{"name", "quorvane-stream-linux-x86_64.tar.gz"},
                             {"sha256", Hex(tarball)},
                             {"size", tarball.size()},
                             {"url", base + "/downloads/" + version + ".tar.gz"}},
                            {{"name", "NOTES.txt"},
                             {"sha256", Hex(notes)},
                             {"size", notes.size()},
                             {"url", base + "/downloads/" + version + ".notes"}}});
  // The release digest, computed as the client does (sorted "name:sha256:size" lines).
  std::vector<std::string> entries;
  for (const json& f : files)
    entries.push_back(f["name"].get<std::string>() + ":" + f["sha256"].get<std::string>() + ":" +
                      std::to_string(f["size"].get<size_t>()));
  std::sort(entries.begin(), entries.end());
  // For version 1.2 and component app the text is "1.2|app", then a line for NOTES.txt ending in
  // its size, ":12", then the archive's line, with no newline at the end. Capital N sorts before
  // q, so the notes come first.
  std::string text = version + "|" + component_;
  for (const std::string& e : entries)
    text += "\n" + e;
  std::string digest = Hex(text);
  // The block carries only the digest, yet the signature thereby covers every file's name, hash
  // and size.
  std::string block = ReleaseBlock(version, {{component_, digest}});
  std::string sig = signer_.Sign(block);

  Platform::MutexLock lock(mutex_);
  json feedFiles = files;
  // The offer leaves out the download addresses. They are in the appcast, which is stored under a
  // path that includes the feed token, so a wrong token finds nothing and gets 404.
  json offer = {{"version", version}, {"feed_token", "feed-" + version}, {"files", files}};
  for (json& f : offer["files"])
    f.erase("url");
  check_ = HttpsReply::Json(200, offer.dump());
  files_["/updates/api/v1/appcast?t=feed-" + version] =
      json{{"version", version}, {"files", feedFiles}}.dump();
  tarballPath_ = "/updates/downloads/" + version + ".tar.gz";
  files_[tarballPath_] = tarball;
  files_["/updates/downloads/" + version + ".notes"] = notes;
  for (int n = 1; n <= 3; ++n) {
    std::string p = "/witness" + std::to_string(n) + "/" + channel + "/" + version;
    files_[p + ".release.block"] = block;
    files_[p + ".release.sig"] = sig;
    files_[p + "." + component_ + ".sha256"] = digest + "\n";
  }
}

// Changes the check answer alone; files already published are still served.
void UpdateLab::NoUpdate() {
  Platform::MutexLock lock(mutex_);
  check_ = HttpsReply::Status(204);
}

// The body is sent as given, so it need not be valid JSON.
void UpdateLab::CheckAnswer(int status, std::string body) {
  Platform::MutexLock lock(mutex_);
  check_ = HttpsReply::Json(status, std::move(body));
}

void UpdateLab::TamperDownload(bool on) {
  Platform::MutexLock lock(mutex_);
  tamper_ = on;
}

namespace {
std::string Suffix(const std::string& file, const std::string& component) {
  if (file == "block")
    return ".release.block";
  if (file == "sig")
    return ".release.sig";
  // Any name other than "block" and "sig" means the component's digest file.
  return "." + component + ".sha256";
}
} // namespace

// Removes the file for every channel and version at witness n. With n = 1 and "sig",
// /witness1/stable/1.2.release.sig goes and the .release.block beside it stays. A later Publish
// puts the file back for its own version.
void UpdateLab::WitnessMissing(int n, const std::string& file) {
  Platform::MutexLock lock(mutex_);
  std::string prefix = "/witness" + std::to_string(n) + "/";
  std::string suffix = Suffix(file, component_);
  for (auto it = files_.begin(); it != files_.end();)
    if (it->first.rfind(prefix, 0) == 0 && it->first.size() > suffix.size() &&
        it->first.compare(it->first.size() - suffix.size(), suffix.size(), suffix) == 0)
      it = files_.erase(it);
    else
      ++it;
}

// Replaces the content of entries that exist and adds none, so it has an effect only after
// Publish. Publishing the same version and channel again restores the real content.
void UpdateLab::WitnessServe(int n, const std::string& file, std::string body) {
  Platform::MutexLock lock(mutex_);
  std::string prefix = "/witness" + std::to_string(n) + "/";
  std::string suffix = Suffix(file, component_);
  for (auto& [path, content] : files_)
    if (path.rfind(prefix, 0) == 0 && path.size() > suffix.size() &&
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0)
      content = body;
}

std::vector<std::string> UpdateLab::Reports() const {
  Platform::MutexLock lock(mutex_);
  return reports_;
}

int UpdateLab::Checks() const {
  Platform::MutexLock lock(mutex_);
  return checks_;
}

HttpsReply UpdateLab::Route(const HttpsRequest& r) {
  // Asked before the lock: the judge may take a lock of its own.
  bool service = r.path.rfind("/updates/api/", 0) == 0;
  // Only the service's API asks for authorization. The appcast is exempt because its query carries
  // the feed token, and downloads and witness files are open to all.
  if (service && r.path != "/updates/api/v1/appcast" &&
      !accepts_(r.Header("Authorization").value_or("")))
    return HttpsReply::Json(401, R"({"error":"unauthorized"})");
  Platform::MutexLock lock(mutex_);
  if (r.path == "/updates/api/v1/check" && r.method == "POST") {
    // Counts authorized checks, whatever answer is set.
    ++checks_;
    return *check_;
  }
  if (r.path == "/updates/api/v1/report" && r.method == "POST") {
    reports_.push_back(r.body);
    return HttpsReply::Status(204);
  }
  // The query is part of the key, so a download path with an added query is not found.
  std::string key = r.path + (r.query.empty() ? "" : "?" + r.query);
  auto it = files_.find(key);
  if (it == files_.end())
    return HttpsReply::Status(404);
  HttpsReply reply = HttpsReply::Json(200, it->second);
  reply.contentType = "application/octet-stream";
  // Flips one bit in the middle of the reply's copy, leaving the stored archive as it was. The
  // length stays right, so only a hash check can notice.
  if (tamper_ && r.path == tarballPath_ && !reply.body.empty())
    reply.body[reply.body.size() / 2] ^= 0x01;
  return reply;
}

} // namespace Quorvane::Lab
