/*
 * Connects the application to the desktop: it hands links to an opener, derives an id for the
 * computer, shows message dialogs and listens for logind's shutdown signal. A link is first
 * reduced to an action text, which the refusal callback judges before the opener sees the link
 * itself. The support code source builds on the derived id and falls back to user and host name.
 * The two information dialogs block in a nested main loop, while the takeover question and the
 * shutdown watch return at once and report later through callbacks, so what those callbacks
 * capture has to live until then.
 */
#include "app/support/DesktopAdapter.h"
#include "platform/core/BoundedFile.h"

#include "app/kiosk/KioskLockdown.h"

#include <openssl/hmac.h>
#ifndef OPENSSL_IS_BORINGSSL
#error "BoringSSL is required"
#endif

#include <gtk/gtk.h>

#include <unistd.h>

#include <cctype>
#include <fstream>
#include <memory>
#include <utility>

namespace Quorvane::Entry {

DesktopLinkOpener::DesktopLinkOpener(std::function<bool(const std::string&)> refuses,
                                     std::function<void(const std::string&)> open)
    : refuses_(std::move(refuses)), open_(std::move(open)) {}

std::string OpenLinkAction(const std::string& link) {
  std::string scheme;
  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first ":".
  const auto colon = link.find(':');
  // `colon > 0` also proves the link is not empty before link[0] is read. The casts to unsigned
  // char matter because the <cctype> functions are undefined for negative values, which bytes of
  // non-ASCII text can be.
  if (colon != std::string::npos && colon > 0 &&
      std::isalpha(static_cast<unsigned char>(link[0]))) {
    bool valid = true;
    for (size_t i = 0; i < colon; ++i) {
      const auto c = static_cast<unsigned char>(link[i]);
      valid = valid && (std::isalnum(c) || c == '+' || c == '-' || c == '.');
    }
    if (valid)
      scheme = link.substr(0, colon);
  }
  return "open " + scheme + " link";
}

// The result tells whether the link was allowed, not whether an application opened it: with no
// `open_` set it is still true. An empty `refuses_` allows every link.
bool DesktopLinkOpener::Open(const std::string& link) {
  if (refuses_ && refuses_(OpenLinkAction(link)))
    return false;
  if (open_)
    open_(link);
  return true;
}

std::optional<std::string> PlatformUuid(const std::filesystem::path& root) {
  const auto read =
      Platform::ReadBoundedFile(root / "etc/machine-id", {Platform::kSystemFileBound, true});
  // Without a newline, find gives npos and the whole text is kept. A carriage return is not cut
  // off, so 32 digits followed by "\r\n" count as 33 characters and give no id.
  const std::string text = read.text.substr(0, read.text.find('\n'));
  if (!read.Ok() || text.size() != 32)
    return std::nullopt;
  uint8_t id[16];
  for (size_t i = 0; i < 16; ++i) {
    auto nibble = [](char c) -> int {
      if (c >= '0' && c <= '9')
        return c - '0';
      if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
      if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
      return -1;
    };
    const int hi = nibble(text[2 * i]), lo = nibble(text[2 * i + 1]);
    if (hi < 0 || lo < 0)
      return std::nullopt;
    // The first digit of a pair is the high half: "af" gives 10 << 4 | 15 = 175.
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  static const char kAppId[] = "com.quorvane.stream";
  uint8_t mac[32];
  unsigned macLength = 0;
  // The key is the 16 decoded bytes rather than the text, so the case of the digits does not
  // matter. The -1 leaves the terminating zero out of the message. Changing the application id or
  // this length would give every computer a new id, and with it a new support code source.
  if (!HMAC(EVP_sha256(), id, sizeof id, reinterpret_cast<const uint8_t*>(kAppId),
            sizeof kAppId - 1, mac, &macLength))
    return std::nullopt;
  mac[6] = (mac[6] & 0x0F) | 0x40; // version 4
  mac[8] = (mac[8] & 0x3F) | 0x80; // RFC 4122 variant
  static const char* digits = "0123456789ABCDEF";
  std::string uuid;
  // Only the first 16 of the 32 HMAC bytes are used. Dashes before bytes 4, 6, 8 and 10 give
  // groups of 8, 4, 4, 4 and 12 digits, 36 characters in all.
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10)
      uuid.push_back('-');
    uuid.push_back(digits[mac[i] >> 4]);
    uuid.push_back(digits[mac[i] & 15]);
  }
  return uuid;
}

void ShowMicrophoneResetInfo(GtkWidget* parent) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", kMicResetTitle);
  // Text goes in as an argument of "%s", never as the format itself, so a percent sign in it is
  // shown as it stands.
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kMicResetText);
  // Runs a nested main loop until the dialog is answered, so other main-loop callbacks can run
  // before this returns. The dialog is not destroyed by the answer, hence the explicit destroy
  // after it.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::string SupportCodeSource(const std::filesystem::path& root, const std::string& userName,
                              const std::string& hostName) {
  return PlatformUuid(root).value_or(userName + hostName);
}

std::string SupportCodeSource() {
  char host[256] = {};
  // The size passed is one less than the zeroed buffer, so the last byte stays a terminator even
  // if a long name is cut off. On failure the host part is empty and the fallback is the user name
  // alone.
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  return SupportCodeSource("/", Kiosk::CurrentUserName(), host);
}

void ShowAbout(GtkWidget* parent, const char* title, const char* version) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", title);
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s\n\n%s", version,
                                           "Made by Quorvane.");
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

void ConfirmTakeover(GtkWidget* parent, const std::string& message,
                     std::function<void(bool)> answer) {
  GtkWidget* dialog =
      gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL,
                             GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s", message.c_str());
  gtk_dialog_add_buttons(GTK_DIALOG(dialog), "Cancel", GTK_RESPONSE_CANCEL, "Continue",
                         GTK_RESPONSE_ACCEPT, nullptr);
  // The callback has to outlive this function, which returns while the dialog is still open. The
  // signal connection owns the heap copy and deletes it through its destroy notify.
  auto* held = new std::function<void(bool)>(std::move(answer));
  g_signal_connect_data(
      dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
        auto* f = static_cast<std::function<void(bool)>*>(data);
        const bool yes = response == GTK_RESPONSE_ACCEPT;
        // Destroying the dialog drops the connection and with it `held`, so the callback is moved
        // to a local first. It then runs with the dialog already gone, and the emptied original
        // cannot answer twice. Closing the window gives a response other than ACCEPT and so counts
        // as no.
        auto call = std::exchange(*f, nullptr);
        gtk_widget_destroy(GTK_WIDGET(d));
        if (call)
          call(yes);
      }),
      held, +[](gpointer data, GClosure*) { delete static_cast<std::function<void(bool)>*>(data); },
      GConnectFlags(0));
  gtk_widget_show(dialog);
}

namespace {

// The bus being reached for a watch, which a cancelled wait never touches.
struct Reaching {
  std::function<GDBusConnection*(GAsyncResult*, GError**)> finish;
  ShutdownWatch* watch;
};

} // namespace

ShutdownWatch::ShutdownWatch(const Platform::Required<Platform::BusSource>& bus,
                             std::function<void()> ending)
    : ending_(std::move(ending)), waiting_(g_cancellable_new()) {
  // The watch outlives the wait only through the cancellable: a cancelled wait never touches it.
  bus.Get().reach(
      waiting_,
      +[](GObject*, GAsyncResult* result, gpointer data) {
        // Takes back ownership of the object allocated in the constructor, so it is freed on every
        // path.
        std::unique_ptr<Reaching> reaching(static_cast<Reaching*>(data));
        GError* error = nullptr;
        GDBusConnection* bus = reaching->finish(result, &error);
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        g_clear_error(&error);
        if (bus && !cancelled)
          reaching->watch->Subscribe(bus);
        else if (bus)
          g_object_unref(bus);
      },
      new Reaching{bus.Get().finish, this});
}

void ShutdownWatch::Subscribe(GDBusConnection* bus) {
  // Takes over the reference that `finish` returned; the destructor releases it.
  bus_ = bus;
  subscription_ = g_dbus_connection_signal_subscribe(
      bus_, "org.freedesktop.login1", "org.freedesktop.login1.Manager", "PrepareForShutdown",
      "/org/freedesktop/login1", nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
          GVariant* parameters, gpointer self) {
        // Stays FALSE when the signal carries anything but one boolean, so a malformed signal is
        // ignored just like logind's "false".
        gboolean starting = FALSE;
        if (g_variant_is_of_type(parameters, G_VARIANT_TYPE("(b)")))
          g_variant_get(parameters, "(b)", &starting);
        auto* watch = static_cast<ShutdownWatch*>(self);
        if (starting && watch->ending_)
          watch->ending_();
      },
      this, nullptr);
}

ShutdownWatch::~ShutdownWatch() {
  // Cancelling comes first so that a wait still under way ends as cancelled. The subscription is
  // removed while the connection is still held, since its handler carries a raw pointer to this
  // watch.
  g_cancellable_cancel(waiting_);
  g_object_unref(waiting_);
  if (!bus_)
    return;
  if (subscription_)
    g_dbus_connection_signal_unsubscribe(bus_, subscription_);
  g_object_unref(bus_);
}

} // namespace Quorvane::Entry
