/*
 * Plays a log service over HTTPS: it takes newline-separated JSON log lines on one path, serves a
 * configuration on another, and keeps what it was sent for tests or a console. Both routes lead to
 * Handle, which picks a scripted or default reply, checks the token and the body, and passes the
 * outcome to Record. Scripts, default and request histories share one mutex, and Record wakes
 * callers waiting for accepted lines. The service either owns its server or is mounted on one run
 * elsewhere; RunLogIngestCommand does the former and prints the traffic until a signal.
 */
#include "lab/logingest/LogIngestServer.h"

#include "app/logging/Gzip.h"
#include "lab/pki/LabPki.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <thread>

namespace Quorvane::Lab {

namespace {
// Each line must end in a newline: "a\nb" yields both a and b but clears complete. The flag is
// never set to true here, so the caller has to start it that way. An empty body gives no lines and
// leaves the flag alone.
std::vector<std::string> SplitLines(const std::string& body, bool* complete) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t lf = body.find('\n', pos);
    if (lf == std::string::npos) {
      *complete = false;
      lines.push_back(body.substr(pos));
      break;
    }
    lines.push_back(body.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

bool IsGelfLine(const std::string& line) {
  // With exceptions turned off, bad JSON comes back as a discarded value instead of throwing into
  // the request handler.
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return false;
  // contains comes first because operator[] on a non-const object would insert a null for a
  // missing key.
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
  return str("version") && j["version"] == "1.1" && str("host") && str("short_message") &&
         j.contains("level") && j["level"].is_number_integer() && j.contains("timestamp") &&
         j["timestamp"].is_number();
}

double WallSeconds() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

HttpsReply ToHttps(const ScriptedReply& r) {
  HttpsReply out;
  out.status = r.status;
  out.body = r.body;
  out.hangMs = r.hangMs;
  out.drop = r.dropConnection;
  if (r.retryAfter)
    out.headers.emplace_back("Retry-After", *r.retryAfter);
  if (r.location)
    out.headers.emplace_back("Location", *r.location);
  return out;
}
} // namespace

std::string HexBytes(const std::string& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // The unsigned type keeps bytes of 0x80 and above from becoming negative indexes; 0x1f comes out
  // as "1f".
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

std::string LogIngestServer::RecordLine(const ReceivedRequest& received, bool ingest,
                                        bool authorized) {
  nlohmann::json record = {{"role", ingest ? "ingest" : "config"},
                           {"at", received.at},
                           {"method", received.method},
                           {"path", received.path},
                           {"status", received.status},
                           {"authorized", authorized},
                           {"accept", received.accept}};
  if (ingest) {
    record["contentType"] = received.contentType;
    record["contentEncoding"] = received.contentEncoding;
    record["gzipHeader"] = received.gzipHeader;
    record["wireBytes"] = received.wireBytes;
    record["bodyBytes"] = received.bodyBytes;
    auto lines = nlohmann::json::array();
    for (const auto& line : received.lines) {
      auto parsed = nlohmann::json::parse(line, nullptr, false);
      // A line that isn't JSON is kept as a plain string, so a refused body can still be read in
      // the record.
      lines.push_back(parsed.is_discarded() ? nlohmann::json(line) : parsed);
    }
    record["lines"] = std::move(lines);
  }
  // Indent -1 keeps the record on one line, and the replace handler substitutes invalid UTF-8, on
  // which dump would otherwise throw.
  return record.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

LogIngestServer::LogIngestServer(Options options)
    : own_(std::make_unique<LabHttpsServer>(
          LabHttpsServer::Options{options.certFile, options.keyFile})),
      https_(own_.get()), ingestPath_(kIngestPath), configPath_(kConfigPath),
      accepts_([bearer = "Bearer " + options.token](const std::string& authorization) {
        return authorization == bearer;
      }) {
  AddRoutes();
}

// own_ stays empty here, which is how Start and Stop know to leave the shared server to its owner.
// The routes capture this, so the object must outlive any request the server can still pass to
// them.
LogIngestServer::LogIngestServer(LabHttpsServer& server, Mount mount)
    : https_(&server), ingestPath_(std::move(mount.ingestPath)),
      configPath_(std::move(mount.configPath)), accepts_(std::move(mount.accepts)),
      recordFile_(std::move(mount.recordFile)) {
  // Calling an empty std::function throws, so a mount without a check turns every token down
  // instead.
  if (!accepts_)
    accepts_ = [](const std::string&) { return false; };
  AddRoutes();
}

void LogIngestServer::AddRoutes() {
  https_->Route(ingestPath_, [this](const HttpsRequest& r) { return Handle(r, true); });
  https_->Route(configPath_, [this](const HttpsRequest& r) { return Handle(r, false); });
}

LogIngestServer::~LogIngestServer() {
  Stop();
}

bool LogIngestServer::Start(std::string* error) {
  return own_ ? own_->Start(error) : true;
}

void LogIngestServer::Stop() {
  if (own_)
    own_->Stop();
}

void LogIngestServer::ScriptIngest(std::vector<ScriptedReply> replies) {
  Platform::MutexLock lock(mutex_);
  // Replaces whatever was left of an earlier script; it does not append.
  ingestScript_.assign(replies.begin(), replies.end());
}

void LogIngestServer::ScriptConfig(std::vector<ScriptedReply> replies) {
  Platform::MutexLock lock(mutex_);
  configScript_.assign(replies.begin(), replies.end());
}

void LogIngestServer::SetDefaultConfig(ScriptedReply reply) {
  Platform::MutexLock lock(mutex_);
  defaultConfig_ = std::move(reply);
}

std::vector<ReceivedRequest> LogIngestServer::IngestRequests() const {
  Platform::MutexLock lock(mutex_);
  return ingestRequests_;
}

std::vector<ReceivedRequest> LogIngestServer::ConfigRequests() const {
  Platform::MutexLock lock(mutex_);
  return configRequests_;
}

// Hung and dropped requests carry status 0 and so add nothing. With a record file set, Record has
// already emptied the lines, and this returns none.
std::vector<std::string> LogIngestServer::AcceptedLines() const {
  Platform::MutexLock lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& r : ingestRequests_)
    if (r.status >= 200 && r.status <= 299)
      lines.insert(lines.end(), r.lines.begin(), r.lines.end());
  return lines;
}

bool LogIngestServer::WaitForAcceptedLines(size_t count, std::chrono::milliseconds limit) const {
  Platform::MutexLock lock(mutex_);
  return changed_.WaitFor(lock, limit, [&]() QV_REQUIRES(mutex_) {
    size_t n = 0;
    for (const auto& r : ingestRequests_)
      if (r.status >= 200 && r.status <= 299)
        n += r.lines.size();
    return n >= count;
  });
}

HttpsReply LogIngestServer::Handle(const HttpsRequest& request, bool ingest) {
  ReceivedRequest received;
  received.method = request.method;
  received.path = request.path;
  received.authorization = request.Header("Authorization").value_or("");
  received.contentType = request.Header("Content-Type").value_or("");
  received.contentEncoding = request.Header("Content-Encoding").value_or("");
  received.accept = request.Header("Accept").value_or("");
  received.at = WallSeconds();
  const bool authorized = accepts_(received.authorization);

  ScriptedReply reply;
  // The method is checked before the script is touched, so a request with the wrong one does not
  // use up a scripted reply.
  if (received.method != (ingest ? "POST" : "GET")) {
    reply.status = 405;
  } else {
    {
      Platform::MutexLock lock(mutex_);
      auto& script = ingest ? ingestScript_ : configScript_;
      if (!script.empty()) {
        // Each request takes one entry, even if the token check below then turns the answer into a
        // 401.
        reply = script.front();
        script.pop_front();
      } else if (!ingest) {
        reply = defaultConfig_;
      }
    }
    // The real service checks the token whatever it would have answered.
    if (!authorized && !reply.dropConnection)
      reply = ScriptedReply::Status(401);
  }

  // The body is examined only when the answer would be a success. A scripted error therefore goes
  // out unchanged, and its record keeps no lines or byte counts.
  if (ingest && reply.status >= 200 && reply.status <= 299 && !reply.dropConnection) {
    received.wireBytes = request.body.size();
    std::optional<std::string> text = request.body;
    if (received.contentEncoding == "gzip") {
      // Ten bytes is the length of the fixed gzip header; substr simply returns less for a shorter
      // body.
      received.gzipHeader = HexBytes(request.body.substr(0, 10));
      text = Logging::Gunzip(request.body);
    }
    bool complete = true;
    if (text) {
      received.bodyBytes = text->size();
      received.lines = SplitLines(*text, &complete);
    }
    // One bad line refuses the whole batch, as do an empty body, a missing final newline or a body
    // that would not unpack.
    bool linesOk = text && complete && !received.lines.empty();
    for (const auto& line : received.lines)
      linesOk = linesOk && IsGelfLine(line);
    if (received.contentType != "application/x-ndjson" || !linesOk)
      reply = ScriptedReply::Status(400);
  }
  // A hung or dropped request was never answered.
  received.status = reply.hangMs != 0 || reply.dropConnection ? 0 : reply.status;
  // Recorded before the reply is returned, so a client that has its answer can count on the
  // request being in the history.
  Record(std::move(received), ingest, authorized);
  return ToHttps(reply);
}

void LogIngestServer::Record(ReceivedRequest received, bool ingest, bool authorized) {
  Platform::MutexLock lock(mutex_);
  if (!recordFile_.empty()) {
    // Under the lock, so the file keeps the order of arrival; a long-running lab keeps the lines
    // on disk rather than in memory.
    std::ofstream(recordFile_, std::ios::app) << RecordLine(received, ingest, authorized) << "\n";
    received.lines.clear();
  }
  (ingest ? ingestRequests_ : configRequests_).push_back(std::move(received));
  // Config requests wake the waiters too; their predicate counts accepted lines again and goes
  // back to waiting.
  changed_.NotifyAll();
}

// Returns 2 for bad arguments, 1 when the folder or the server cannot be set up, and 0 after
// SIGINT or SIGTERM.
int RunLogIngestCommand(int argc, char** argv) {
  std::filesystem::path dir, certs;
  std::string token = "lab-token";
  std::string config = "{}";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Steps i past the value, so the loop does not read it as an option; an option that comes last
    // gets null and the error below.
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if ((arg == "--dir" || arg == "--token" || arg == "--config" || arg == "--certs") &&
        !(value = next())) {
      std::fprintf(stderr, "log-ingest: %s needs a value\n", arg.c_str());
      return 2;
    }
    if (arg == "--dir")
      dir = value;
    else if (arg == "--token")
      token = value;
    else if (arg == "--config")
      config = value;
    else if (arg == "--certs")
      certs = value;
    else {
      std::fprintf(stderr, "usage: log-ingest [--dir DIR] [--certs DIR] [--token TOKEN] "
                           "[--config JSON]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    // mkdtemp writes the chosen name over the X's in place, hence the writable string.
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-lab-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      return 1;
    dir = tmpl;
  }
  // A running lab's certificate (its folder's server.pem and server.key) makes the service one the
  // program of a lab run trusts; without one, a loopback authority of its own.
  LoopbackPki::Files files;
  if (!certs.empty())
    files = {certs / "ca.pem", certs / "server.pem", certs / "server.key"};
  else
    files = MakeLoopbackPki().WriteFiles(dir);
  LogIngestServer server({files.serverPem, files.serverKeyPem, token});
  server.SetDefaultConfig(ScriptedReply::Json(config));
  // New threads inherit this mask, so neither the server's threads nor the printer is interrupted
  // by these signals; they stay pending until sigwait takes them below.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before the server thread starts
  std::string error;
  if (!server.Start(&error)) {
    std::fprintf(stderr, "log-ingest: %s\n", error.c_str());
    return 1;
  }
  std::printf("log-ingest listening on %s (ingest %s, CA %s)\n", server.BaseUrl().c_str(),
              server.IngestUrl().c_str(), files.caPem.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a program waiting for this line
  // might not see it.
  std::fflush(stdout);
  std::atomic<bool> done{false};
  // Every request as it came, whatever it was answered ("request ingest 202 3": the path's role,
  // the answer, the lines taken), then the lines it brought.
  std::thread printer([&] {
    // Positions in histories that only grow; each pass prints from where the last one stopped.
    size_t shown = 0, ingests = 0, configs = 0;
    while (!done) {
      // Returns early only for new accepted lines. The 200 ms limit bounds how long config
      // requests, refused ones and the done flag go unnoticed.
      server.WaitForAcceptedLines(shown + 1, std::chrono::milliseconds(200));
      auto configRequests = server.ConfigRequests();
      for (; configs < configRequests.size(); ++configs)
        std::printf("request config %d 0\n", configRequests[configs].status);
      auto ingestRequests = server.IngestRequests();
      for (; ingests < ingestRequests.size(); ++ingests)
        std::printf("request ingest %d %zu\n", ingestRequests[ingests].status,
                    ingestRequests[ingests].lines.size());
      auto lines = server.AcceptedLines();
      for (; shown < lines.size(); ++shown)
        std::printf("%s\n", lines[shown].c_str());
      std::fflush(stdout);
    }
  });
  int sig = 0;
  sigwait(&signals, &sig);
  // The printer reads from the server, so it is told to finish and joined before the server stops;
  // that can take one more wait of up to 200 ms.
  done = true;
  printer.join();
  server.Stop();
  return 0;
}

} // namespace Quorvane::Lab
