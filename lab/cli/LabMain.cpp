// quorvane-lab: runs the local stand-ins for the services a client talks to, on loopback only.
#include <cstdio>
#include <cstring>

#include "lab/cli/LabCommands.h"

namespace {

struct Command {
  const char* name;
  const char* summary;
  int (*run)(int argc, char** argv);
};

// The entries come from expanding QV_LAB_COMMAND over LabCommandList.inc. The null entry must stay
// last, because both loops over the table stop at a null name.
const Command kCommands[] = {
#define QV_LAB_COMMAND(name, summary, fn) {name, summary, fn},
#include "lab/cli/LabCommandList.inc"
#undef QV_LAB_COMMAND
    {nullptr, nullptr, nullptr},
};

int Usage(FILE* out) {
  std::fprintf(out, "usage: quorvane-lab COMMAND [options]\n\ncommands:\n");
  for (const Command* c = kCommands; c->name; ++c)
    std::fprintf(out, "  %-12s %s\n", c->name, c->summary);
  std::fprintf(out,
               "\nEvery service listens on loopback only. COMMAND --help shows its options.\n");
  // The stream also decides the exit code: help that was asked for goes to stdout and gives 0, a
  // usage error goes to stderr and gives 2.
  return out == stdout ? 0 : 2;
}

} // namespace

int main(int argc, char** argv) {
  if (argc < 2)
    return Usage(stderr);
  if (!std::strcmp(argv[1], "help") || !std::strcmp(argv[1], "--help") ||
      !std::strcmp(argv[1], "-h")) {
    return Usage(stdout);
  }
  // The command sees its own name as argv[0]: `quorvane-lab pki DIR` reaches it with argc 2 and
  // DIR in argv[1].
  for (const Command* c = kCommands; c->name; ++c) {
    if (!std::strcmp(argv[1], c->name))
      return c->run(argc - 1, argv + 1);
  }
  std::fprintf(stderr, "quorvane-lab: unknown command '%s'\n", argv[1]);
  return Usage(stderr);
}
