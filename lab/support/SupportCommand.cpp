// `quorvane-lab support`: the services of diagnostics, support and updates on loopback, for a
// person: one HTTPS server (the download host's endpoint list, a health page, the portal's support
// routes, the update service and three witness stores), a relay echo responder and a STUN server.
// Their addresses go to a JSON file (--out) and to standard output.

#include "lab/pki/LabPki.h"
#include "lab/relayecho/RelayEchoResponder.h"
#include "lab/stun/StunServer.h"
#include "lab/support/LabSupportPortal.h"
#include "lab/update/UpdateLab.h"

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

namespace Quorvane::Lab {

int RunSupportCommand(int argc, char** argv) {
  std::string out, token = "lab-token";
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if ((arg == "--out" || arg == "--token") && i + 1 < argc)
      (arg == "--out" ? out : token) = argv[++i];
    else {
      std::fprintf(stderr, "usage: support [--out FILE] [--token TOKEN]\n");
      return 2;
    }
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "quorvane-lab-XXXXXX").string();
  if (!::mkdtemp(tmpl.data()))
    return 1;
  auto files = MakeLoopbackPki().WriteFiles(tmpl);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr); // before any server thread starts

  LabHttpsServer server({files.serverPem, files.serverKeyPem});
  RelayEchoResponder relay;
  StunServer stun;
  std::string error;
  if (!server.Start(&error) || !relay.Start(&error) || !stun.Start("127.0.0.1").IsOk()) {
    std::fprintf(stderr, "support: %s\n", error.empty() ? "cannot start" : error.c_str());
    return 1;
  }
  std::optional<ReleaseSigner> buildKey = ReleaseSigner::BuildKey(1);
  ReleaseSigner signer = buildKey ? *buildKey : ReleaseSigner::Generate();
  LabSupportPortal portal(server, token);
  UpdateLab updates(server, signer, "client-linux", token);
  std::string base = server.BaseUrl();
  nlohmann::json list = {
      {"version", 1},
      {"https", {{{"id", "lab"}, {"label", "Lab services"}, {"url", base + "/health"}}}},
      {"rendezvous", {{{"id", "lab"}, {"label", "Lab rendezvous"}, {"url", base + "/health"}}}},
      {"relays",
       {{{"id", "lab"}, {"label", "Lab relay"}, {"host", "127.0.0.1"}, {"udpPort", relay.Port()}}}},
      {"stun",
       {{{"id", "lab"}, {"label", "Lab STUN"}, {"host", "127.0.0.1"}, {"port", stun.Port()}}}}};
  server.Route("/diagnostics/endpoints.json",
               [text = list.dump()](const HttpsRequest&) { return HttpsReply::Json(200, text); });
  server.Route("/health",
               [](const HttpsRequest&) { return HttpsReply::Json(200, R"({"status":"ok"})"); });

  nlohmann::json addresses = {
      {"caFile", files.caPem.string()},
      {"downloadHost", base},
      {"portalBase", base},
      {"updateBase", updates.ServiceBase()},
      {"witnessBases", updates.WitnessBases()},
      {"relayEcho", "127.0.0.1:" + std::to_string(relay.Port())},
      {"stun", "127.0.0.1:" + std::to_string(stun.Port())},
      {"releaseKey", buildKey ? "the build's lab key 1" : "made for this run"}};
  std::string text = addresses.dump(2) + "\n";
  if (!out.empty()) {
    // The file names the lab's bearer token's services: readable by its owner only.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
      std::fprintf(stderr, "support: cannot write %s\n", out.c_str());
      if (fd >= 0)
        ::close(fd);
      return 1;
    }
    ::close(fd);
  }
  std::fputs(text.c_str(), stdout);
  std::fflush(stdout);
  int signal = 0;
  sigwait(&signals, &signal);
  return 0;
}

} // namespace Quorvane::Lab
