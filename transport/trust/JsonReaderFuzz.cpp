/*
 * Feeds arbitrary bytes to the JSON reader and aborts if the cursor passes the end or a refused
 * input leaves a value longer than itself.
 */
#include "transport/trust/JsonReader.h"

#include <cstdlib>

using namespace Quorvane::Transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Json::JsonCursor cursor;
  cursor.text = std::string_view(reinterpret_cast<const char*>(data), size);
  cursor.keyPath = {"sl", "tenantId"};
  bool ok = Json::ExtractString(cursor, 0);
  if (cursor.position > size)
    std::abort();
  if (!ok && cursor.found && cursor.value.size() > size)
    std::abort();
  return 0;
}
