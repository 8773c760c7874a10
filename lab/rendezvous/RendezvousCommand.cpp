/*
 * Runs the lab rendezvous in the foreground until SIGINT or SIGTERM. The arguments are parsed in
 * full before anything is created, then the key files are written, the machines added and the
 * server started. The calling thread then waits for a signal and stops the server. The result is 0
 * after a stop, 1 when the temporary directory or the start fails, and 2 for bad arguments.
 */
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "lab/pki/LabPki.h"
#include "lab/rendezvous/LabRendezvous.h"

namespace Quorvane::Lab {
namespace {

int Usage() {
  std::fprintf(stderr, "usage: quorvane-lab rendezvous [--bind 127.0.0.1|::1] [--port N] "
                       "[--pki-dir DIR] [--machine UUID]...\n");
  return 2;
}

} // namespace

int RunRendezvousCommand(int argc, char** argv) {
  LabRendezvousOptions options;
  std::filesystem::path pkiDir;
  std::vector<Transport::Encoding::Uuid> machines;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // A flag that comes last without its value matches no branch below and ends in Usage.
    const bool hasValue = i + 1 < argc;
    if (arg == "rendezvous")
      continue;
    if (arg == "--bind" && hasValue) {
      options.bindAddress = argv[++i];
    } else if (arg == "--port" && hasValue) {
      const std::string value = argv[++i];
      char* end = nullptr;
      const long port = std::strtol(value.c_str(), &end, 10);
      // The empty check is needed because strtol leaves end at the terminator for "" and returns
      // 0. "x" stops at the x, and 70000 parses but is out of range.
      if (value.empty() || *end != '\0' || port < 0 || port > 65535)
        return Usage();
      options.port = static_cast<uint16_t>(port);
    } else if (arg == "--pki-dir" && hasValue) {
      pkiDir = argv[++i];
    } else if (arg == "--machine" && hasValue) {
      Transport::Encoding::Uuid id{};
      if (!Transport::Encoding::ParseUuid(argv[++i], id))
        return Usage();
      machines.push_back(id);
    } else {
      return Usage();
    }
  }
  if (pkiDir.empty()) {
    // mkdtemp replaces the X's in place, so this must be a writable array, and pkiDir is set from
    // it afterwards.
    char pattern[] = "/tmp/quorvane-lab-rdv-XXXXXX";
    if (mkdtemp(pattern) == nullptr) {
      std::perror("rendezvous: mkdtemp");
      return 1;
    }
    pkiDir = pattern;
  }
  std::error_code ec;
  std::filesystem::create_directories(pkiDir, ec);

  // Signals are taken by sigwait below; every thread started later inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  LoopbackPki pki = MakeLoopbackPki("Quorvane Lab Rendezvous");
  const LoopbackPki::Files files = pki.WriteFiles(pkiDir);
  options.certPem = pki.server.Pem();
  options.keyPem = pki.serverKey.PrivatePem();
  LabRendezvous lab(options);
  for (const auto& id : machines) {
    LabMachine machine;
    machine.machineId = id;
    lab.AddMachine(std::move(machine));
  }
  Transport::Status started = lab.Start();
  if (!started.IsOk()) {
    std::fprintf(stderr, "rendezvous: %s\n", started.detail.c_str());
    return 1;
  }
  std::printf("rendezvous listening url=%s\n", lab.Url().c_str());
  std::printf("trust its certificate with: export SSL_CERT_FILE=%s\n", files.caPem.c_str());
  // Output to a pipe is buffered, and the wait below can last indefinitely: without the flush a
  // reader would not see the URL.
  std::fflush(stdout);
  int received = 0;
  sigwait(&signals, &received);
  lab.Stop();
  std::printf("rendezvous stopped\n");
  return 0;
}

} // namespace Quorvane::Lab
