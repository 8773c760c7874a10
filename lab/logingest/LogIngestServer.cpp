#include "lab/logingest/LogIngestServer.h"

#include "lab/pki/LabPki.h"

#include <libsoup/soup.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <future>

namespace Quorvane::Lab {

namespace {
std::string HeaderOf(SoupMessageHeaders* headers, const char* name) {
  const char* v = soup_message_headers_get_one(headers, name);
  return v ? v : "";
}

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

void HandleRequest(SoupServer*, SoupServerMessage* message, const char* path, GHashTable*,
                   gpointer self) {
  static_cast<LogIngestServer*>(self)->Handle(message, path);
}

bool IsGelfLine(const std::string& line) {
  auto j = nlohmann::json::parse(line, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return false;
  auto str = [&](const char* k) { return j.contains(k) && j[k].is_string(); };
  return str("version") && j["version"] == "1.1" && str("host") && str("short_message") &&
         j.contains("level") && j["level"].is_number_integer() && j.contains("timestamp") &&
         j["timestamp"].is_number();
}
} // namespace

std::optional<std::string> LogIngestServer::Gunzip(const std::string& bytes) {
  z_stream z{};
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK)
    return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buffer[16384];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buffer);
    z.avail_out = sizeof buffer;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END)
      break;
    out.append(buffer, sizeof buffer - z.avail_out);
    if (out.size() > (64u << 20))
      break; // nothing legitimate is this large
  } while (rc != Z_STREAM_END);
  bool whole = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  if (!whole)
    return std::nullopt;
  return out;
}

LogIngestServer::LogIngestServer(Options options) : options_(std::move(options)) {}

LogIngestServer::~LogIngestServer() {
  Stop();
}

std::string LogIngestServer::BaseUrl() const {
  return "https://127.0.0.1:" + std::to_string(port_);
}

bool LogIngestServer::Start(std::string* error) {
  std::promise<std::string> started;
  auto result = started.get_future();
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this, &started] {
    g_main_context_push_thread_default(context_);
    GError* gerror = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_files(options_.certFile.c_str(),
                                                             options_.keyFile.c_str(), &gerror);
    if (!cert) {
      started.set_value(std::string("certificate: ") + (gerror ? gerror->message : "?"));
      g_clear_error(&gerror);
      g_main_context_pop_thread_default(context_);
      return;
    }
    server_ = soup_server_new("tls-certificate", cert, "server-header", "quorvane-lab", nullptr);
    g_object_unref(cert);
    soup_server_add_handler(server_, nullptr, &HandleRequest, this, nullptr);
    GInetAddress* any = g_inet_address_new_from_string("127.0.0.1");
    GSocketAddress* address = g_inet_socket_address_new(any, 0);
    g_object_unref(any);
    bool ok = soup_server_listen(server_, address, SOUP_SERVER_LISTEN_HTTPS, &gerror);
    g_object_unref(address);
    if (!ok) {
      started.set_value(std::string("listen: ") + (gerror ? gerror->message : "?"));
      g_clear_error(&gerror);
      g_object_unref(server_);
      server_ = nullptr;
      g_main_context_pop_thread_default(context_);
      return;
    }
    GSList* uris = soup_server_get_uris(server_);
    if (uris)
      port_ = g_uri_get_port(static_cast<GUri*>(uris->data));
    g_slist_free_full(uris, reinterpret_cast<GDestroyNotify>(g_uri_unref));
    started.set_value("");
    g_main_loop_run(loop_);
    soup_server_disconnect(server_);
    while (g_main_context_pending(context_))
      g_main_context_iteration(context_, FALSE);
    g_object_unref(server_);
    server_ = nullptr;
    g_main_context_pop_thread_default(context_);
  });
  std::string failure = result.get();
  if (!failure.empty()) {
    thread_.join();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
    loop_ = nullptr;
    context_ = nullptr;
    if (error)
      *error = failure;
    return false;
  }
  return true;
}

void LogIngestServer::Stop() {
  if (!thread_.joinable())
    return;
  g_main_context_invoke(
      context_,
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
  loop_ = nullptr;
  context_ = nullptr;
}

void LogIngestServer::ScriptIngest(std::vector<ScriptedReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  ingestScript_.assign(replies.begin(), replies.end());
}

void LogIngestServer::ScriptConfig(std::vector<ScriptedReply> replies) {
  std::lock_guard<std::mutex> lock(mutex_);
  configScript_.assign(replies.begin(), replies.end());
}

void LogIngestServer::SetDefaultConfig(ScriptedReply reply) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaultConfig_ = std::move(reply);
}

std::vector<ReceivedRequest> LogIngestServer::IngestRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ingestRequests_;
}

std::vector<ReceivedRequest> LogIngestServer::ConfigRequests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return configRequests_;
}

std::vector<std::string> LogIngestServer::AcceptedLines() const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> lines;
  for (const auto& r : ingestRequests_)
    if (r.status >= 200 && r.status <= 299)
      lines.insert(lines.end(), r.lines.begin(), r.lines.end());
  return lines;
}

bool LogIngestServer::WaitForAcceptedLines(size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, limit, [&] {
    size_t n = 0;
    for (const auto& r : ingestRequests_)
      if (r.status >= 200 && r.status <= 299)
        n += r.lines.size();
    return n >= count;
  });
}

void LogIngestServer::Handle(SoupServerMessage* message, const char* path) {
  ReceivedRequest received;
  received.method = soup_server_message_get_method(message);
  received.path = path ? path : "";
  SoupMessageHeaders* in = soup_server_message_get_request_headers(message);
  received.authorization = HeaderOf(in, "Authorization");
  received.contentType = HeaderOf(in, "Content-Type");
  received.contentEncoding = HeaderOf(in, "Content-Encoding");
  received.accept = HeaderOf(in, "Accept");
  bool ingest = received.path == kIngestPath;
  bool config = received.path == kConfigPath;

  ScriptedReply reply;
  bool authorised = received.authorization == "Bearer " + options_.token;
  if (!ingest && !config) {
    reply.status = 404;
  } else if ((ingest && received.method != "POST") || (config && received.method != "GET")) {
    reply.status = 405;
  } else {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& script = ingest ? ingestScript_ : configScript_;
      if (!script.empty()) {
        reply = script.front();
        script.pop_front();
      } else if (config) {
        reply = defaultConfig_;
      }
    }
    if (!authorised && !reply.dropConnection)
      reply = ScriptedReply::Status(401);
  }

  if (ingest && reply.status >= 200 && reply.status <= 299 && !reply.dropConnection) {
    SoupMessageBody* body = soup_server_message_get_request_body(message);
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const char* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    std::string raw(data ? data : "", size);
    g_bytes_unref(bytes);
    received.wireBytes = raw.size();
    std::optional<std::string> text = raw;
    if (received.contentEncoding == "gzip")
      text = Gunzip(raw);
    bool complete = true;
    if (text)
      received.lines = SplitLines(*text, &complete);
    bool linesOk = text && complete && !received.lines.empty();
    for (const auto& line : received.lines)
      linesOk = linesOk && IsGelfLine(line);
    if (received.contentType != "application/x-ndjson" || !linesOk)
      reply = ScriptedReply::Status(400);
  }
  Answer(message, reply, std::move(received), ingest);
}

void LogIngestServer::Answer(SoupServerMessage* message, const ScriptedReply& reply,
                             ReceivedRequest received, bool ingest) {
  auto record = [this, ingest](ReceivedRequest r) {
    std::lock_guard<std::mutex> lock(mutex_);
    (ingest ? ingestRequests_ : configRequests_).push_back(std::move(r));
    changed_.notify_all();
  };
  if (reply.dropConnection) {
    GIOStream* stream = soup_server_message_steal_connection(message);
    if (stream) {
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
    record(std::move(received));
    return;
  }
  soup_server_message_set_status(message, static_cast<guint>(reply.status), nullptr);
  if (reply.retryAfter)
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Retry-After",
                                 reply.retryAfter->c_str());
  if (reply.location)
    soup_message_headers_replace(soup_server_message_get_response_headers(message), "Location",
                                 reply.location->c_str());
  if (!reply.body.empty())
    soup_server_message_set_response(message, "application/json", SOUP_MEMORY_COPY,
                                     reply.body.data(), reply.body.size());
  if (reply.hangMs != 0) {
    received.status = 0;
    record(std::move(received));
    soup_server_message_pause(message);
    if (reply.hangMs > 0) {
      g_object_ref(message);
      GSource* timer = g_timeout_source_new(static_cast<guint>(reply.hangMs));
      g_source_set_callback(
          timer,
          [](gpointer m) -> gboolean {
            soup_server_message_unpause(static_cast<SoupServerMessage*>(m));
            return G_SOURCE_REMOVE;
          },
          message, g_object_unref);
      g_source_attach(timer, context_);
      g_source_unref(timer);
    }
    return;
  }
  received.status = reply.status;
  record(std::move(received));
}

int RunLogIngestCommand(int argc, char** argv) {
  std::filesystem::path dir;
  std::string token = "lab-token";
  std::string config = "{}";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* value = nullptr;
    if ((arg == "--dir" || arg == "--token" || arg == "--config") && !(value = next())) {
      std::fprintf(stderr, "log-ingest: %s needs a value\n", arg.c_str());
      return 2;
    }
    if (arg == "--dir")
      dir = value;
    else if (arg == "--token")
      token = value;
    else if (arg == "--config")
      config = value;
    else {
      std::fprintf(stderr, "usage: log-ingest [--dir DIR] [--token TOKEN] [--config JSON]\n");
      return 2;
    }
  }
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-lab-XXXXXX").string();
    if (!mkdtemp(tmpl.data()))
      return 1;
    dir = tmpl;
  }
  auto pki = MakeLoopbackPki();
  auto files = pki.WriteFiles(dir);
  LogIngestServer server({files.serverPem, files.serverKeyPem, token});
  server.SetDefaultConfig(ScriptedReply::Json(config));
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
  std::fflush(stdout);
  std::atomic<bool> done{false};
  std::thread printer([&] {
    size_t shown = 0;
    while (!done) {
      server.WaitForAcceptedLines(shown + 1, std::chrono::milliseconds(200));
      auto lines = server.AcceptedLines();
      for (; shown < lines.size(); ++shown)
        std::printf("%s\n", lines[shown].c_str());
      std::fflush(stdout);
    }
  });
  int sig = 0;
  sigwait(&signals, &sig);
  done = true;
  printer.join();
  server.Stop();
  return 0;
}

} // namespace Quorvane::Lab
