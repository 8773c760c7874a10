// What the portal and the update feed send: the reports list (signature, page entries,
// notification markers), a filed report's answer, and the update feed. The first byte picks.
#include "app/support/BugReports.h"
#include "app/support/SupportReplies.h"
#include "app/support/SupportTestFakes.h"
#include "app/support/UpdateInstaller.h"
#include "platform/core/SerialQueue.h"
#include "platform/core/testing/ManualSerialQueue.h"
#include "platform/notify/testing/RecordingNotifier.h"
#include "platform/settings/Settings.h"

#include <cstddef>
#include <cstdint>
#include <string>

using namespace Quorvane;
using namespace Quorvane::Support;

// The first byte modulo 3 chooses what is tested, so a 4 picks the reports list, and the bytes
// after it become the text that the feed or the portal answers with. A broken promise ends in a
// trap, which the fuzzer records as a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0)
    return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  Testing::FakeShell shell;
  Testing::FakePortal portal;
  Platform::MemorySettings settings;
  Platform::RecordingNotifier notifier;
  Platform::ManualSerialQueue queue;
  // Zeros in place of random bytes keep a run repeatable for the same input.
  auto zero = [](uint8_t* out, size_t n) { std::fill(out, out + n, 0); };
  auto quiet = [](std::string_view) {};
  SupportReplies replies({&shell, &portal, &settings, &notifier, &queue, &queue, zero, quiet});
  switch (data[0] % 3) {
  case 0:
    // Refusing the feed is a fine outcome; one that is accepted must have no slash in a file name
    // and no negative size.
    if (auto feed = ParseFeed(rest))
      for (const FeedFile& f : feed->files)
        if (f.name.find('/') != std::string::npos || f.size < 0)
          __builtin_trap();
    break;
  case 1:
    portal.Route("GET /api/bugs/mine", Testing::Answer(200, rest));
    replies.Poll("fuzz");
    // The same list again, now met with the signature and markers that the first poll left.
    replies.Poll("fuzz");
    if (auto markers = settings.Get(SupportReplies::MarkerKey("user-1")))
      if (markers->size() > SupportReplies::kMarkerLimit)
        __builtin_trap();
    break;
  case 2: {
    portal.Route("POST /api/bugs", Testing::Answer(201, rest));
    BugReports bugs({&shell, &portal, &replies, zero, [] { return std::filesystem::path(); },
                     [](const std::string&, const std::string&) {}, quiet});
    nlohmann::json reply =
        bugs.SubmitBug(nlohmann::json::array({{{"title", "t"}, {"description", "d"}}}));
    // Whatever the 201 body holds, the answer must be an object whose reference is text.
    if (!reply.is_object() || !reply["reference"].is_string())
      __builtin_trap();
    break;
  }
  }
  return 0;
}
