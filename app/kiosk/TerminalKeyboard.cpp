/*
 * Turns an xkb catalogue and a KeyboardLayouts object into the JSON answers of the "keyboard" and
 * "setKeyboard" requests. ServeKeyboard registers both and moves the work to a background queue,
 * where KeyboardReport lists the layouts and SetKeyboard checks, enables and then selects one.
 * SavedKeyboardLayouts wraps another KeyboardLayouts and writes the resulting state to the
 * settings after each successful change; RestoreKeyboard reads that same key and applies it again.
 * Layout ids are compared as exact strings throughout, so the catalogue, the enabled list and the
 * saved choice must spell them alike.
 */
#include "app/kiosk/TerminalKeyboard.h"

#include "app/kiosk/TerminalSettings.h"

#include <glib.h>

#include <algorithm>
#include <sstream>

namespace Quorvane::Kiosk {
namespace {

Json Failure(const char* word) {
  return Json{{"ok", false}, {"error", word}};
}

// Case-insensitive, in the user's collation.
bool NameBefore(const Json& a, const Json& b) {
  // Both folded strings are newly allocated and must be freed here. "name" must hold a string, or
  // get_ref throws.
  gchar* fa = g_utf8_casefold(a["name"].get_ref<const std::string&>().c_str(), -1);
  gchar* fb = g_utf8_casefold(b["name"].get_ref<const std::string&>().c_str(), -1);
  bool before = g_utf8_collate(fa, fb) < 0;
  g_free(fa);
  g_free(fb);
  return before;
}

// State shared by the markup callbacks. The layout's name stays set while its variants are read,
// because a variant's id is built from both.
struct CatalogueParse {
  std::vector<KeyboardLayoutInfo> out;
  std::vector<std::string> path; // open element names
  std::string layoutName, layoutDescription, variantName, variantDescription;
  // Points at the field of this same object that receives character data; null means the text is
  // ignored.
  std::string* text = nullptr;
};

// Matches the innermost open elements only, so the depth of the lists around them doesn't matter,
// while a "name" under some other parent is not taken.
bool EndsWith(const std::vector<std::string>& path, std::initializer_list<const char*> tail) {
  if (path.size() < tail.size())
    return false;
  size_t i = path.size() - tail.size();
  for (const char* t : tail)
    if (path[i++] != t)
      return false;
  return true;
}

void StartElement(GMarkupParseContext*, const gchar* name, const gchar**, const gchar**,
                  gpointer data, GError**) {
  auto* p = static_cast<CatalogueParse*>(data);
  p->path.emplace_back(name);
  p->text = nullptr;
  if (EndsWith(p->path, {"layout", "configItem", "name"}))
    p->text = &p->layoutName;
  else if (EndsWith(p->path, {"layout", "configItem", "description"}))
    p->text = &p->layoutDescription;
  else if (EndsWith(p->path, {"variant", "configItem", "name"}))
    p->text = &p->variantName;
  else if (EndsWith(p->path, {"variant", "configItem", "description"}))
    p->text = &p->variantDescription;
  // Cleared at the start so that an entry without a name or description can't inherit those of the
  // one before.
  if (p->path.back() == "layout")
    p->layoutName.clear(), p->layoutDescription.clear();
  if (p->path.back() == "variant")
    p->variantName.clear(), p->variantDescription.clear();
}

void EndElement(GMarkupParseContext*, const gchar*, gpointer data, GError**) {
  auto* p = static_cast<CatalogueParse*>(data);
  // Added when configItem closes, since name and description have both been read by then, in
  // whichever order they came. An entry without a name is dropped, as is a variant whose layout
  // has none.
  if (EndsWith(p->path, {"layout", "configItem"}) && !p->layoutName.empty())
    p->out.push_back({p->layoutName, p->layoutDescription, true});
  if (EndsWith(p->path, {"variant", "configItem"}) && !p->variantName.empty() &&
      !p->layoutName.empty())
    p->out.push_back({p->layoutName + "(" + p->variantName + ")", p->variantDescription, true});
  // Popped only after the matches above, which need the closing element still on the path.
  // Clearing `text` keeps the whitespace between elements out of the fields.
  p->path.pop_back();
  p->text = nullptr;
}

// Appends because one element's text may come in pieces, for instance around a CDATA section.
// `length` bounds the text, which need not end in a null.
void Text(GMarkupParseContext*, const gchar* text, gsize length, gpointer data, GError**) {
  auto* p = static_cast<CatalogueParse*>(data);
  if (p->text)
    p->text->append(text, length);
}

// Empty parts are kept because position pairs a layout with its variant. getline drops an empty
// part after a final comma, so "us," needs the extra one to give two parts; empty text gives none.
std::vector<std::string> Split(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, ','))
    parts.push_back(part);
  if (!text.empty() && text.back() == ',')
    parts.emplace_back();
  return parts;
}

} // namespace

// Pairs the lists by position, and a missing or empty variant gives the bare layout. An empty
// layout is skipped without shifting the rest: "us,,fr" with ",,oss" gives us and fr(oss).
std::vector<std::string> LayoutIds(const std::string& layouts, const std::string& variants) {
  std::vector<std::string> l = Split(layouts), v = Split(variants);
  std::vector<std::string> ids;
  for (size_t i = 0; i < l.size(); ++i) {
    if (l[i].empty())
      continue;
    std::string variant = i < v.size() ? v[i] : "";
    ids.push_back(variant.empty() ? l[i] : l[i] + "(" + variant + ")");
  }
  return ids;
}

std::vector<KeyboardLayoutInfo> ReadXkbCatalogue(const std::string& text) {
  CatalogueParse parse;
  GMarkupParser parser{StartElement, EndElement, Text, nullptr, nullptr};
  GMarkupParseContext* context =
      g_markup_parse_context_new(&parser, G_MARKUP_TREAT_CDATA_AS_TEXT, &parse, nullptr);
  // end_parse reports elements left open, and is skipped once parsing has failed. Either failure
  // discards the entries already collected, so a damaged catalogue yields an empty list, not a
  // partial one.
  bool ok = g_markup_parse_context_parse(context, text.data(), static_cast<gssize>(text.size()),
                                         nullptr) &&
            g_markup_parse_context_end_parse(context, nullptr);
  g_markup_parse_context_free(context);
  if (!ok)
    return {};
  return parse.out;
}

Json KeyboardReport(KeyboardLayouts& keyboard) {
  // Without a current layout this is empty, and since empty ids are skipped below, no entry is
  // then marked selected.
  std::string current = keyboard.Current().value_or("");
  std::vector<std::string> enabled = keyboard.Enabled();
  Json layouts = Json::array();
  for (const KeyboardLayoutInfo& l : keyboard.Installed()) {
    if (l.id.empty() || !l.selectable)
      continue;
    bool on = std::find(enabled.begin(), enabled.end(), l.id) != enabled.end();
    layouts.push_back({{"id", l.id},
                       {"name", l.name.empty() ? l.id : l.name},
                       {"enabled", on},
                       {"selected", l.id == current}});
  }
  // Stable, so layouts whose names compare equal keep the catalogue's order.
  std::stable_sort(layouts.begin(), layouts.end(), NameBefore);
  return Json{{"ok", true}, {"current", current}, {"layouts", std::move(layouts)}};
}

// Checks run from cheap to costly, and nothing is changed until the id is found among the
// installed layouts.
Json SetKeyboard(KeyboardLayouts& keyboard, const Json& argument, const LogFn& log) {
  if (!argument.is_string())
    return Failure("invalid");
  const std::string& id = argument.get_ref<const std::string&>();
  // Validity is tested first because g_utf8_strlen expects valid UTF-8. The limit is 200
  // characters, not bytes.
  if (id.empty() || !g_utf8_validate(id.data(), static_cast<gssize>(id.size()), nullptr) ||
      g_utf8_strlen(id.data(), static_cast<gssize>(id.size())) > 200)
    return Failure("invalid");
  std::vector<KeyboardLayoutInfo> installed = keyboard.Installed();
  if (std::none_of(installed.begin(), installed.end(),
                   [&](const KeyboardLayoutInfo& l) { return l.id == id; }))
    return Failure("unknown_layout");
  std::vector<std::string> enabled = keyboard.Enabled();
  // Enabling comes before selecting and is skipped when already done. If the selection then fails,
  // the layout stays enabled.
  if (std::find(enabled.begin(), enabled.end(), id) == enabled.end()) {
    if (std::optional<std::string> error = keyboard.Enable(id)) {
      if (log)
        log("[Terminal] keyboard " + id + " could not be enabled: " + *error, CSLevel::warning);
      return Failure("failed");
    }
  }
  if (std::optional<std::string> error = keyboard.Select(id)) {
    if (log)
      log("[Terminal] keyboard " + id + " could not be selected: " + *error, CSLevel::warning);
    return Failure("failed");
  }
  if (log)
    log("[Terminal] keyboard layout: " + id, std::nullopt);
  return Json{{"ok", true}};
}

void ServeKeyboard(TerminalSettings& settings, std::shared_ptr<KeyboardLayouts> keyboard, LogFn log,
                   std::shared_ptr<Platform::BackgroundWork> background) {
  // Runs `work` with the layouts on the background queue and replies on the main thread.
  auto run = [keyboard, background](std::function<Json(KeyboardLayouts&)> work,
                                    TerminalSettings::Reply reply) {
    // Without layouts the reply is given at once, with no background work.
    if (!keyboard) {
      reply(Failure("unsupported"));
      return;
    }
    background
        ->Run<Json>([keyboard, work](const Platform::CancelFlag&) { return work(*keyboard); },
                    [reply](Json answer) { reply(std::move(answer)); })
        .Detach();
  };
  settings.Serve("keyboard", [run](const Json&, TerminalSettings::Reply reply) {
    run([](KeyboardLayouts& k) { return KeyboardReport(k); }, std::move(reply));
  });
  settings.Serve("setKeyboard", [run, log](const Json& args, TerminalSettings::Reply reply) {
    // A missing argument becomes JSON null, which SetKeyboard answers with "invalid". The value is
    // copied because the work runs after this handler has returned.
    Json first = args.is_array() && !args.empty() ? args[0] : Json();
    run([first, log](KeyboardLayouts& k) { return SetKeyboard(k, first, log); }, std::move(reply));
  });
}

// A failed change leaves the saved choice as it was.
std::optional<std::string> SavedKeyboardLayouts::Enable(const std::string& id) {
  std::optional<std::string> error = inner_->Enable(id);
  if (!error)
    Save();
  return error;
}

std::optional<std::string> SavedKeyboardLayouts::Select(const std::string& id) {
  std::optional<std::string> error = inner_->Select(id);
  if (!error)
    Save();
  return error;
}

// Writes the whole state as the wrapped layouts report it now, not just the id that changed.
// "current" is left out when there is none.
void SavedKeyboardLayouts::Save() {
  Json saved{{"enabled", inner_->Enabled()}};
  if (std::optional<std::string> current = inner_->Current())
    saved["current"] = *current;
  settings_.Set(kKeyboardSettingsKey, std::move(saved));
}

void RestoreKeyboard(KeyboardLayouts& keyboard, const Platform::Settings& settings,
                     const LogFn& log) {
  // With nothing usable saved, the server's present layouts are left alone.
  std::optional<Json> saved = settings.Get(kKeyboardSettingsKey);
  if (!saved || !saved->is_object())
    return;
  std::vector<KeyboardLayoutInfo> installed = keyboard.Installed();
  auto known = [&](const Json& id) {
    return id.is_string() && std::any_of(installed.begin(), installed.end(),
                                         [&](const KeyboardLayoutInfo& l) { return l.id == id; });
  };
  auto warn = [&](const std::string& line) {
    if (log)
      log(line, CSLevel::warning);
  };
  // Anything but an array counts as an empty list.
  const Json enabled = saved->value("enabled", Json::array());
  size_t applied = 0;
  for (const Json& id : enabled.is_array() ? enabled : Json::array()) {
    if (applied == 4 || !known(id))
      continue; // XKB holds four layouts; a name the catalogue lacks is not passed on
    // Counts ids that are already enabled or fail to enable too, so of six known ids only the
    // first four are considered.
    ++applied;
    // Read again for each id, so that one saved twice is not enabled twice.
    std::vector<std::string> now = keyboard.Enabled();
    const std::string& text = id.get_ref<const std::string&>();
    if (std::find(now.begin(), now.end(), text) != now.end())
      continue;
    if (std::optional<std::string> error = keyboard.Enable(text))
      warn("[Terminal] keyboard " + text + " could not be enabled: " + *error);
  }
  // Selected last, once the saved layouts have been enabled, and only if it isn't current already.
  auto current = saved->find("current");
  if (current != saved->end() && known(*current) && keyboard.Current() != *current)
    if (std::optional<std::string> error = keyboard.Select(current->get<std::string>()))
      warn("[Terminal] keyboard " + current->get<std::string>() +
           " could not be selected: " + *error);
}

} // namespace Quorvane::Kiosk
