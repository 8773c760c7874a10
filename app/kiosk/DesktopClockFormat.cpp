/*
 * Diverts one settings key to the desktop's clock format and hands every other key to the wrapped
 * store. Get, Set and Remove first ask Mine, which compares the key and then checks the schema.
 * Each then opens its own GSettings object and releases it before returning. Nothing is cached, so
 * a change made elsewhere on the desktop shows at the next Get.
 */
#include "app/kiosk/DesktopClockFormat.h"

#include <gio/gio.h>

namespace Quorvane::Kiosk {
namespace {

constexpr char kSchema[] = "org.gnome.desktop.interface";
constexpr char kClockFormat[] = "clock-format";

GSettings* Open() {
  return g_settings_new(kSchema);
}

} // namespace

DesktopClockFormat::DesktopClockFormat(Platform::Settings& rest, std::string use24HourKey)
    : rest_(rest), key_(std::move(use24HourKey)) {}

// Has to come before Open, since g_settings_new aborts the process when the schema is not
// installed.
bool DesktopClockFormat::Available() {
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, kSchema, TRUE) : nullptr;
  bool found = schema && g_settings_schema_has_key(schema, kClockFormat);
  if (schema)
    g_settings_schema_unref(schema);
  return found;
}

std::optional<nlohmann::json> DesktopClockFormat::Get(const std::string& key) const {
  if (!Mine(key))
    return rest_.Get(key);
  GSettings* settings = Open();
  // The user value, not the effective one: otherwise the schema's default would read as a choice.
  GVariant* value = g_settings_get_user_value(settings, kClockFormat);
  std::optional<nlohmann::json> result;
  if (value) {
    // An enum's user value is its nick.
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING))
      result = std::string(g_variant_get_string(value, nullptr)) == "24h";
    g_variant_unref(value);
  }
  g_object_unref(settings);
  return result;
}

bool DesktopClockFormat::Set(const std::string& key, nlohmann::json value) {
  if (!Mine(key) || !value.is_boolean())
    return rest_.Set(key, std::move(value));
  GSettings* settings = Open();
  bool stored = g_settings_set_string(settings, kClockFormat, value.get<bool>() ? "24h" : "12h");
  // GSettings writes are queued; this waits until they reach the backend.
  g_settings_sync();
  g_object_unref(settings);
  return stored;
}

bool DesktopClockFormat::Remove(const std::string& key) {
  if (!Mine(key))
    return rest_.Remove(key);
  GSettings* settings = Open();
  g_settings_reset(settings, kClockFormat);
  g_settings_sync();
  g_object_unref(settings);
  return true;
}

} // namespace Quorvane::Kiosk
