/*
 * Writes the loopback CA certificate, server certificate and server key into a given folder and
 * prints their paths as name=path lines.
 */
#include <cstdio>
#include <cstring>
#include <exception>

#include "lab/cli/LabCommands.h"
#include "lab/pki/LabPki.h"

int RunPkiCommand(int argc, char** argv) {
  // With argc 2 only --help gets in here, hence exit code 0; a missing or extra argument gives 2.
  if (argc != 2 || !std::strcmp(argv[1], "--help")) {
    std::fprintf(stderr, "usage: quorvane-lab pki DIR\n");
    return argc == 2 ? 0 : 2;
  }
  try {
    auto files = Quorvane::Lab::MakeLoopbackPki().WriteFiles(argv[1]);
    std::printf("ca=%s\ncert=%s\nkey=%s\n", files.caPem.c_str(), files.serverPem.c_str(),
                files.serverKeyPem.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quorvane-lab pki: %s\n", e.what());
    return 1;
  }
}
