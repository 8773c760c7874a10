#include "app/entry/ProgramWindowsServices.h"

#include "app/channels/InputHandler.h"
#include "app/channels/KeyboardModule.h"
#include "app/channels/StreamInputLink.h"

namespace Quorvane::Entry {

std::string ProgramWindows::Services::keyboardDiagnosticsLine() {
  auto* keyboard = owner_.keyboard();
  return keyboard ? keyboard->diagnosticsLine() : std::string();
}

std::string ProgramWindows::Services::keyboardLayoutSourceId() const {
  auto* keyboard = owner_.keyboard();
  return keyboard ? keyboard->layoutSource().sourceId() : std::string();
}

bool ProgramWindows::Services::inputHandlerLive() const {
  return owner_.input() != nullptr;
}

void ProgramWindows::Services::inputSetHostTextFocus(bool focus) {
  if (auto* input = owner_.input())
    input->hostTextFocus = focus;
}

void ProgramWindows::Services::inputReleaseAndFlush() {
  auto* input = owner_.input();
  if (!input)
    return;
  owner_.keyboard()->pipeline().releaseAll();
  input->activeModifiers = {};
  input->releaseHeldButtons();
  input->flushEvents();
}

void ProgramWindows::Services::inputSetTransport(bool attached) {
  auto* input = owner_.input();
  if (!input)
    return;
  input->setNetworkClient(attached ? owner_.inputLink() : nullptr);
  input->refreshCapture();
}

void ProgramWindows::Services::inputSetHostCursor(Stream::HostCursorShape shape) {
  if (auto* input = owner_.input())
    input->setHostCursor(shape);
}

void ProgramWindows::Services::inputSetPositionalKeys(bool on) {
  if (auto* keyboard = owner_.keyboard())
    keyboard->pipeline().positional = on;
}

void ProgramWindows::Services::inputSetInvertScroll(bool on) {
  if (auto* input = owner_.input())
    input->invertScroll = on;
}

void ProgramWindows::Services::inputSetHudVisible(bool visible) {
  if (auto* input = owner_.input())
    input->hudVisible = visible;
}

void ProgramWindows::Services::hudReset() {
  owner_.showHud();
}

void ProgramWindows::Services::hudPush() {
  owner_.showHud();
}

void ProgramWindows::Services::setHudOff() {
  owner_.showHud();
}

void ProgramWindows::Services::considerWalkthrough() {
  owner_.considerWalkthrough();
}

void ProgramWindows::Services::requestTerminate() {
  if (owner_.env_.terminate)
    owner_.env_.terminate();
}

} // namespace Quorvane::Entry
