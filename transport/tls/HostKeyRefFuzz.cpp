/*
 * Feeds arbitrary bytes to ParseHostKeyRef to provoke crashes; the parse result is ignored.
 */
#include "transport/tls/TlsIdentity.h"

using namespace Quorvane::Transport;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)Tls::ParseHostKeyRef(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
