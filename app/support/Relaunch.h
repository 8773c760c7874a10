#pragma once
// Starts the installed build in place of this process once an update is in: the same pid, so a
// session manager or kiosk shell that watches the app sees it carry on rather than exit.

#include <filesystem>
#include <string>
#include <vector>

namespace Quorvane::Support {

// Replaces the process image with `executable`, given `args` after its own name. Returns only
// when that failed, with the reason in `why`; the caller carries on with the running build.
bool RelaunchInto(const std::filesystem::path& executable, const std::vector<std::string>& args,
                  std::string* why);

} // namespace Quorvane::Support
