// The proxy reply from the GNOME proxy keys: a table on values, and one read through GSettings'
// in-memory backend with the installed schema.
#include "app/kiosk/SystemProxy.h"
#include "app/kiosk/TerminalSettings.h"
#include "app/kiosk/TerminalSettingsTestEnvironment.h"
#include "platform/core/Clock.h"
#include "platform/core/testing/FakeClock.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

using namespace Quorvane::Kiosk;
using nlohmann::json;

TEST(SystemProxyTest, ReplyRules) {
  // Fills in both hosts and a fixed ignore list with three loopback entries and two others, so
  // each manual reply must show just "*.corp" and "<local>".
  auto manual = [](std::string https, int httpsPort, std::string http, int httpPort) {
    SystemProxySettings s;
    s.mode = "manual";
    s.httpsHost = std::move(https);
    s.httpsPort = httpsPort;
    s.httpHost = std::move(http);
    s.httpPort = httpPort;
    s.ignoreHosts = {"localhost", "127.0.0.0/8", "::1", "*.corp", "<local>"};
    return s;
  };
  // Keeps a secure host and the ignore list on purpose: the "auto" reply must leave both out.
  SystemProxySettings automatic = manual("secure", 443, "", 0);
  automatic.mode = "auto";
  automatic.autoconfigUrl = "http://wpad/proxy.pac";
  SystemProxySettings noHost = manual("", 0, "", 0);
  // Has a usable host, p with port 1, so the reply can only be "none" because of the mode.
  SystemProxySettings none = manual("p", 1, "", 0);
  none.mode = "none";
  struct Case {
    const char* name;
    std::optional<SystemProxySettings> in;
    json reply;
  };
  const Case cases[] = {
      {"unreadable", std::nullopt,
       json::parse(R"({"ok":true,"mode":"none","pacUrl":"","server":"","bypass":[]})")},
      {"plain", manual("", 0, "proxy", 3128),
       json::parse(
           R"({"ok":true,"mode":"manual","pacUrl":"","server":"proxy:3128","bypass":["*.corp","<local>"]})")},
      {"secure wins", manual("secure", 8443, "proxy", 3128),
       json::parse(
           R"({"ok":true,"mode":"manual","pacUrl":"","server":"secure:8443","bypass":["*.corp","<local>"]})")},
      {"no port", manual("", 0, "proxy", 0),
       json::parse(
           R"({"ok":true,"mode":"manual","pacUrl":"","server":"proxy","bypass":["*.corp","<local>"]})")},
      {"auto", automatic,
       json::parse(
           R"({"ok":true,"mode":"auto","pacUrl":"http://wpad/proxy.pac","server":"","bypass":[]})")},
      {"manual without a host", noHost,
       json::parse(R"({"ok":true,"mode":"none","pacUrl":"","server":"","bypass":[]})")},
      {"none", none,
       json::parse(R"({"ok":true,"mode":"none","pacUrl":"","server":"","bypass":[]})")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ProxyStateReply(c.in), c.reply) << c.name;
}

TEST(SystemProxyTest, ReadsTheGnomeKeys) {
  // Has to come before GSettings is first used, as the default backend is picked once per process.
  // It also keeps the test away from the real settings of the user.
  setenv("GSETTINGS_BACKEND", "memory", 1);
  GSettingsSchemaSource* source = g_settings_schema_source_get_default();
  GSettingsSchema* schema =
      source ? g_settings_schema_source_lookup(source, "org.gnome.system.proxy", TRUE) : nullptr;
  // Skips instead of going on, since g_settings_new would abort the test program without the
  // schema.
  if (!schema)
    GTEST_SKIP() << "gsettings-desktop-schemas is not installed";
  g_settings_schema_unref(schema);
  GSettings* proxy = g_settings_new("org.gnome.system.proxy");
  // The https child is left alone, so its host is the schema's default and the reply has to fall
  // back to the plain proxy.
  GSettings* http = g_settings_new("org.gnome.system.proxy.http");
  g_settings_set_string(proxy, "mode", "manual");
  // GSettings finds the end of the list by the closing null pointer.
  const gchar* hosts[] = {"localhost", "127.0.0.0/8", "::1", "intranet", nullptr};
  g_settings_set_strv(proxy, "ignore-hosts", hosts);
  g_settings_set_string(http, "host", "proxy.lab");
  g_settings_set_int(http, "port", 3128);
  // The function opens its own GSettings objects and still sees these values, because objects in
  // one process share the memory backend.
  auto read = ReadGnomeProxySettings();
  ASSERT_TRUE(read);
  EXPECT_EQ(
      ProxyStateReply(read),
      json::parse(
          R"({"ok":true,"mode":"manual","pacUrl":"","server":"proxy.lab:3128","bypass":["intranet"]})"));
  g_object_unref(http);
  g_object_unref(proxy);
}

TEST(SystemProxyTest, ServedAsTheProxyOperation) {
  // Gives the same successful answer with a token to whatever it is asked, and does so inside
  // Send, so the unlock below needs no waiting.
  struct OneUnlock : HelperChannel {
    void Send(json, double, Done done) override { done(json{{"ok", true}, {"unlockToken", "t"}}); }
  } helper;
  Quorvane::Platform::FakeClock clock;
  auto settings = std::make_shared<TerminalSettings>(
      Quorvane::Kiosk::TerminalSettingsTestEnvironment(clock, helper));
  // A fixed reader takes the place of the GNOME keys, so this test runs without the schema.
  ServeSystemProxyRead(*settings, [] {
    SystemProxySettings s;
    s.mode = "auto";
    s.autoconfigUrl = "http://pac";
    return std::optional<SystemProxySettings>(s);
  });
  json result;
  // A missing reply is kept as JSON null, so that the comparisons below fail rather than read an
  // empty optional.
  auto keep = [&](std::optional<json> reply) { result = reply.value_or(json()); };
  // Serving the operation does not open it to everybody: the first call comes before the unlock
  // and gets an error in place of the settings.
  settings->Handle("proxy", json::array(), keep);
  EXPECT_EQ(result["error"], "not_unlocked");
  settings->Handle("unlock", json::array({"pw"}), keep);
  // The same call as before, now after the unlock, reaches the reader and brings its values
  // through ProxyStateReply.
  settings->Handle("proxy", json::array(), keep);
  EXPECT_EQ(result["mode"], "auto");
  EXPECT_EQ(result["pacUrl"], "http://pac");
}
