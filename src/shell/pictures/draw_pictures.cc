// Draws the program's pictures at build time: the caption strip's icon strip
// (13 cells of 124 x 124 pixels, 130 pixels apart, on transparency) and the
// 264 x 264 splash logo. Usage: draw_pictures <icons.png> <logo.png>
// With --icon, the program's icon for the desktop's menu at one size:
// draw_pictures --icon <pixels> <out.png>
#include <cairo.h>
#include <pango/pangocairo.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace {

// kPi is written out so that nothing depends on the non-standard M_PI macro.
constexpr double kPi = 3.14159265358979323846;
// Each cell is drawn in a 124-pixel square and placed 130 pixels apart, leaving a 6-pixel
// transparent gap between cells; cell i starts at x = 130 * i + 2.
constexpr int kCell = 130, kSize = 124, kCells = 13;

// Takes colour components in 0–255 and divides them into cairo's 0–1 range; the alpha defaults to
// opaque.
void Rgb(cairo_t* cr, int r, int g, int b, double a = 1.0) {
  cairo_set_source_rgba(cr, r / 255.0, g / 255.0, b / 255.0, a);
}

// The window buttons: thin light strokes that read well on the black strip.
void ButtonStroke(cairo_t* cr) {
  Rgb(cr, 214, 214, 214);
  cairo_set_line_width(cr, 9);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}

void Minimise(cairo_t* cr) {
  ButtonStroke(cr);
  cairo_move_to(cr, 22, 66);
  cairo_line_to(cr, 102, 66);
  cairo_stroke(cr);
}

void Maximise(cairo_t* cr) {
  ButtonStroke(cr);
  cairo_rectangle(cr, 24, 24, 76, 76);
  cairo_stroke(cr);
}

// The front square spans 18..82 by 40..104. The back window is traced only where it shows: up from
// the front square's top edge at x 40, across, down and back to its right edge at x 82. Its lines
// therefore never cross the front square.
void Restore(cairo_t* cr) {
  ButtonStroke(cr);
  cairo_rectangle(cr, 18, 40, 64, 64);
  cairo_stroke(cr);
  cairo_move_to(cr, 40, 40);
  cairo_line_to(cr, 40, 20);
  cairo_line_to(cr, 104, 20);
  cairo_line_to(cr, 104, 84);
  cairo_line_to(cr, 82, 84);
  cairo_stroke(cr);
}

void Close(cairo_t* cr) {
  ButtonStroke(cr);
  cairo_move_to(cr, 26, 26);
  cairo_line_to(cr, 98, 98);
  cairo_move_to(cr, 98, 26);
  cairo_line_to(cr, 26, 98);
  cairo_stroke(cr);
}

// The brand mark: a ring with a gap, swept from teal to blue, around a coin dot.
void Ring(cairo_t* cr, double cx, double cy, double r, double width) {
  cairo_pattern_t* g = cairo_pattern_create_linear(cx - r, cy - r, cx + r, cy + r);
  cairo_pattern_add_color_stop_rgb(g, 0, 0.10, 0.80, 0.72);
  cairo_pattern_add_color_stop_rgb(g, 1, 0.05, 0.42, 0.85);
  cairo_set_source(cr, g);
  cairo_set_line_width(cr, width);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  // The arc starts and ends 0.55 radians either side of straight up (-pi/2), leaving a 1.1-radian
  // gap at the top. The round caps soften the gap's ends.
  cairo_arc(cr, cx, cy, r, -kPi / 2 + 0.55, -kPi / 2 + 2 * kPi - 0.55);
  cairo_stroke(cr);
  cairo_arc(cr, cx, cy, r * 0.34, 0, 2 * kPi);
  cairo_fill(cr);
  // The gradient set above is still the source, so the centre dot and this bead share the ring's
  // sweep. The bead is centred exactly in the gap, at the top of the circle.
  cairo_arc(cr, cx, cy - r, width * 0.42, 0, 2 * kPi);  // the bead in the gap
  cairo_fill(cr);
  cairo_pattern_destroy(g);
}

void CloudPath(cairo_t* cr) {
  cairo_new_path(cr);
  cairo_move_to(cr, 30, 92);
  // Each cairo_arc first draws a line from the current point to its start. The three bumps (left,
  // top, right) therefore join up, and close_path adds the flat base back to (30, 92).
  cairo_arc(cr, 32, 72, 20, kPi / 2, 3 * kPi / 2);
  cairo_arc(cr, 56, 50, 26, kPi, 1.85 * kPi);
  cairo_arc(cr, 88, 70, 22, 1.4 * kPi, 2.5 * kPi);
  cairo_close_path(cr);
}

void Cloud(cairo_t* cr) {
  Rgb(cr, 236, 240, 244);
  CloudPath(cr);
  cairo_fill(cr);
}

// A round badge at the cloud's lower right.
void Badge(cairo_t* cr, int r, int g, int b) {
  Rgb(cr, 0, 0, 0);
  cairo_arc(cr, 92, 90, 27, 0, 2 * kPi);
  cairo_fill(cr);
  Rgb(cr, r, g, b);
  cairo_arc(cr, 92, 90, 22, 0, 2 * kPi);
  cairo_fill(cr);
  Rgb(cr, 255, 255, 255);
  cairo_set_line_width(cr, 6);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
}

// A green badge with a tick: connected.
void TickBadge(cairo_t* cr) {
  Badge(cr, 46, 184, 92);
  cairo_move_to(cr, 81, 90);
  cairo_line_to(cr, 89, 98);
  cairo_line_to(cr, 104, 81);
  cairo_stroke(cr);
}

// A red badge with a cross: offline.
void CrossBadge(cairo_t* cr) {
  Badge(cr, 222, 64, 64);
  cairo_move_to(cr, 83, 81);
  cairo_line_to(cr, 101, 99);
  cairo_move_to(cr, 101, 81);
  cairo_line_to(cr, 83, 99);
  cairo_stroke(cr);
}

void CloudDots(cairo_t* cr) {
  Cloud(cr);
  Rgb(cr, 110, 120, 132);
  for (int i = 0; i < 3; ++i) {
    cairo_arc(cr, 42 + 20 * i, 74, 7, 0, 2 * kPi);
    cairo_fill(cr);
  }
}

void CloudTick(cairo_t* cr) {
  Cloud(cr);
  TickBadge(cr);
}

void CloudCross(cairo_t* cr) {
  Cloud(cr);
  CrossBadge(cr);
}

void CloudSync(cairo_t* cr) {
  Cloud(cr);
  Badge(cr, 52, 140, 236);
  // Two opposite arcs of radius 11 around the badge centre (92, 90) form the circular arrows drawn
  // with Badge's white pen.
  cairo_arc(cr, 92, 90, 11, 0.2 * kPi, 1.0 * kPi);
  cairo_stroke(cr);
  cairo_arc(cr, 92, 90, 11, 1.2 * kPi, 2.0 * kPi);
  cairo_stroke(cr);
  // Arrow heads at the ends of both arcs.
  cairo_move_to(cr, 75, 86);
  cairo_line_to(cr, 81, 93);
  cairo_line_to(cr, 87, 86);
  cairo_move_to(cr, 97, 94);
  cairo_line_to(cr, 103, 87);
  cairo_line_to(cr, 109, 94);
  cairo_stroke(cr);
}

void Signal(cairo_t* cr) {
  Rgb(cr, 236, 240, 244);
  cairo_set_line_width(cr, 10);
  cairo_set_line_cap(cr, CAIRO_LINE_CAP_ROUND);
  for (int i = 1; i <= 3; ++i) {
    // The arcs have radii 20, 40 and 60 and run from 1.25pi to 1.75pi, the upper quarter. For
    // example, the outer arc reaches up to y = 92 - 60 = 32.
    cairo_arc(cr, 52, 92, 20.0 * i, 1.25 * kPi, 1.75 * kPi);
    cairo_stroke(cr);
  }
  cairo_arc(cr, 52, 92, 7, 0, 2 * kPi);
  cairo_fill(cr);
}

void SignalCross(cairo_t* cr) {
  Signal(cr);
  CrossBadge(cr);
}

void SignalTick(cairo_t* cr) {
  Signal(cr);
  TickBadge(cr);
}

// A monitor with an upward arrow: a new version is waiting.
void ComputerArrow(cairo_t* cr) {
  Rgb(cr, 236, 240, 244);
  cairo_set_line_width(cr, 8);
  cairo_set_line_join(cr, CAIRO_LINE_JOIN_ROUND);
  cairo_rectangle(cr, 12, 18, 100, 68);
  cairo_stroke(cr);
  cairo_rectangle(cr, 52, 86, 20, 14);
  cairo_fill(cr);
  cairo_rectangle(cr, 34, 100, 56, 8);
  cairo_fill(cr);
  Rgb(cr, 46, 184, 92);
  // The arrow is symmetric about x = 62: its head spans 40..84 and its shaft spans 54..70.
  cairo_move_to(cr, 62, 28);
  cairo_line_to(cr, 84, 52);
  cairo_line_to(cr, 70, 52);
  cairo_line_to(cr, 70, 76);
  cairo_line_to(cr, 54, 76);
  cairo_line_to(cr, 54, 52);
  cairo_line_to(cr, 40, 52);
  cairo_close_path(cr);
  cairo_fill(cr);
}

bool DrawIcons(const char* path) {
  // The strip is 130 * 13 = 1690 pixels wide and 128 high, which is 2 + 124 + 2 around each cell.
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, kCell * kCells, 128);
  cairo_t* cr = cairo_create(s);
  // The order of this table fixes each picture's cell index: 0 is minimise, 3 is close, 4 is the
  // ring. The captureless lambdas convert to plain function pointers, and the last one leaves cell
  // 12 transparent.
  void (*cells[kCells])(cairo_t*) = {
      Minimise, Restore, Maximise, Close,
      [](cairo_t* c) { Ring(c, 62, 62, 44, 17); },
      CloudDots, CloudTick, CloudCross, CloudSync, SignalCross, SignalTick, ComputerArrow,
      [](cairo_t*) {}};
  for (int i = 0; i < kCells; ++i) {
    // Save, clip and restore keep each cell's pen, source and translation from leaking into the
    // next cell. They also cut any stroke that runs past its 124-pixel square.
    cairo_save(cr);
    cairo_translate(cr, kCell * i + 2, 2);
    cairo_rectangle(cr, 0, 0, kSize, kSize);
    cairo_clip(cr);
    cells[i](cr);
    cairo_restore(cr);
  }
  cairo_destroy(cr);
  // The surface is freed whether or not the write succeeded; only the write's status decides the
  // result.
  bool ok = cairo_surface_write_to_png(s, path) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

bool DrawLogo(const char* path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 264, 264);
  cairo_t* cr = cairo_create(s);
  Rgb(cr, 255, 255, 255);
  cairo_paint(cr);
  // The ring with its 24-pixel pen spans about y 22..186, leaving room for the name whose top sits
  // at y 200.
  Ring(cr, 132, 104, 70, 24);
  PangoLayout* layout = pango_cairo_create_layout(cr);
  PangoFontDescription* font = pango_font_description_from_string("DejaVu Sans Bold 30px");
  // The absolute size overrides the size given in the string, so the text is set at 34 pixels.
  pango_font_description_set_absolute_size(font, 34 * PANGO_SCALE);
  pango_layout_set_font_description(layout, font);
  pango_layout_set_text(layout, "Parvel", -1);
  int w = 0, h = 0;
  pango_layout_get_pixel_size(layout, &w, &h);
  Rgb(cr, 28, 44, 64);
  // The text is centred by its measured pixel width: a width of 120 gives x = (264 - 120) / 2 =
  // 72.
  cairo_move_to(cr, (264 - w) / 2.0, 200);
  pango_cairo_show_layout(cr, layout);
  pango_font_description_free(font);
  g_object_unref(layout);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(s, path) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

// The brand mark on a white rounded tile, drawn at the size itself (not
// scaled from a bitmap) so small sizes stay sharp.
bool DrawAppIcon(int size, const char* path) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, size, size);
  cairo_t* cr = cairo_create(s);
  // The tile is designed on a 128-unit grid and scaled to the requested size. At 32 pixels the
  // scale is 0.25, so the corner radius of 24 becomes 6 pixels.
  cairo_scale(cr, size / 128.0, size / 128.0);
  const double r = 24, x0 = 4, y0 = 4, x1 = 124, y1 = 124;
  cairo_new_path(cr);
  cairo_arc(cr, x1 - r, y0 + r, r, -kPi / 2, 0);
  cairo_arc(cr, x1 - r, y1 - r, r, 0, kPi / 2);
  cairo_arc(cr, x0 + r, y1 - r, r, kPi / 2, kPi);
  cairo_arc(cr, x0 + r, y0 + r, r, kPi, 3 * kPi / 2);
  cairo_close_path(cr);
  Rgb(cr, 255, 255, 255);
  // fill_preserve keeps the rounded path so that the faint 3-unit border can be stroked along the
  // same outline.
  cairo_fill_preserve(cr);
  Rgb(cr, 28, 44, 64, 0.35);
  cairo_set_line_width(cr, 3);
  cairo_stroke(cr);
  Ring(cr, 64, 68, 36, 15);
  cairo_destroy(cr);
  bool ok = cairo_surface_write_to_png(s, path) == CAIRO_STATUS_SUCCESS;
  cairo_surface_destroy(s);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string_view(argv[1]) == "--icon") {
    int size = std::atoi(argv[2]);
    // atoi returns 0 for non-numeric text, so bad input is rejected here along with sizes outside
    // 16..1024.
    if (size < 16 || size > 1024) {
      std::fprintf(stderr, "icon size out of range: %s\n", argv[2]);
      return 2;
    }
    return DrawAppIcon(size, argv[3]) ? 0 : 1;
  }
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <icons.png> <logo.png> | --icon <pixels> <out.png>\n", argv[0]);
    return 2;
  }
  // Because && short-circuits, the logo is not drawn if the icon strip failed to write. Exit code
  // 1 means a write failed; 2 means bad arguments.
  return DrawIcons(argv[1]) && DrawLogo(argv[2]) ? 0 : 1;
}
