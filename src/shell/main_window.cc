/*
 * Draws and drives the program's own undecorated GTK window: a canvas paints the caption strip
 * and, until the page is shown, a splash with status, progress bar and version, while a box laid
 * over it holds the page once the first main-frame load ends. Relayout recomputes the strip height
 * and the MyApp slot places whenever the caption font, width or maximised state changes. Mouse
 * events become moves, resizes, maximise toggles and caption-button clicks. With browsers open,
 * close first asks them to close; a later close, once the handler's closing flag is set, destroys
 * the window.
 */
#include "shell/main_window.h"

#include <gdk/gdkx.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cmath>

#include "platform/debug_output.h"
#include "shell/app.h"
#include "shell/handler.h"
#include "shell/upgrade.h"

namespace parvel {

namespace {

// Sizing borders are 4 pixels; the icon sheet's cells are 124 pixels square, one every 130 pixels.
constexpr int kTopBorder = 4;   // F, the top sizing border
constexpr int kEdge = 4;        // left, right and bottom sizing borders
constexpr int kCellPitch = 130, kCellSize = 124;

void SetRgb(cairo_t* cr, int r, int g, int b) { cairo_set_source_rgb(cr, r / 255.0, g / 255.0, b / 255.0); }

// Returns a cairo surface of a bundled resource image and its pixel size through w and h, or null
// when the resource cannot be loaded, leaving w and h untouched.
cairo_surface_t* SurfaceFromResource(const char* path, int* w, int* h) {
  GdkPixbuf* pix = gdk_pixbuf_new_from_resource(path, nullptr);
  if (!pix) return nullptr;
  *w = gdk_pixbuf_get_width(pix);
  *h = gdk_pixbuf_get_height(pix);
  cairo_surface_t* s = gdk_cairo_surface_create_from_pixbuf(pix, 1, nullptr);
  g_object_unref(pix);
  return s;
}

// Draws text with its top-left corner at (x, y), or centred on x.
void ShowText(cairo_t* cr, PangoLayout* layout, const std::string& text, double x, double y,
              bool centred) {
  pango_layout_set_text(layout, text.c_str(), static_cast<int>(text.size()));
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  // Centring uses the laid-out pixel width: text 80 wide centred on x 200 starts at 160.
  cairo_move_to(cr, centred ? x - w / 2.0 : x, y);
  pango_cairo_show_layout(cr, layout);
}

// Texts inside the system are bytes; Pango wants UTF-8, so bytes that are not
// valid UTF-8 are shown as replacement characters rather than refused.
std::string Displayable(const std::string& s) {
  gchar* v = g_utf8_make_valid(s.c_str(), static_cast<gssize>(s.size()));
  std::string out(v);
  g_free(v);
  return out;
}

// On a non-X11 display the request is assumed honoured; on X11 the window manager's support for
// the vertical-maximise hint decides, and without it ShowMaximised sizes the window itself.
bool WindowManagerMaximises(GtkWidget* w) {
  GdkScreen* screen = gtk_widget_get_screen(w);
  if (!GDK_IS_X11_SCREEN(screen)) return true;
  return gdk_x11_screen_supports_net_wm_hint(
      screen, gdk_atom_intern_static_string("_NET_WM_STATE_MAXIMIZED_VERT"));
}

// Uses the primary monitor, else the first one, and falls back to 1024 by 768 at the origin when
// there is no monitor.
GdkRectangle Workarea(GtkWidget* w) {
  GdkDisplay* d = gtk_widget_get_display(w);
  GdkMonitor* m = gdk_display_get_primary_monitor(d);
  if (!m) m = gdk_display_get_monitor(d, 0);
  GdkRectangle r{0, 0, 1024, 768};
  if (m) gdk_monitor_get_workarea(m, &r);
  return r;
}

}  // namespace

MainWindow::MainWindow(MyApp* app) : app_(app) {
  window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window_), "Parvel");
  // No system title bar: the strip drawn on the canvas takes its place, with its own buttons,
  // dragging and resizing.
  gtk_window_set_decorated(GTK_WINDOW(window_), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
  gtk_window_set_focus_on_map(GTK_WINDOW(window_), FALSE);
  gtk_widget_set_app_paintable(window_, TRUE);

  icons_ = SurfaceFromResource("/org/parvel/client/icons.png", &logoWidth_, &logoHeight_);
  logo_ = SurfaceFromResource("/org/parvel/client/logo.png", &logoWidth_, &logoHeight_);
  if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource("/org/parvel/client/logo.png", nullptr)) {
    gtk_window_set_icon(GTK_WINDOW(window_), icon);
    g_object_unref(icon);
  }

  // The canvas fills the window and pageBox_ lies over it; no_show_all keeps the page box hidden
  // through Show's gtk_widget_show_all until PlacePage reveals it.
  GtkWidget* overlay = gtk_overlay_new();
  canvas_ = gtk_drawing_area_new();
  gtk_widget_add_events(canvas_, GDK_POINTER_MOTION_MASK | GDK_BUTTON_PRESS_MASK |
                                     GDK_BUTTON_RELEASE_MASK | GDK_LEAVE_NOTIFY_MASK |
                                     GDK_ENTER_NOTIFY_MASK);
  gtk_container_add(GTK_CONTAINER(overlay), canvas_);
  pageBox_ = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_widget_set_halign(pageBox_, GTK_ALIGN_FILL);
  gtk_widget_set_valign(pageBox_, GTK_ALIGN_FILL);
  gtk_widget_set_no_show_all(pageBox_, TRUE);
  gtk_overlay_add_overlay(GTK_OVERLAY(overlay), pageBox_);
  gtk_container_add(GTK_CONTAINER(window_), overlay);

  g_signal_connect(canvas_, "draw", G_CALLBACK(OnDraw), this);
  g_signal_connect(canvas_, "motion-notify-event", G_CALLBACK(OnMotion), this);
  g_signal_connect(canvas_, "button-press-event", G_CALLBACK(OnPress), this);
  g_signal_connect(canvas_, "button-release-event", G_CALLBACK(OnRelease), this);
  g_signal_connect(canvas_, "leave-notify-event", G_CALLBACK(OnLeave), this);
  g_signal_connect(canvas_, "enter-notify-event", G_CALLBACK(OnEnter), this);
  g_signal_connect(canvas_, "size-allocate", G_CALLBACK(OnSizeAllocate), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(OnDelete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(OnDestroy), this);
  g_signal_connect(window_, "window-state-event", G_CALLBACK(OnState), this);
  // Font name, DPI and scale changes all rerun Relayout, since the strip height follows the font.
  GtkSettings* settings = gtk_settings_get_default();
  g_signal_connect(settings, "notify::gtk-font-name", G_CALLBACK(OnFontChanged), this);
  g_signal_connect(settings, "notify::gtk-xft-dpi", G_CALLBACK(OnFontChanged), this);
  g_signal_connect(window_, "notify::scale-factor", G_CALLBACK(OnFontChanged), this);
  Relayout();
}

MainWindow::~MainWindow() {
  // The settings object outlives the window, so its handlers bound to this object are removed
  // here; destroy is skipped when OnDestroy has already cleared window_.
  g_signal_handlers_disconnect_by_data(gtk_settings_get_default(), this);
  if (window_) gtk_widget_destroy(window_);
  if (icons_) cairo_surface_destroy(icons_);
  if (logo_) cairo_surface_destroy(logo_);
}

void MainWindow::Show() {
  GdkRectangle d = Workarea(window_);
  // Centres the window in the work area: the sum halves to d.x + (d.width - kWidth) / 2, so a work
  // area at x 100 and 1000 wide puts the left edge at 100 + (1000 - kWidth) / 2.
  gtk_window_move(GTK_WINDOW(window_), (d.x + d.x + d.width - kWidth) / 2,
                  (d.y + d.y + d.height - kHeight) / 2);
  gtk_widget_show_all(window_);
}

void MainWindow::Relayout() {
  if (!window_) return;
  GtkSettings* settings = gtk_settings_get_default();
  gchar* font = nullptr;
  g_object_get(settings, "gtk-font-name", &font, nullptr);
  captionFont_ = font ? font : "Sans 10";
  g_free(font);
  // The caption's height follows the caption font, so DPI and font changes scale it.
  PangoContext* pc = gtk_widget_get_pango_context(canvas_);
  PangoFontDescription* desc = pango_font_description_from_string(captionFont_.c_str());
  PangoFontMetrics* fm = pango_context_get_metrics(pc, desc, nullptr);
  // Font metrics come in Pango units; dividing by PANGO_SCALE gives pixels.
  fontHeight_ = (pango_font_metrics_get_ascent(fm) + pango_font_metrics_get_descent(fm)) / PANGO_SCALE;
  pango_font_metrics_unref(fm);
  pango_font_description_free(desc);
  metrics_.borderHeight = kTopBorder;
  // The strip is the top border plus the larger of 24 and the font height plus 14: a 13-pixel font
  // gives 4 + 27 = 31, an 8-pixel font 4 + 24 = 28.
  metrics_.stripHeight = kTopBorder + std::max(24, fontHeight_ + 14);
  // Slot places depend on width_, the metrics and maximised_, so each change to these has to pass
  // through here to move the buttons.
  if (app_) LayoutSlots(app_->slots, width_, metrics_, maximised_);
  PlacePage();
  gtk_widget_queue_draw(canvas_);
}

void MainWindow::PlacePage() {
  // The page box appears only after the first main-frame load and while the app has a browser;
  // nothing here hides it again once shown.
  const bool show = app_ && app_->pageShown && app_->browser;
  // The margins keep the page under the caption strip and, when not maximised, inside the 4-pixel
  // sizing borders so those stay on the canvas for the mouse.
  const int edge = maximised_ ? 0 : kEdge;
  gtk_widget_set_margin_top(pageBox_, metrics_.stripHeight);
  gtk_widget_set_margin_start(pageBox_, edge);
  gtk_widget_set_margin_end(pageBox_, edge);
  gtk_widget_set_margin_bottom(pageBox_, edge);
  if (show && !gtk_widget_get_visible(pageBox_)) {
    gtk_widget_set_no_show_all(pageBox_, FALSE);
    gtk_widget_show_all(pageBox_);
  }
}

// --- ShellWindow -------------------------------------------------------------------

void MainWindow::PostClose() {
  // OnClose runs later from the main loop rather than inside the caller, so this window must still
  // exist when the idle source fires.
  g_idle_add(
      +[](gpointer p) -> gboolean {
        static_cast<MainWindow*>(p)->OnClose();
        return G_SOURCE_REMOVE;
      },
      this);
}

void MainWindow::ShowMaximised() {
  if (!window_) return;
  gtk_widget_show(window_);
  // With a window manager the maximise is only requested; maximised_ and the layout follow in
  // OnState when the state event comes.
  if (WindowManagerMaximises(window_)) {
    gtk_window_maximize(GTK_WINDOW(window_));
    gtk_window_present(GTK_WINDOW(window_));
  } else if (!maximised_) {
    // Without a window manager nobody honours the request: fill the work area ourselves.
    GdkRectangle r = Workarea(window_);
    gtk_window_move(GTK_WINDOW(window_), r.x, r.y);
    gtk_window_resize(GTK_WINDOW(window_), r.width, r.height);
    // Set here because no window-state event will report this self-made maximise.
    maximised_ = true;
  }
  Relayout();
}

void MainWindow::SetTitle(const std::string& title) {
  if (window_) gtk_window_set_title(GTK_WINDOW(window_), Displayable(title).c_str());
}

void MainWindow::InvalidateSlot(int slot) {
  // Out-of-range slots and calls after the window is gone are ignored.
  if (!window_ || !app_ || slot < 0 || slot >= kSlotCount) return;
  const CaptionSlot& s = app_->slots[slot];
  const CaptionSlot& area = app_->slots[kStatusSlot];
  gtk_widget_queue_draw_area(canvas_, s.x, s.y, area.width, area.height);
}

void MainWindow::InvalidateAll() {
  if (window_) gtk_widget_queue_draw(canvas_);
}

// --- Close ----------------------------------------------------------------------------

void MainWindow::OnClose() {
  if (destroyed_ || !window_) return;
  DebugOutput("WM_CLOSE!\n");
  // With a browser present and the last close not yet agreed, the window only asks the browsers to
  // close and stays; without a browser or handler, or once closing is set, it is destroyed.
  if (app_ && app_->browser && app_->handler && !app_->handler->closing) {
    // Popups go first so the main browser is the last one and may close the window.
    auto browsers = app_->handler->browsers;
    for (auto& b : browsers)
      if (!b->IsSame(*app_->browser)) b->CloseBrowser(true);
    app_->browser->CloseBrowser(true);
    return;
  }
  gtk_widget_destroy(window_);
}

gboolean MainWindow::OnDelete(GtkWidget*, GdkEvent*, gpointer self) {
  static_cast<MainWindow*>(self)->OnClose();
  // Returning TRUE stops GTK's default destroy; OnClose alone decides when the window goes.
  return TRUE;
}

void MainWindow::OnDestroy(GtkWidget*, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  // Marking the window gone first makes later calls on this object skip the dead widget.
  me->destroyed_ = true;
  me->window_ = nullptr;
  MyApp* app = me->app_;
  // A recorded browser is passed through the handler's OnBeforeClose, which removes it and quits
  // the runtime loop once no browser is left; otherwise a running gtk_main is left directly. The
  // local copy keeps the browser alive while app->browser is reset.
  if (app && app->browser && app->handler) {
    std::shared_ptr<Browser> main = app->browser;
    app->handler->OnBeforeClose(*main);
  } else if (gtk_main_level() > 0) {
    gtk_main_quit();
  }
}

// --- Painting ------------------------------------------------------------------------

void MainWindow::DrawCell(cairo_t* cr, int cell, double x, double y, double size) {
  if (!icons_ || size <= 0) return;
  cairo_save(cr);
  cairo_rectangle(cr, x, y, size, size);
  cairo_clip(cr);
  cairo_translate(cr, x, y);
  cairo_scale(cr, size / kCellSize, size / kCellSize);
  // Cell n's 124-pixel square starts at x 130 n + 2, y 2 in the sheet, and the scale fits it into
  // size pixels: cell 3 starts at x 392.
  cairo_set_source_surface(cr, icons_, -(kCellPitch * cell + 2), -2);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
}

void MainWindow::DrawCaption(cairo_t* cr, int) {
  const int hc = metrics_.stripHeight;
  DrawCell(cr, kCellRing, 10, 2, hc - 4);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string(captionFont_.c_str());
  pango_layout_set_font_description(layout, font);
  // The baseline area sits 10 pixels above the strip's bottom edge, less the font height.
  const double textY = hc - fontHeight_ - 10;
  SetRgb(cr, 128, 128, 128);
  ShowText(cr, layout, Displayable(CaptionTitle(app_->statusText)), hc + 12, textY, false);
  for (int i = 0; i < kSlotCount; ++i) {
    const CaptionSlot& s = app_->slots[i];
    // A hovered slot is filled only when nothing is pressed or it is the pressed one, so dragging
    // off a pressed button lights no other; the close slot uses red shades.
    if (i == app_->hoverSlot && (app_->pressedSlot == -1 || app_->pressedSlot == i)) {
      const bool pressed = app_->pressedSlot == i;
      if (i == kCloseSlot)
        pressed ? SetRgb(cr, 232, 0, 0) : SetRgb(cr, 208, 0, 0);
      else
        pressed ? SetRgb(cr, 112, 112, 112) : SetRgb(cr, 80, 80, 80);
      cairo_rectangle(cr, s.x, s.y, s.width, s.height);
      cairo_fill(cr);
    }
    // Slots before kStatusSlot are icon-only, with a half-height icon centred; the status slot and
    // later ones draw an icon at the left followed by their label.
    if (i < kStatusSlot) {
      DrawCell(cr, s.icon, s.x + s.width / 2 - s.height / 4, s.y + s.height / 4, s.height / 2);
    } else {
      DrawCell(cr, s.icon, s.x + 10, s.y + 4, s.height - 8);
      SetRgb(cr, 128, 128, 128);
      ShowText(cr, layout, Displayable(s.label), s.x + 10 + (s.height - 8) + 5, textY, false);
    }
  }
  pango_font_description_free(font);
  g_object_unref(layout);
}

void MainWindow::DrawSplash(cairo_t* cr, int w, int h) {
  cairo_set_source_rgb(cr, 1, 1, 1);
  cairo_paint(cr);
  if (logo_) {
    // The logo is centred across and lifted 45 pixels above the middle to leave room for the texts
    // below.
    cairo_set_source_surface(cr, logo_, (w - logoWidth_) / 2, (h - logoHeight_ - 90) / 2);
    cairo_paint(cr);
  }
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("Serif");
  pango_font_description_set_absolute_size(font, 22 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  const double cx = w / 2;
  // The status text is cut to 1023 characters before being split into message, percent and
  // version.
  StatusParts p = SplitStatus(std::string_view(app_->statusText).substr(0, 1023));
  cairo_set_source_rgb(cr, 0, 0, 0);
  if (p.hasMessage) ShowText(cr, layout, Displayable(p.message), cx, h - 90, true);
  if (p.hasPercent) {
    const int percent = ProgressPercent(p.percent);
    const double x0 = cx - 150, y0 = h - 60, bw = 300, bh = 20, r = 10;
    auto rounded = [&] {
      cairo_new_path(cr);
      cairo_arc(cr, x0 + bw - r, y0 + r, r, -M_PI / 2, 0);
      cairo_arc(cr, x0 + bw - r, y0 + bh - r, r, 0, M_PI / 2);
      cairo_arc(cr, x0 + r, y0 + bh - r, r, M_PI / 2, M_PI);
      cairo_arc(cr, x0 + r, y0 + r, r, M_PI, 3 * M_PI / 2);
      cairo_close_path(cr);
    };
    cairo_save(cr);
    rounded();
    cairo_clip(cr);
    SetRgb(cr, 0, 128, 192);
    // The bar is 300 pixels wide, 3 per percent, so 50 fills 150 pixels; the clip to the rounded
    // outline rounds the fill's ends.
    cairo_rectangle(cr, x0, y0, 3.0 * percent, bh);
    cairo_fill(cr);
    cairo_restore(cr);
    cairo_save(cr);
    // The half-pixel shift puts the 1-pixel outline on pixel centres so it draws sharp.
    cairo_translate(cr, 0.5, 0.5);
    rounded();
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    cairo_restore(cr);
  }
  cairo_set_source_rgb(cr, 0, 0, 0);
  ShowText(cr, layout, Displayable("Version: " + p.version.substr(0, 200)), cx, h - 30, true);
  pango_font_description_free(font);
  g_object_unref(layout);
}

gboolean MainWindow::OnDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  const int w = gtk_widget_get_allocated_width(widget);
  const int h = gtk_widget_get_allocated_height(widget);
  // Black first, then the strip; the splash covers the rest while no page has been shown.
  cairo_set_source_rgb(cr, 0, 0, 0);
  cairo_paint(cr);
  if (!me->app_) return TRUE;
  me->DrawCaption(cr, w);
  if (!me->app_->pageShown) me->DrawSplash(cr, w, h);
  return TRUE;
}

// --- Mouse -------------------------------------------------------------------------

int MainWindow::BorderEdge(int x, int y) const {
  // Returns a GdkWindowEdge value or -1; a maximised window has no sizing borders. The bottom edge
  // counts across the whole width, left and right only below the strip.
  if (maximised_) return -1;
  const int w = gtk_widget_get_allocated_width(canvas_);
  const int h = gtk_widget_get_allocated_height(canvas_);
  const bool left = x < kEdge, right = x >= w - kEdge, bottom = y >= h - kEdge;
  if (bottom && left) return GDK_WINDOW_EDGE_SOUTH_WEST;
  if (bottom && right) return GDK_WINDOW_EDGE_SOUTH_EAST;
  if (bottom) return GDK_WINDOW_EDGE_SOUTH;
  if (y < metrics_.stripHeight) return -1;  // the strip's own rules apply up there
  if (left) return GDK_WINDOW_EDGE_WEST;
  if (right) return GDK_WINDOW_EDGE_EAST;
  return -1;
}

gboolean MainWindow::OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  const int x = static_cast<int>(e->x), y = static_cast<int>(e->y);
  // A pending caption drag becomes a window move only while button 1 is held and once the pointer
  // has passed GTK's drag threshold from the press point.
  if (me->dragPending_ && (e->state & GDK_BUTTON1_MASK) &&
      gtk_drag_check_threshold(me->canvas_, me->pressX_, me->pressY_, x, y)) {
    me->dragPending_ = false;
    gtk_window_begin_move_drag(GTK_WINDOW(me->window_), 1, static_cast<int>(e->x_root),
                               static_cast<int>(e->y_root), e->time);
    return TRUE;
  }
  me->PointerAt(x, y);
  return TRUE;
}

// A pointer that arrives by a jump (warp, focus change) brings no motion of its own.
gboolean MainWindow::OnEnter(GtkWidget*, GdkEventCrossing* e, gpointer self) {
  static_cast<MainWindow*>(self)->PointerAt(static_cast<int>(e->x), static_cast<int>(e->y));
  return FALSE;
}

void MainWindow::PointerAt(int x, int y) {
  MyApp* app = app_;
  if (!app->trackingMouse) app->trackingMouse = true;  // GTK reports the leave by itself
  const int slot = SlotAt(app->slots, x, y);
  // Only hover changes redraw, invalidating the old slot and the new one once each.
  if (slot == app->hoverSlot) return;
  if (app->hoverSlot != -1) InvalidateSlot(app->hoverSlot);
  app->hoverSlot = slot;
  if (slot != -1) InvalidateSlot(slot);
}

gboolean MainWindow::OnPress(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  MyApp* app = me->app_;
  if (e->button != 1) return FALSE;
  const int x = static_cast<int>(e->x), y = static_cast<int>(e->y);
  const HitArea area = HitTest(app->slots, me->metrics_, x, y);
  // GTK delivers two plain presses before the double-press event; the pending drag they armed is
  // cancelled so a double click on the caption only toggles maximise.
  if (e->type == GDK_2BUTTON_PRESS) {
    me->dragPending_ = false;
    if (area == HitArea::kCaption) {
      if (me->maximised_) {
        me->Unmaximise();
      } else {
        me->ShowMaximised();
      }
    }
    return TRUE;
  }
  if (e->type != GDK_BUTTON_PRESS) return TRUE;
  const int edge = me->BorderEdge(x, y);
  // Sizing borders come first; the top area resizes from the north edge, but only when not
  // maximised.
  if (edge >= 0 || (area == HitArea::kTop && !me->maximised_)) {
    gtk_window_begin_resize_drag(GTK_WINDOW(me->window_),
                                 edge >= 0 ? static_cast<GdkWindowEdge>(edge) : GDK_WINDOW_EDGE_NORTH,
                                 1, static_cast<int>(e->x_root), static_cast<int>(e->y_root), e->time);
    return TRUE;
  }
  if (area == HitArea::kCaption || area == HitArea::kTop) {
    // The drag starts once the mouse moves, so a double click can still maximise.
    me->dragPending_ = true;
    me->pressX_ = x;
    me->pressY_ = y;
    return TRUE;
  }
  // A press on no slot ends here; on a slot it is remembered and drawn pressed until release.
  if (app->hoverSlot == -1) return TRUE;
  app->pressedSlot = app->hoverSlot;
  me->InvalidateSlot(app->pressedSlot);
  return TRUE;
}

gboolean MainWindow::OnRelease(GtkWidget*, GdkEventButton* e, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  MyApp* app = me->app_;
  if (e->button != 1) return FALSE;
  me->dragPending_ = false;
  const int pressed = app->pressedSlot;
  if (pressed != -1) {
    app->pressedSlot = -1;
    me->InvalidateSlot(pressed);
  }
  // A click happens only when the release comes over the same slot the press began on.
  if (pressed != -1 && pressed == app->hoverSlot) me->ClickSlot(pressed);
  return TRUE;
}

gboolean MainWindow::OnLeave(GtkWidget*, GdkEventCrossing* e, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  MyApp* app = me->app_;
  // Leaves caused by grabs or ungrabs are ignored; only a normal leave clears the hover.
  if (e->mode != GDK_CROSSING_NORMAL || !app->trackingMouse) return FALSE;
  app->trackingMouse = false;
  if (app->hoverSlot != -1) me->InvalidateSlot(app->hoverSlot);
  app->hoverSlot = -1;
  return FALSE;
}

void MainWindow::Unmaximise() {
  if (!window_) return;
  // With a window manager only the request is made and maximised_ follows in OnState; otherwise
  // the window goes back to its default size, centred in the work area.
  if (WindowManagerMaximises(window_)) {
    gtk_window_unmaximize(GTK_WINDOW(window_));
    return;
  }
  maximised_ = false;
  gtk_window_resize(GTK_WINDOW(window_), kWidth, kHeight);
  GdkRectangle d = Workarea(window_);
  gtk_window_move(GTK_WINDOW(window_), (d.x + d.x + d.width - kWidth) / 2,
                  (d.y + d.y + d.height - kHeight) / 2);
  Relayout();
}

void MainWindow::ClickSlot(int slot) {
  switch (slot) {
    case kCloseSlot: OnClose(); break;
    case kMaximiseSlot: maximised_ ? Unmaximise() : ShowMaximised(); break;
    case kMinimiseSlot: if (window_) gtk_window_iconify(GTK_WINDOW(window_)); break;
    // The status slot asks the service to sync.
    case kStatusSlot: app_->CallService("Request", "sync", ""); break;
    case kUpgradeSlot: RunUpgradePrompt(*app_); break;
    default: break;
  }
}

gboolean MainWindow::OnState(GtkWidget*, GdkEventWindowState* e, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  // Only a change in the maximised bit matters, keeping maximised_ in step when the window manager
  // maximises or restores.
  if (e->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) {
    me->maximised_ = (e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    me->Relayout();
  }
  return FALSE;
}

void MainWindow::OnSizeAllocate(GtkWidget*, GdkRectangle* a, gpointer self) {
  auto* me = static_cast<MainWindow*>(self);
  // Height-only changes leave the layout alone, since slot places follow the width.
  if (a->width == me->width_) return;
  me->width_ = a->width;
  me->Relayout();
}

void MainWindow::OnFontChanged(GObject*, GParamSpec*, gpointer self) {
  static_cast<MainWindow*>(self)->Relayout();
}

// --- Message boxes --------------------------------------------------------------------

bool ShowMessageBox(const std::string& caption, const std::string& text, bool okCancel) {
  // Without a display the message goes to the debug output and false, as for a cancel, is
  // returned.
  if (!gtk_init_check(nullptr, nullptr)) {
    DebugOutput(caption + ": " + text);
    return false;
  }
  GtkWidget* dialog = gtk_message_dialog_new(
      nullptr, GTK_DIALOG_MODAL, okCancel ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
      okCancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
  gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);  // as the first button is
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
  // gtk_dialog_run blocks in its own loop until answered; only OK returns true, so closing the
  // dialog counts as cancel.
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  return answer == GTK_RESPONSE_OK;
}

}  // namespace parvel
