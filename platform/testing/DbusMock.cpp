/*
 * Asks a mock service's control interface over a blocking call and turns its record of calls into
 * one text per call.
 */
#include "platform/testing/DbusMock.h"

namespace Quorvane::Platform::Testing {

GVariant* DbusMockCall(GDBusConnection* bus, const char* name, const char* path, const char* method,
                       GVariant* args, std::string* error) {
  GError* failure = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(bus, name, path, "org.freedesktop.DBus.Mock", method, args,
                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &failure);
  // On success `error` keeps whatever it held, and a caller may pass null to ignore the reason.
  if (failure && error)
    *error = std::string(method) + ": " + failure->message;
  g_clear_error(&failure);
  return reply;
}

std::vector<std::string> DbusMockMethodCalls(GDBusConnection* bus, const char* name,
                                             const char* path, const char* method,
                                             std::string* error) {
  std::vector<std::string> out;
  GVariant* reply =
      DbusMockCall(bus, name, path, "GetMethodCalls", g_variant_new("(s)", method), error);
  if (!reply)
    return out;
  GVariantIter* iter = nullptr;
  g_variant_get(reply, "(a(tav))", &iter);
  guint64 when = 0;
  GVariantIter* args = nullptr;
  // Each turn frees the previous turn's `args`, and the inner loop does so for `arg`; a break out
  // of either would leak the current one.
  while (g_variant_iter_loop(iter, "(tav)", &when, &args)) {
    std::string text;
    GVariant* arg = nullptr;
    while (g_variant_iter_loop(args, "v", &arg)) {
      gchar* printed = g_variant_print(arg, FALSE);
      // No separator is added: the arguments "a" and 1 give 'a'1, and a call without arguments
      // gives an empty text.
      text += printed;
      g_free(printed);
    }
    out.push_back(text);
  }
  g_variant_iter_free(iter);
  g_variant_unref(reply);
  return out;
}

} // namespace Quorvane::Platform::Testing
