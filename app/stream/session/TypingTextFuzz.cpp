// Arbitrary bytes as clipboard text: the splitter never fails and keeps no trailing lone break.
#include "app/stream/session/TypingText.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto characters = Quorvane::Stream::SplitTypingText(
      std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& c : characters)
    if (c.empty())
      abort();
  if (!characters.empty() && (characters.back() == U"\n" || characters.back() == U"\r"))
    abort();
  return 0;
}
