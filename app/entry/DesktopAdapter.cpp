/*
 * Holds desktop-side helpers: opening links, a modal notice about the microphone, and the source
 * text for a support code. A link is first reduced to an action text naming its scheme, which the
 * refusal callback judges before the open callback gets the link. The support text comes from the
 * machine id when that can be read, and otherwise from the user and host names.
 */
#include "app/entry/DesktopAdapter.h"

#include "app/kiosk/KioskLockdown.h"

#include <openssl/hmac.h>
#ifndef OPENSSL_IS_BORINGSSL
#error "BoringSSL is required"
#endif

#include <gtk/gtk.h>

#include <unistd.h>

#include <cctype>
#include <fstream>

namespace Quorvane::Entry {

DesktopLinkOpener::DesktopLinkOpener(std::function<bool(const std::string&)> refuses,
                                     std::function<void(const std::string&)> open)
    : refuses_(std::move(refuses)), open_(std::move(open)) {}

std::string OpenLinkAction(const std::string& link) {
  std::string scheme;
  // A scheme is a letter followed by letters, digits, "+", "-" or "." up to the first ":".
  const auto colon = link.find(':');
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

bool DesktopLinkOpener::Open(const std::string& link) {
  // The refusal check is given the scheme, not the address. A true result means not refused, even
  // when no open callback is set.
  if (refuses_ && refuses_(OpenLinkAction(link)))
    return false;
  if (open_)
    open_(link);
  return true;
}

// Keys an HMAC-SHA256 of the app id with the machine id and shapes the first 16 bytes as a UUID,
// so one machine id keeps giving one value without appearing in it. None when the first line is
// missing, is not 32 characters long or is not hex.
std::optional<std::string> PlatformUuid(const std::filesystem::path& root) {
  std::ifstream in(root / "etc/machine-id");
  std::string text;
  if (!in || !std::getline(in, text) || text.size() != 32)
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
    // 'a' and '3' give 10 and 3, and 10 << 4 | 3 is 0xA3.
    id[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  static const char kAppId[] = "com.quorvane.stream";
  uint8_t mac[32];
  unsigned macLength = 0;
  if (!HMAC(EVP_sha256(), id, sizeof id, reinterpret_cast<const uint8_t*>(kAppId),
            sizeof kAppId - 1, mac, &macLength))
    return std::nullopt;
  mac[6] = (mac[6] & 0x0F) | 0x40; // version 4
  mac[8] = (mac[8] & 0x3F) | 0x80; // RFC 4122 variant
  static const char* digits = "0123456789ABCDEF";
  std::string uuid;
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
  gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", kMicResetText);
  // Runs a nested main loop until the dialog is answered, so the caller waits here; the dialog
  // must be destroyed by hand afterwards.
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
}

std::string SupportCodeSource(const std::filesystem::path& root, const std::string& userName,
                              const std::string& hostName) {
  return PlatformUuid(root).value_or(userName + hostName);
}

std::string SupportCodeSource() {
  // Zero filled and passed one byte short, so the name stays terminated even if it is cut off.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0)
    host[0] = '\0';
  return SupportCodeSource("/", Kiosk::CurrentUserName(), host);
}

} // namespace Quorvane::Entry
