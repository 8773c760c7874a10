/*
 * Reads and changes the X server's keyboard layouts over one connection opened by the constructor.
 * The server's list is read afresh for each query, and a layout's position in it doubles as its
 * XKB group number, which is how Current and Select get between ids and groups. Enable changes the
 * list through a child process instead of this connection. Without a display the list and the
 * current layout come back empty and both changes return an error text.
 */
#include "app/kiosk/X11Keyboard.h"
#include "platform/core/BoundedFile.h"

#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <glib.h>

#include <fstream>
#include <sstream>

namespace Quorvane::Kiosk {
namespace {

constexpr size_t kMaxGroups = 4; // XKB keeps at most four layouts at once

struct RulesNames {
  std::string rules, model, layout, variant, options;
};

std::optional<RulesNames> ReadRulesNames(Display* d) {
  Atom atom = XInternAtom(d, "_XKB_RULES_NAMES", True);
  if (atom == None)
    return std::nullopt;
  Atom type = None;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  // The length counts 32-bit units, so at most 4096 bytes are read. A missing property still
  // returns Success, but with format 0.
  if (XGetWindowProperty(d, DefaultRootWindow(d), atom, 0, 1024, False, XA_STRING, &type, &format,
                         &items, &after, &data) != Success ||
      !data || format != 8) {
    if (data)
      XFree(data);
    return std::nullopt;
  }
  std::vector<std::string> fields(1);
  for (unsigned long i = 0; i < items; ++i) {
    if (data[i] == 0)
      fields.emplace_back();
    else
      fields.back().push_back(static_cast<char>(data[i]));
  }
  XFree(data);
  // Each string ends in a zero byte, so five strings leave six entries, the last one empty; a
  // shorter property is padded with empty fields.
  fields.resize(5);
  return RulesNames{fields[0], fields[1], fields[2], fields[3], fields[4]};
}

// "de(nodeadkeys)" → {"de", "nodeadkeys"}.
std::pair<std::string, std::string> SplitId(const std::string& id) {
  size_t open = id.find('(');
  if (open == std::string::npos || id.back() != ')')
    return {id, ""};
  // For "de(nodeadkeys)" open is 2 and the size 14, so the variant takes 14 - 2 - 2 = 10
  // characters, without the brackets.
  return {id.substr(0, open), id.substr(open + 1, id.size() - open - 2)};
}

} // namespace

struct X11Keyboard::Connection {
  Display* display = nullptr;
};

X11Keyboard::X11Keyboard(std::string display, std::string catalogue, std::string setxkbmap)
    : x_(std::make_unique<Connection>()), catalogue_(std::move(catalogue)),
      setxkbmap_(std::move(setxkbmap)), displayName_(std::move(display)) {
  x_->display = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
  if (displayName_.empty() && x_->display)
    displayName_ = DisplayString(x_->display);
}

X11Keyboard::~X11Keyboard() {
  if (x_->display)
    XCloseDisplay(x_->display);
}

std::vector<KeyboardLayoutInfo> X11Keyboard::Installed() {
  // An empty list doubles as "not read yet", so a catalogue that gave no layouts is read again on
  // the next call.
  if (installed_.empty()) {
    installed_ = ReadXkbCatalogue(
        Platform::ReadBoundedFile(catalogue_, {Platform::kStateFileBound, true}).text);
  }
  return installed_;
}

std::vector<std::string> X11Keyboard::Enabled() {
  if (!x_->display)
    return {};
  std::optional<RulesNames> names = ReadRulesNames(x_->display);
  return names ? LayoutIds(names->layout, names->variant) : std::vector<std::string>{};
}

std::optional<std::string> X11Keyboard::Current() {
  if (!x_->display)
    return std::nullopt;
  XkbStateRec state{};
  if (XkbGetState(x_->display, XkbUseCoreKbd, &state) != Success)
    return std::nullopt;
  std::vector<std::string> enabled = Enabled();
  // Groups count from 0; one past the end of the list, such as 2 with two layouts, has no id.
  if (state.locked_group >= enabled.size())
    return std::nullopt;
  return enabled[state.locked_group];
}

std::optional<std::string> X11Keyboard::Enable(const std::string& id) {
  if (!x_->display)
    return "no X display";
  std::optional<RulesNames> names = ReadRulesNames(x_->display);
  std::vector<std::string> ids =
      names ? LayoutIds(names->layout, names->variant) : std::vector<std::string>{};
  if (ids.size() >= kMaxGroups) {
    // The current layout stays; the last other one makes room.
    std::optional<std::string> current = Current();
    // With us, de, fr, es and es current, fr goes. If the current layout is unknown, the last
    // entry goes.
    for (size_t i = ids.size(); i-- > 0;)
      if (!current || ids[i] != *current) {
        ids.erase(ids.begin() + static_cast<long>(i));
        break;
      }
  }
  ids.push_back(id);
  // The two lists pair up by position: "us" and "de(nodeadkeys)" give "us,de" and ",nodeadkeys".
  // The empty variant must stay, or nodeadkeys would fall to us.
  std::string layouts, variants;
  for (size_t i = 0; i < ids.size(); ++i) {
    auto [layout, variant] = SplitId(ids[i]);
    layouts += (i ? "," : "") + layout;
    variants += (i ? "," : "") + variant;
  }
  std::vector<std::string> argv = {setxkbmap_, "-display", displayName_, "-layout",
                                   layouts,    "-variant", variants};
  if (names && !names->model.empty())
    argv.insert(argv.end(), {"-model", names->model});
  // The empty option clears those already set before the saved ones are given again.
  if (names && !names->options.empty())
    argv.insert(argv.end(), {"-option", "", "-option", names->options});
  // These pointers refer into argv's strings, so argv must stay unchanged until the child has run.
  std::vector<char*> raw;
  for (std::string& a : argv)
    raw.push_back(a.data());
  raw.push_back(nullptr);
  gint status = 0;
  // Takes the child's standard error; its standard output is discarded.
  gchar* output = nullptr;
  GError* error = nullptr;
  // No shell: every argument is its own word, and the id was found in the catalogue.
  bool ran = g_spawn_sync(nullptr, raw.data(), nullptr,
                          static_cast<GSpawnFlags>(G_SPAWN_STDOUT_TO_DEV_NULL), nullptr, nullptr,
                          nullptr, &output, &status, &error);
  std::optional<std::string> failure;
  if (!ran)
    failure = error ? error->message : "setxkbmap did not run";
  else if (!g_spawn_check_wait_status(status, nullptr))
    failure = "setxkbmap: " + std::string(output ? output : "failed");
  g_clear_error(&error);
  g_free(output);
  return failure;
}

std::optional<std::string> X11Keyboard::Select(const std::string& id) {
  if (!x_->display)
    return "no X display";
  std::vector<std::string> enabled = Enabled();
  for (size_t i = 0; i < enabled.size(); ++i)
    if (enabled[i] == id) {
      if (!XkbLockGroup(x_->display, XkbUseCoreKbd, static_cast<unsigned>(i)))
        return "the X server refused the group";
      XSync(x_->display, False);
      return std::nullopt;
    }
  return "not in the server's layout list";
}

} // namespace Quorvane::Kiosk
