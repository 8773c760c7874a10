/*
 * Takes the update service's address and the installation id from the settings, treating an empty
 * value as unset. The address then falls back to the built-in one, while a missing id is made by
 * NewRandomUuid and stored for later calls.
 */
#include "app/logging/LogServices.h"

#include <cstdio>
#include <random>

namespace Quorvane::Logging {

std::string SettingsUpdateServiceInfo::ServiceBase() {
  auto base = settings_.GetString("UpdateEndpoint");
  if (base && !base->empty())
    return *base;
  return kBuiltInServiceBase;
}

std::string SettingsUpdateServiceInfo::InstallId() {
  Platform::MutexLock lock(mutex_);
  auto id = settings_.GetString("quorvane.update.installId");
  if (id && !id->empty())
    return *id;
  std::string made = NewRandomUuid();
  settings_.Set("quorvane.update.installId", made);
  return made;
}

std::string NewRandomUuid() {
  std::random_device device;
  unsigned char b[16];
  for (auto& byte : b)
    byte = static_cast<unsigned char>(device() & 0xff);
  // Version 4 goes into the high half of byte 6 and the variant into the top two bits of byte 8:
  // 0xff becomes 0x4f and 0xbf.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  char text[37];
  std::snprintf(text, sizeof text,
                "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14],
                b[15]);
  return text;
}

} // namespace Quorvane::Logging
