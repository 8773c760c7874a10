/*
 * Builds one popup window per label and paints it with cairo and Pango. Show returns a panel whose
 * constructor works out the square's side, sets the window up and shows it, so the label lives
 * exactly as long as the returned object. GTK calls Draw for each repaint, and Draw reads text and
 * side from the PanelState inside the panel. RoundedSquare gives the same outline to the painted
 * background and to the window mask used without a compositor.
 */
#include "app/kiosk/GtkLabelPanels.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cmath>

namespace Quorvane::Kiosk {
namespace {

// Text that is not valid UTF-8 has no reliable character count, so its bytes are counted instead.
// A valid "é" counts as 1 although it takes two bytes.
size_t CharacterCount(const std::string& text) {
  return g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)
             ? g_utf8_strlen(text.data(), static_cast<gssize>(text.size()))
             : text.size();
}

// Only sets the path; the caller fills it. Cairo joins each arc to the next with a straight line,
// so the four corner arcs also make the sides.
void RoundedSquare(cairo_t* cr, double side) {
  const double r = side * GtkLabelPanels::kCornerOfSide;
  cairo_new_sub_path(cr);
  cairo_arc(cr, side - r, r, r, -G_PI / 2, 0);
  cairo_arc(cr, side - r, side - r, r, 0, G_PI / 2);
  cairo_arc(cr, r, side - r, r, G_PI / 2, G_PI);
  cairo_arc(cr, r, r, r, G_PI, 3 * G_PI / 2);
  cairo_close_path(cr);
}

// The draw handler holds a pointer to this record, so it must stay at its address while the
// handler is connected.
struct PanelState {
  std::string text;
  int side = 0;
};

gboolean Draw(GtkWidget*, cairo_t* cr, gpointer data) {
  const auto* state = static_cast<const PanelState*>(data);
  const double side = state->side;
  cairo_save(cr);
  // SOURCE replaces pixels instead of blending, which is what lets a fully transparent colour
  // clear the window. The restore brings back normal blending for the square and the text.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  cairo_set_source_rgba(cr, 0, 0, 0, 0);
  cairo_paint(cr);
  cairo_restore(cr);
  RoundedSquare(cr, side);
  cairo_set_source_rgba(cr, 0, 0, 0, GtkLabelPanels::kBackgroundAlpha);
  cairo_fill(cr);

  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Sans Bold");
  // Absolute sizes are in Pango units, hence PANGO_SCALE. With a side of 540, "7" gets 540 * 0.6 =
  // 324 pixels.
  pango_font_description_set_absolute_size(font, side * LabelFontFactor(state->text) * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_font_description_free(font);
  pango_layout_set_alignment(layout, PANGO_ALIGN_CENTER);
  pango_layout_set_text(layout, state->text.c_str(), -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  // No layout width is set, so long text does not wrap; if wider than the square, it starts left
  // of it.
  cairo_move_to(cr, (side - w) / 2, (side - h) / 2);
  cairo_set_source_rgb(cr, 1, 1, 1);
  pango_cairo_show_layout(cr, layout);
  g_object_unref(layout);
  // TRUE ends the signal here, so GTK's default drawing does not paint over the label.
  return TRUE;
}

// Without a compositor the transparent corners would show black: the window is cut to the square.
void ShapeToSquare(GtkWidget* window, int side) {
  cairo_surface_t* mask = cairo_image_surface_create(CAIRO_FORMAT_A1, side, side);
  cairo_t* cr = cairo_create(mask);
  RoundedSquare(cr, side);
  cairo_fill(cr);
  cairo_destroy(cr);
  cairo_region_t* region = gdk_cairo_region_create_from_surface(mask);
  gtk_widget_shape_combine_region(window, region);
  cairo_region_destroy(region);
  cairo_surface_destroy(mask);
}

class GtkLabelPanel final : public LabelPanel {
public:
  GtkLabelPanel(const Platform::Screen& screen, const std::string& text) {
    state_.text = text;
    const Platform::Rect& f = screen.frame;
    // A 1920x1080 screen gives 540. The lower bound of 1 keeps a tiny or empty frame from
    // producing a window of size zero.
    state_.side =
        std::max(1, static_cast<int>(std::min(f.width, f.height) * GtkLabelPanels::kSideOfScreen));
    window_ = gtk_window_new(GTK_WINDOW_POPUP);
    // GTK owns top-level windows itself; this extra reference keeps the pointer valid until the
    // destructor gives it up.
    g_object_ref_sink(window_);
    GtkWindow* w = GTK_WINDOW(window_);
    gtk_window_set_type_hint(w, GDK_WINDOW_TYPE_HINT_NOTIFICATION);
    gtk_window_set_accept_focus(w, FALSE);
    gtk_window_set_focus_on_map(w, FALSE);
    gtk_window_set_decorated(w, FALSE);
    gtk_window_set_resizable(w, FALSE);
    gtk_widget_set_app_paintable(window_, TRUE);
    GdkScreen* gdkScreen = gtk_widget_get_screen(window_);
    const bool composited = gdk_screen_is_composited(gdkScreen);
    // The visual has to be chosen before the window is realized below, since it is fixed at that
    // point.
    if (GdkVisual* rgba = gdk_screen_get_rgba_visual(gdkScreen))
      gtk_widget_set_visual(window_, rgba);
    gtk_window_set_default_size(w, state_.side, state_.side);
    gtk_widget_set_size_request(window_, state_.side, state_.side);
    gtk_window_move(w, static_cast<int>(std::lround(f.x + f.width / 2 - state_.side / 2.0)),
                    static_cast<int>(std::lround(f.y + f.height / 2 - state_.side / 2.0)));
    g_signal_connect(window_, "draw", G_CALLBACK(Draw), &state_);
    gtk_widget_realize(window_);
    cairo_region_t* none = cairo_region_create();
    // An empty region takes no pointer input, whereas a null one would remove the shape and let
    // the window catch clicks.
    gtk_widget_input_shape_combine_region(window_, none);
    cairo_region_destroy(none);
    if (!composited)
      ShapeToSquare(window_, state_.side);
    gtk_widget_show(window_);
  }
  ~GtkLabelPanel() override {
    // Disconnected first, so that no repaint during the teardown can reach state_.
    g_signal_handlers_disconnect_by_data(window_, &state_);
    gtk_widget_destroy(window_);
    g_object_unref(window_);
  }
  GtkLabelPanel(const GtkLabelPanel&) = delete;
  GtkLabelPanel& operator=(const GtkLabelPanel&) = delete;

private:
  PanelState state_;
  GtkWidget* window_ = nullptr;
};

} // namespace

double LabelFontFactor(const std::string& text) {
  const size_t n = CharacterCount(text);
  return n < 3 ? 0.6 : n < 6 ? 0.3 : 0.14;
}

std::unique_ptr<LabelPanel> GtkLabelPanels::Show(const Platform::Screen& screen,
                                                 const std::string& text) {
  return std::make_unique<GtkLabelPanel>(screen, text);
}

} // namespace Quorvane::Kiosk
