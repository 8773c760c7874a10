#pragma once
// "identify" of the terminal settings: each screen shows the numbers of the displays on it (the
// numbers of the display page) in a large label for 4 seconds, so that someone standing at the
// terminal can match the page's list to the panels in front of them. A screen that several
// displays mirror shows all their numbers. A second "identify" replaces the labels and shows the
// new ones for the full 4 seconds.
//
// Screens and displays are matched by the output's name where the screen carries one, else by
// the place and size the display covers.
//
// Threads: main thread; the hiding timer runs on the given executor.

#include "app/kiosk/KioskHelperClient.h"
#include "app/kiosk/LabelPanels.h"
#include "app/kiosk/TerminalDisplays.h"
#include "platform/core/MainExecutor.h"
#include "platform/core/Required.h"

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace Quorvane::Kiosk {

// The label of `screen`: the numbers of its display and of every display mirroring that one,
// ascending, joined by " · "; empty when no display shows on the screen.
std::string IdentifyLabel(const Platform::Screen& screen, const std::vector<DisplayInfo>& displays);

class TerminalIdentify {
public:
  static constexpr std::chrono::seconds kShowFor{4};

  struct Environment {
    // The log may be left out.
    Platform::Required<Platform::ScreenProvider*> screens;
    Platform::Required<DisplaySource*> displays;
    Platform::Required<LabelPanels*> panels;
    Platform::Required<Platform::MainExecutor*> main; // times the hiding
    LogFn log;
  };
  explicit TerminalIdentify(Environment env);

  void Identify();
  size_t Showing() const { return panels_.size(); }

private:
  Environment env_;
  std::vector<std::unique_ptr<LabelPanel>> panels_;
  Platform::TimerHandle hideTimer_;
};

class TerminalSettings;
// Serves "identify" (answers {"ok": true}).
void ServeIdentify(TerminalSettings& settings, std::shared_ptr<TerminalIdentify> identify);

} // namespace Quorvane::Kiosk
