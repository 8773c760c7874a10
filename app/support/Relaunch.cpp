#include "app/support/Relaunch.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace Quorvane::Support {

bool RelaunchInto(const std::filesystem::path& executable, const std::vector<std::string>& args,
                  std::string* why) {
  if (!executable.is_absolute()) {
    // A relative path would resolve against whatever the working folder happens to be.
    if (why)
      *why = "not an absolute path";
    return false;
  }
  std::string program = executable.string();
  std::vector<char*> argv;
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (std::string& a : copies)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  if (why)
    *why = std::strerror(errno);
  return false;
}

} // namespace Quorvane::Support
