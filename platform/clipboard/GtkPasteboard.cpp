#include "platform/clipboard/GtkPasteboard.h"

#include <gtk/gtk.h>

#include <cassert>
#include <cstring>
#include <mutex>

namespace Quorvane::Platform {

namespace {

constexpr const char* kUriList = "text/uri-list";
constexpr const char* kGnomeFiles = "x-special/gnome-copied-files";
constexpr const char* kPng = "image/png";

} // namespace

// What one of our writes put on the clipboard; handed to GTK as the owner's data and freed by
// GTK's clear callback when someone else takes the clipboard or we write again.
struct Served {
  enum class Kind { png, files, offer } kind;
  std::vector<uint8_t> png;
  std::vector<std::string> paths;
  size_t count = 0;
  Pasteboard::FileProvider provide;
};

struct GtkPasteboard::State {
  GtkClipboard* clipboard = nullptr;
  gulong ownerChangeHandler = 0;
  std::atomic<int64_t> changeCount{0};
  // The object that owns the clipboard while our on-demand offer is on it.
  GObject* offerOwner = nullptr;
  int64_t offerChangeCount = -1;
};

namespace {

void OnOwnerChange(GtkClipboard*, GdkEvent* event, gpointer data) {
  auto* state = static_cast<GtkPasteboard::State*>(data);
  const GdkEventOwnerChange& change = event->owner_change;
  // Our own writes were counted when made. The signal they cause names a window of ours as the
  // new owner, or none when we cleared the clipboard; other clients' windows are foreign. The
  // owner's window is taken from the event: by the time it is handled the clipboard may have
  // changed hands again.
  if (change.reason == GDK_OWNER_CHANGE_NEW_OWNER &&
      (change.owner == nullptr || gdk_window_get_window_type(change.owner) != GDK_WINDOW_FOREIGN))
    return;
  // A late signal about another client (its take-over or its exit) while we own the clipboard
  // now: what is on it is our own write, already counted.
  GdkWindow* now =
      gdk_selection_owner_get_for_display(gdk_display_get_default(), GDK_SELECTION_CLIPBOARD);
  if (now != nullptr && gdk_window_get_window_type(now) != GDK_WINDOW_FOREIGN)
    return;
  ++state->changeCount;
}

std::vector<std::string> PathsOf(const Served& served) {
  if (served.kind == Served::Kind::files)
    return served.paths;
  std::vector<std::string> paths;
  for (size_t i = 0; i < served.count; ++i) {
    // Another application pastes: each provider call may wait for the files to arrive.
    std::optional<std::string> path = served.provide(i);
    if (!path)
      return {};
    paths.push_back(*path);
  }
  return paths;
}

void ServeData(GtkClipboard*, GtkSelectionData* selection, guint info, gpointer data) {
  auto* served = static_cast<Served*>(data);
  if (served->kind == Served::Kind::png) {
    gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                           served->png.data(), static_cast<gint>(served->png.size()));
    return;
  }
  // Copy what is needed first: the nested wait inside the provider may let another owner in,
  // which frees `served`.
  Served copy = *served;
  std::vector<std::string> paths = PathsOf(copy);
  if (paths.empty())
    return; // the requester gets no data
  std::string text = info == 1 ? GnomeCopiedFilesFromPaths(paths) : UriListFromPaths(paths);
  gtk_selection_data_set(selection, gtk_selection_data_get_target(selection), 8,
                         reinterpret_cast<const guchar*>(text.data()),
                         static_cast<gint>(text.size()));
}

void ClearServed(GtkClipboard*, gpointer data) {
  delete static_cast<Served*>(data);
}

GtkTargetEntry kFileTargets[] = {
    {const_cast<gchar*>(kUriList), 0, 0},
    {const_cast<gchar*>(kGnomeFiles), 0, 1},
};
GtkTargetEntry kPngTargets[] = {{const_cast<gchar*>(kPng), 0, 0}};

} // namespace

GtkPasteboard::GtkPasteboard() : state_(std::make_unique<State>()) {
  state_->clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  state_->ownerChangeHandler =
      g_signal_connect(state_->clipboard, "owner-change", G_CALLBACK(OnOwnerChange), state_.get());
  state_->offerOwner = G_OBJECT(g_object_new(G_TYPE_OBJECT, nullptr));
  // Making the clipboard object asks the X server to report owner changes, but that request sits
  // in our output buffer until the main loop next runs: a change another application makes
  // before then would never be reported. A round trip now makes the server follow at once.
  gdk_display_sync(gtk_clipboard_get_display(state_->clipboard));
}

GtkPasteboard::~GtkPasteboard() {
  g_signal_handler_disconnect(state_->clipboard, state_->ownerChangeHandler);
  if (gtk_clipboard_get_owner(state_->clipboard) == state_->offerOwner)
    gtk_clipboard_clear(state_->clipboard);
  g_object_unref(state_->offerOwner);
}

int64_t GtkPasteboard::ChangeCount() const {
  return state_->changeCount.load();
}

std::optional<std::vector<std::string>> GtkPasteboard::ReadFilePaths() {
  if (gtk_clipboard_get_owner(state_->clipboard) == state_->offerOwner ||
      state_->offerChangeCount == state_->changeCount.load())
    return std::nullopt;
  // Only what the owner lists among its targets: some owners answer any target with their one
  // content.
  GdkAtom uriList = gdk_atom_intern_static_string(kUriList);
  if (!gtk_clipboard_wait_is_target_available(state_->clipboard, uriList))
    return std::vector<std::string>{};
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(state_->clipboard, uriList);
  if (data == nullptr)
    return std::vector<std::string>{};
  std::vector<std::string> paths;
  const guchar* bytes = gtk_selection_data_get_data(data);
  gint length = gtk_selection_data_get_length(data);
  if (bytes != nullptr && length > 0)
    paths = PathsFromUriList(
        std::string_view(reinterpret_cast<const char*>(bytes), static_cast<size_t>(length)));
  gtk_selection_data_free(data);
  return paths;
}

std::optional<std::vector<uint8_t>> GtkPasteboard::ReadPng() {
  GdkAtom png = gdk_atom_intern_static_string(kPng);
  if (!gtk_clipboard_wait_is_target_available(state_->clipboard, png))
    return std::nullopt;
  GtkSelectionData* data = gtk_clipboard_wait_for_contents(state_->clipboard, png);
  if (data == nullptr)
    return std::nullopt;
  std::optional<std::vector<uint8_t>> out;
  const guchar* bytes = gtk_selection_data_get_data(data);
  gint length = gtk_selection_data_get_length(data);
  if (bytes != nullptr && length > 0)
    out.emplace(bytes, bytes + length);
  gtk_selection_data_free(data);
  return out;
}

std::optional<std::string> GtkPasteboard::ReadText() {
  gchar* text = gtk_clipboard_wait_for_text(state_->clipboard);
  if (text == nullptr)
    return std::nullopt;
  std::string out = text;
  g_free(text);
  return out;
}

void GtkPasteboard::Clear() {
  ++state_->changeCount;
  gtk_clipboard_clear(state_->clipboard);
}

void GtkPasteboard::WriteText(std::string_view utf8) {
  ++state_->changeCount;
  gtk_clipboard_set_text(state_->clipboard, utf8.data(), static_cast<gint>(utf8.size()));
}

void GtkPasteboard::WritePng(std::span<const uint8_t> png) {
  auto* served = new Served{Served::Kind::png, {png.begin(), png.end()}, {}, 0, nullptr};
  ++state_->changeCount;
  if (!gtk_clipboard_set_with_data(state_->clipboard, kPngTargets, G_N_ELEMENTS(kPngTargets),
                                   ServeData, ClearServed, served))
    delete served;
}

void GtkPasteboard::WriteFilePaths(const std::vector<std::string>& paths) {
  auto* served = new Served{Served::Kind::files, {}, paths, 0, nullptr};
  ++state_->changeCount;
  if (!gtk_clipboard_set_with_data(state_->clipboard, kFileTargets, G_N_ELEMENTS(kFileTargets),
                                   ServeData, ClearServed, served))
    delete served;
}

void GtkPasteboard::OfferFiles(size_t count, FileProvider provide) {
  ++state_->changeCount;
  state_->offerChangeCount = state_->changeCount.load();
  if (count == 0) {
    gtk_clipboard_clear(state_->clipboard);
    return;
  }
  // The owner object tells our offer apart; the served data travels as the object's data,
  // replaced (and the old one freed) at each offer.
  auto* served = new Served{Served::Kind::offer, {}, {}, count, std::move(provide)};
  g_object_set_data_full(state_->offerOwner, "quorvane-offer", served,
                         [](gpointer p) { delete static_cast<Served*>(p); });
  gtk_clipboard_set_with_owner(
      state_->clipboard, kFileTargets, G_N_ELEMENTS(kFileTargets),
      [](GtkClipboard* cb, GtkSelectionData* sel, guint info, gpointer owner) {
        auto* s = static_cast<Served*>(g_object_get_data(G_OBJECT(owner), "quorvane-offer"));
        if (s != nullptr)
          ServeData(cb, sel, info, s);
      },
      nullptr, state_->offerOwner);
}

} // namespace Quorvane::Platform
