#pragma once
// Which members of each environment and hook set the program's graph filled in, by name, so one
// check can tell a hook the graph forgot (its part then runs with that piece silently missing)
// from one it leaves unset on purpose. Each list names every member of its struct; a member added
// to a struct is added here too.
//
// Threads: any (the lists only read the structs).

#include "app/channels/ClipboardManager.h"
#include "app/channels/GtkInputHost.h"
#include "app/channels/InputHandler.h"
#include "app/entry/LaunchConnect.h"
#include "app/entry/ProgramCaptures.h"
#include "app/entry/ProgramMedia.h"
#include "app/entry/ProgramWindows.h"
#include "app/entry/QuitPath.h"
#include "app/entry/StreamWindow.h"
#include "app/shell/AppShell.h"
#include "app/shell/StreamSettingsPanel.h"
#include "app/shell/WebUIWindow.h"
#include "app/stream/link/BrokerClient.h"

#include <map>
#include <string>
#include <utility>
#include <vector>

namespace Quorvane::Entry {

class ManagerSession;

// Each member's name and whether it is set.
using HookMembers = std::vector<std::pair<std::string, bool>>;

HookMembers HooksOf(const Shell::AppShell::Environment& env);
HookMembers HooksOf(const Shell::StreamSettingsPanel::Environment& env);
HookMembers HooksOf(const Shell::WebUIWindowController::Environment& env);
HookMembers HooksOf(const Channels::InputHandler::Environment& env);
HookMembers HooksOf(const Channels::GtkInputHost::Hooks& hooks);
HookMembers HooksOf(const Channels::ClipboardEnvironment& env);
HookMembers HooksOf(const ProgramWindows::Environment& env);
HookMembers HooksOf(const ProgramMediaServices::Environment& env);
HookMembers HooksOf(const StreamWindow::Environment& env);
HookMembers HooksOf(const QuitPath::Environment& env);
HookMembers HooksOf(const LaunchConnect::Environment& env);
HookMembers HooksOf(const CaptureEnvironment& env);
HookMembers HooksOf(const Stream::BrokerEnvironment& env);
HookMembers HooksOf(const ManagerSession& session);

// The unset members' names.
std::vector<std::string> UnsetNames(const HookMembers& members);

// The unset hooks of every part noted, as "part.member", against the one list of those left
// unset on purpose ("part.member" → why): each unset one not listed is a fault, and so is a
// listed one that is set after all or whose part was never noted (the list is stale).
std::vector<std::string> HookFaults(const std::map<std::string, HookMembers>& parts,
                                    const std::map<std::string, std::string>& leftUnset);

} // namespace Quorvane::Entry
