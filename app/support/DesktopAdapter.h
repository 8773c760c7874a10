#pragma once
// Small desktop services the shell and the session reach through plain functions: opening a link
// in the user's default application (behind the kiosk gate), this computer's application-specific
// id, and the answer to a microphone permission reset.
//
// Threads: main thread, except PlatformUuid (any thread).

#include "app/shell/MethodServices.h"
#include "platform/clipboard/Pasteboard.h"
#include "platform/core/Required.h"
#include "platform/dbus/BusSource.h"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

typedef struct _GtkWidget GtkWidget;
typedef struct _GDBusConnection GDBusConnection;
typedef struct _GCancellable GCancellable;

namespace Quorvane::Entry {

// Opens a link unless the kiosk lockdown refuses "open <scheme> link".
class DesktopLinkOpener final : public Shell::LinkOpener {
public:
  DesktopLinkOpener(std::function<bool(const std::string& action)> refuses,
                    std::function<void(const std::string& uri)> open);
  bool Open(const std::string& link) override;

private:
  std::function<bool(const std::string&)> refuses_;
  std::function<void(const std::string&)> open_;
};
// "open https link"; "open  link" for a text without a scheme.
std::string OpenLinkAction(const std::string& link);

// The shell's text writes on the desktop clipboard; each replaces whatever it held, our own file
// offer included.
class PasteboardText final : public Shell::TextPasteboard {
public:
  explicit PasteboardText(Platform::Pasteboard& pasteboard) : pasteboard_(pasteboard) {}
  void SetText(const std::string& text) override { pasteboard_.WriteText(text); }

private:
  Platform::Pasteboard& pasteboard_;
};

// An id for this application on this computer, derived from /etc/machine-id (under `root`) by
// HMAC-SHA256 keyed with the machine id over the application id, shaped as an upper-case UUID
// (version 4). The raw machine id never leaves this function. None when the file is missing or
// is not 32 hexadecimal digits.
std::optional<std::string> PlatformUuid(const std::filesystem::path& root = "/");

// What the support code is derived from: this computer's application id, else (no usable
// machine id) the login user's short name directly followed by the host name, so two computers
// without a machine id still get codes of their own.
std::string SupportCodeSource(const std::filesystem::path& root, const std::string& userName,
                              const std::string& hostName);
// The same for this computer and its login user.
std::string SupportCodeSource();

// There is no per-application microphone permission to reset on this desktop: an informational
// dialog says so (parented to `parent` when given).
inline constexpr const char* kMicResetTitle = "Microphone access";
inline constexpr const char* kMicResetText =
    "This computer has no per-application microphone permission to reset. If the microphone is "
    "not heard, check the input device and its volume in the system's sound settings.";
void ShowMicrophoneResetInfo(GtkWidget* parent);
// logind's word that the machine is about to shut down or restart: `ending` runs on the main
// thread. `bus` (required; the system bus's source in the program) is reached without waiting:
// connecting blocks on D-Bus, which the main thread never waits for. Without the bus nothing is
// watched.
class ShutdownWatch {
public:
  ShutdownWatch(const Platform::Required<Platform::BusSource>& bus, std::function<void()> ending);
  ~ShutdownWatch();
  ShutdownWatch(const ShutdownWatch&) = delete;
  ShutdownWatch& operator=(const ShutdownWatch&) = delete;

private:
  void Subscribe(GDBusConnection* bus);

  std::function<void()> ending_;
  GCancellable* waiting_ = nullptr;
  GDBusConnection* bus_ = nullptr;
  unsigned subscription_ = 0;
};

// The About box: the product's title and version.
void ShowAbout(GtkWidget* parent, const char* title, const char* version);
// A modal question with "Continue" and "Cancel"; the answer comes when the user chooses.
void ConfirmTakeover(GtkWidget* parent, const std::string& message,
                     std::function<void(bool)> answer);

} // namespace Quorvane::Entry
