/*
 * Reveals a file through a chain of asynchronous calls, each step starting the next only when it
 * fails. One heap object carries the paths and callbacks along the chain: a step releases it into
 * GIO's user data, and the callback takes it back into a unique_ptr at once, so it has one owner
 * at a time and is freed on every return. The chain ends either by reporting success through
 * `done` or by handing `done` to the folder opener.
 */
#include "app/shell/DesktopServices.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gio/gunixfdlist.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

namespace Quorvane::Shell {
namespace {
// GLib gives null for a path it cannot turn into a URI, such as a relative one; that becomes an
// empty string, which Reveal tests for.
std::string FileUri(const std::string& path) {
  char* uri = g_filename_to_uri(path.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// Holds its own copy of the opener, so a reveal under way does not depend on the
// DesktopFileRevealer still existing.
struct RevealCall {
  std::string path, fileUri, folderUri;
  DesktopFileRevealer::OpenFolder openFolder;
  DesktopFileRevealer::Done done;

  // Moves `done` away, so this must be the last use of the call.
  void Fallback() { openFolder(folderUri, std::move(done)); }
};

void OnPortal(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_with_unix_fd_list_finish(G_DBUS_CONNECTION(source),
                                                                    nullptr, result, &error);
  // Any reply counts as success; the handle inside it is not read.
  if (reply) {
    g_variant_unref(reply);
    call->done(std::nullopt);
    return;
  }
  g_error_free(error);
  call->Fallback();
}

// The desktop portal opens the folder holding the file in the desktop's file manager. It is
// handed the file itself as a descriptor (opened for its path only), never a name to look up,
// so no text of ours is read as a command or another path.
void AskPortal(GDBusConnection* bus, std::unique_ptr<RevealCall> call) {
  // O_PATH needs no read permission on the file. A file that is gone fails here and goes straight
  // to the folder opener.
  int fd = ::open(call->path.c_str(), O_PATH | O_CLOEXEC);
  if (fd < 0)
    return call->Fallback();
  GUnixFDList* fds = g_unix_fd_list_new_from_array(&fd, 1); // takes the descriptor
  GVariantBuilder options;
  g_variant_builder_init(&options, G_VARIANT_TYPE_VARDICT);
  // The 0 in the arguments is an index into `fds`, not a descriptor number.
  g_dbus_connection_call_with_unix_fd_list(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.OpenURI", "OpenDirectory",
      g_variant_new("(sh@a{sv})", "", 0, g_variant_builder_end(&options)), G_VARIANT_TYPE("(o)"),
      G_DBUS_CALL_FLAGS_NONE, 5000, fds, nullptr, OnPortal, call.release());
  g_object_unref(fds);
}

void OnShown(GObject* source, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (reply) {
    g_variant_unref(reply);
    call->done(std::nullopt);
    return;
  }
  // An error, be it no such service, a refusal or the 5 second timeout, moves on to the portal
  // over the same connection.
  g_error_free(error);
  AskPortal(G_DBUS_CONNECTION(source), std::move(call));
}

void OnBus(GObject*, GAsyncResult* result, gpointer data) {
  std::unique_ptr<RevealCall> call(static_cast<RevealCall*>(data));
  GDBusConnection* bus = g_bus_get_finish(result, nullptr);
  if (!bus) {
    call->Fallback();
    return;
  }
  // Points into the call's own string, which stays alive because release() gives up ownership
  // without destroying; the variant copies the text.
  const char* items[] = {call->fileUri.c_str(), nullptr};
  g_dbus_connection_call(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                         "org.freedesktop.FileManager1", "ShowItems",
                         g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                         nullptr, OnShown, call.release());
  // Only our reference goes; the pending call keeps the connection alive.
  g_object_unref(bus);
}
} // namespace

DesktopFileRevealer::DesktopFileRevealer(OpenFolder openFolder)
    : openFolder_(openFolder ? std::move(openFolder)
                             : OpenFolder([](const std::string& uri, Done done) {
                                 OpenWithDefaultHandler(uri, std::move(done));
                               })) {}

void DesktopFileRevealer::Reveal(const std::string& path, Done done) {
  // "/var/log/run.log" gives "/var/log"; a bare "run.log" has no folder part and "/" is used in
  // its place.
  std::string folder = std::filesystem::path(path).parent_path().string();
  auto call = std::make_unique<RevealCall>(RevealCall{
      path, FileUri(path), FileUri(folder.empty() ? "/" : folder), openFolder_, std::move(done)});
  // Without a URI there is nothing to ask the file manager for, so the opener runs before Reveal
  // returns.
  if (call->fileUri.empty()) {
    call->Fallback();
    return;
  }
  // The bus is looked up asynchronously too, so a missing session bus ends in the fallback.
  g_bus_get(G_BUS_TYPE_SESSION, nullptr, OnBus, call.release());
}

void OpenWithDefaultHandler(const std::string& uri) {
  g_app_info_launch_default_for_uri_async(uri.c_str(), nullptr, nullptr, nullptr, nullptr);
}

void OpenWithDefaultHandler(const std::string& uri, DesktopFileRevealer::Done done) {
  // The C callback can carry just one pointer, so `done` moves to the heap; the callback owns it
  // and frees it after the answer.
  auto* held = new DesktopFileRevealer::Done(std::move(done));
  g_app_info_launch_default_for_uri_async(
      uri.c_str(), nullptr, nullptr,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        std::unique_ptr<DesktopFileRevealer::Done> done(
            static_cast<DesktopFileRevealer::Done*>(data));
        GError* error = nullptr;
        if (g_app_info_launch_default_for_uri_finish(result, &error))
          return (*done)(std::nullopt);
        std::string reason = "No application on this computer opens folders";
        if (error) {
          reason += std::string(" (") + error->message + ")";
          g_error_free(error);
        }
        (*done)(reason + ".");
      },
      held);
}

} // namespace Quorvane::Shell
