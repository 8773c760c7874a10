#pragma once
// The 24-hour choice kept where the session's clocks read it: the desktop's clock format
// (org.gnome.desktop.interface clock-format in the user's settings), which desktop clocks and
// GTK's time formatting follow. Only the 24-hour key lives there; every other key, and the
// 24-hour key too on a system without that schema, goes to `rest`.
//
// Threads: main thread (GSettings).

#include "platform/settings/Settings.h"

#include <string>

namespace Quorvane::Kiosk {

class DesktopClockFormat final : public Platform::Settings {
public:
  // `use24HourKey` is the key this store answers from the desktop's setting.
  DesktopClockFormat(Platform::Settings& rest, std::string use24HourKey);

  // The 24-hour key: true for "24h", false for "12h"; nothing while the user never chose (the
  // locale decides).
  std::optional<nlohmann::json> Get(const std::string& key) const override;
  bool Set(const std::string& key, nlohmann::json value) override;
  bool Remove(const std::string& key) override;

  // Whether the desktop's schema is installed (else the 24-hour key goes to `rest`).
  static bool Available();

private:
  bool Mine(const std::string& key) const { return key == key_ && Available(); }
  Platform::Settings& rest_;
  std::string key_;
};

} // namespace Quorvane::Kiosk
