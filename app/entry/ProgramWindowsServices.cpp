/*
 * Passes the session controller's calls on to the input handler and keyboard that the windows own.
 * Both are looked up again on each call, so one made later is picked up without registering here.
 * A setting pushed while its target is missing is dropped; only the link is remembered.
 */
#include "app/entry/ProgramWindowsServices.h"

#include "app/channels/InputHandler.h"
#include "app/channels/KeyboardModule.h"

namespace Quorvane::Entry {

std::string ProgramWindows::Services::KeyboardDiagnosticsLine() {
  auto* keyboard = owner_.Keyboard();
  return keyboard ? keyboard->DiagnosticsLine() : std::string();
}

std::string ProgramWindows::Services::KeyboardLayoutSourceId() const {
  auto* keyboard = owner_.Keyboard();
  return keyboard ? keyboard->LayoutSource().SourceId() : std::string();
}

bool ProgramWindows::Services::InputHandlerLive() const {
  return owner_.Input() != nullptr;
}

void ProgramWindows::Services::InputSetHostTextFocus(bool focus) {
  if (auto* input = owner_.Input())
    input->hostTextFocus = focus;
}

void ProgramWindows::Services::InputReleaseAndFlush() {
  auto* input = owner_.Input();
  if (!input)
    return;
  // Relies on a keyboard existing whenever an input handler does. The flush comes last so that it
  // covers whatever the releases before it queued.
  owner_.Keyboard()->Pipeline().ReleaseAll();
  input->activeModifiers = {};
  input->ReleaseHeldButtons();
  input->FlushEvents();
}

void ProgramWindows::Services::InputAttachLink(std::weak_ptr<Stream::LinkInputSender> link) {
  // Stored before the handler check, so a link that arrives early is kept for `AttachedLink()`.
  // Being weak, it does not keep the sender alive.
  link_ = std::move(link);
  auto* input = owner_.Input();
  if (!input)
    return;
  // Passes the member, as the parameter has been moved from.
  input->AttachLink(link_);
  input->RefreshCapture();
}

void ProgramWindows::Services::InputSetHostCursor(Stream::HostCursorShape shape) {
  if (auto* input = owner_.Input())
    input->SetHostCursor(shape);
}

void ProgramWindows::Services::InputSetPositionalKeys(bool on) {
  if (auto* keyboard = owner_.Keyboard())
    keyboard->Pipeline().positional = on;
}

void ProgramWindows::Services::InputSetInvertScroll(bool on) {
  if (auto* input = owner_.Input())
    input->invertScroll = on;
}

void ProgramWindows::Services::InputSetHudVisible(bool visible) {
  if (auto* input = owner_.Input())
    input->hudVisible = visible;
}

void ProgramWindows::Services::ConsiderWalkthrough() {
  owner_.ConsiderWalkthrough();
}

void ProgramWindows::Services::RequestTerminate() {
  owner_.env_.terminate();
}

} // namespace Quorvane::Entry
