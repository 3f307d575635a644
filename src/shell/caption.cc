/*
 * Computes the caption strip's slot rectangles, icons and texts from plain values, with no window
 * calls. LayoutSlots must run for each width or window-state change before HitTest and SlotAt,
 * since both read the x, width and height it fills in. The status helpers cut the comma-separated
 * status text that the splash and caption show.
 */
#include "shell/caption.h"

#include <cstdlib>

namespace parvel {

CaptionSlots InitialSlots() {
  CaptionSlots s;
  const int cells[kSlotCount] = {kCellClose, kCellRestore, kCellMinimise, kCellCloudDots, kCellEmpty};
  for (int i = 0; i < kSlotCount; ++i) s[i].icon = cells[i];
  s[kStatusSlot].label = "-";
  return s;
}

void LayoutSlots(CaptionSlots& slots, int w, const CaptionMetrics& m, bool maximised) {
  const int b = m.ButtonWidth();
  // Slots run leftward from the right edge: three buttons of width B, then two slots of B + 100.
  // For width 550 and B 46 that gives 504, 458, 412, 266 and 120.
  const int xs[kSlotCount] = {w - b, w - 2 * b, w - 3 * b, w - 3 * b - (b + 100),
                              w - 3 * b - 2 * (b + 100)};
  for (int i = 0; i < kSlotCount; ++i) {
    slots[i].x = xs[i];
    slots[i].y = 0;
    slots[i].width = i < kStatusSlot ? b : b + 100;
    slots[i].height = m.stripHeight;
  }
  slots[kMaximiseSlot].icon = maximised ? kCellRestore : kCellMaximise;
}

HitArea HitTest(const CaptionSlots& slots, const CaptionMetrics& m, int x, int y) {
  // Points at or right of the limit go to the client so the slots get their clicks; an unlabelled
  // slot 4 counts as strip and drags the window. The y checks apply only left of the limit.
  const int limit = slots[kUpgradeSlot].label.empty() ? slots[kStatusSlot].x : slots[kUpgradeSlot].x;
  if (x >= limit) return HitArea::kClient;
  if (y < m.borderHeight) return HitArea::kTop;
  if (y < m.stripHeight) return HitArea::kCaption;
  return HitArea::kClient;
}

int SlotAt(const CaptionSlots& slots, int x, int y) {
  for (int i = 0; i < kSlotCount; ++i)
    if (slots[i].Contains(x, y)) return i;
  return -1;
}

SyncView SyncViewOf(std::string_view a) {
  SyncView v;
  v.icon = kCellCloudDots + ((!a.empty() && a[0] >= '0' && a[0] <= '3') ? a[0] - '0' : 0);
  // For a non-empty text the first character is always dropped as the digit, even when it is not
  // 0..3, and at most kMaxLabel characters follow.
  v.label = a.empty() ? "-" : std::string(a.substr(1, kMaxLabel));
  return v;
}

StatusParts SplitStatus(std::string_view t) {
  StatusParts p;
  size_t c1 = t.find(',');
  p.version = std::string(t.substr(0, c1));
  if (c1 == std::string_view::npos) return p;
  t = t.substr(c1 + 1);
  p.hasDownload = true;
  size_t c2 = t.find(',');
  p.download = std::string(t.substr(0, c2));
  if (c2 == std::string_view::npos) return p;
  t = t.substr(c2 + 1);
  p.hasPercent = true;
  size_t c3 = t.find(',');
  p.percent = std::string(t.substr(0, c3));
  if (c3 == std::string_view::npos) return p;
  p.hasMessage = true;
  p.message = std::string(t.substr(c3 + 1));
  return p;
}

bool FirstDownloadDone(std::string_view t) {
  size_t c = t.find(',');
  return c != std::string_view::npos && c + 1 < t.size() && t[c + 1] >= '1' && t[c + 1] <= '9';
}

int ProgressPercent(std::string_view part) {
  // Read like atoi: optional blanks and sign, then digits; a non-number is 0.
  std::string s(part.substr(0, 32));
  // The 32-character copy gives strtol a terminated string; 0, negatives and non-numbers all end
  // at 1.
  long v = std::strtol(s.c_str(), nullptr, 10);
  if (v < 1) return 1;
  if (v > 99) return 99;
  return static_cast<int>(v);
}

std::string CaptionTitle(std::string_view statusText) {
  std::string_view s = statusText.substr(0, 99);
  return "Parvel  " + std::string(s.substr(0, s.find(',')));
}

}  // namespace parvel
