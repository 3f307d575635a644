// The main window on GTK 3: an undecorated window whose caption strip, splash
// and progress bar are drawn with cairo and Pango, with the browser's view
// below the strip once the page has loaded.
//
// Thread safety: everything runs on the UI thread, except PostClose, which
// may be called from any thread (it queues the close on the UI loop).
// Ownership: created and owned by the start-up code; the GtkWindow is owned by
// GTK and destroyed on the second close (or by the user's session). The
// MainWindow outlives its GtkWindow.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <string>

#include "shell/caption.h"
#include "shell/runtime.h"

namespace parvel {

class MyApp;

/// The one top-level window of the browser process.
class MainWindow : public ShellWindow {
 public:
  static constexpr int kWidth = 550, kHeight = 350;

  explicit MainWindow(MyApp* app);
  ~MainWindow() override;

  /// Shows the window centred on the desktop, without taking the focus.
  void Show();
  GtkWidget* widget() const { return window_; }
  bool destroyed() const { return destroyed_; }
  /// The container the browser's view goes into (below the strip).
  GtkWidget* pageBox() const { return pageBox_; }

  // ShellWindow
  void PostClose() override;
  void ShowMaximised() override;
  void SetTitle(const std::string& title) override;
  void InvalidateSlot(int slot) override;
  void InvalidateAll() override;

  /// The close message: the first asks the browser to close, the second
  /// (or one without a browser) destroys the window.
  void OnClose();
  /// Recomputes the strip's measures and the slots (size, state, DPI change).
  void Relayout();

  const CaptionMetrics& metrics() const { return metrics_; }

 private:
  static gboolean OnDraw(GtkWidget*, cairo_t* cr, gpointer self);
  static gboolean OnDelete(GtkWidget*, GdkEvent*, gpointer self);
  static void OnDestroy(GtkWidget*, gpointer self);
  static gboolean OnMotion(GtkWidget*, GdkEventMotion* e, gpointer self);
  static gboolean OnPress(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnRelease(GtkWidget*, GdkEventButton* e, gpointer self);
  static gboolean OnEnter(GtkWidget*, GdkEventCrossing* e, gpointer self);
  static gboolean OnLeave(GtkWidget*, GdkEventCrossing* e, gpointer self);
  static gboolean OnState(GtkWidget*, GdkEventWindowState* e, gpointer self);
  static void OnSizeAllocate(GtkWidget*, GdkRectangle* a, gpointer self);
  static void OnFontChanged(GObject*, GParamSpec*, gpointer self);

  void DrawCaption(cairo_t* cr, int w);
  void DrawSplash(cairo_t* cr, int w, int h);
  void DrawCell(cairo_t* cr, int cell, double x, double y, double size);
  void ClickSlot(int slot);
  /// The mouse is at a client point: hover follows it.
  void PointerAt(int x, int y);
  void Unmaximise();
  /// The resize edge at a point of the window's border, or -1.
  int BorderEdge(int x, int y) const;
  void PlacePage();

  MyApp* app_;
  GtkWidget* window_ = nullptr;
  GtkWidget* canvas_ = nullptr;   // the client area: strip and splash
  GtkWidget* pageBox_ = nullptr;  // the browser view's place below the strip
  cairo_surface_t* icons_ = nullptr;  // the icon strip; null when missing
  cairo_surface_t* logo_ = nullptr;
  int logoWidth_ = 0, logoHeight_ = 0;
  CaptionMetrics metrics_;
  int fontHeight_ = 13;
  std::string captionFont_;
  bool maximised_ = false;
  bool dragPending_ = false;  // left button down on the strip; a move starts the drag
  int pressX_ = 0, pressY_ = 0;
  bool destroyed_ = false;
  int width_ = kWidth;
};

/// A message box without owner: caption, text and OK (or OK and Cancel).
/// Answers true for OK.
bool ShowMessageBox(const std::string& caption, const std::string& text, bool okCancel);

}  // namespace parvel
