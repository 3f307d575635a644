// The caption strip's geometry and texts: slot layout, hit test, the status
// slot's state text and the status text the splash shows. Pure functions and
// plain records; the window (UI thread) owns the records.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace parvel {

/// One button or area of the caption strip, in client pixels.
struct CaptionSlot {
  int x = 0, y = 0, width = 0, height = 0;
  int icon = 12;      // cell of the icon strip
  std::string label;  // slots 3 and 4 only; at most kMaxLabel characters

  bool Contains(int px, int py) const {
    return px >= x && px < x + width && py >= y && py < y + height;
  }
};

constexpr size_t kMaxLabel = 63;
constexpr int kSlotCount = 5;
using CaptionSlots = std::array<CaptionSlot, kSlotCount>;

/// Slot indexes.
enum Slot { kCloseSlot = 0, kMaximiseSlot = 1, kMinimiseSlot = 2, kStatusSlot = 3, kUpgradeSlot = 4 };

/// Icon strip cells.
enum IconCell {
  kCellMinimise = 0, kCellRestore = 1, kCellMaximise = 2, kCellClose = 3, kCellRing = 4,
  kCellCloudDots = 5, kCellCloudTick = 6, kCellCloudCross = 7, kCellCloudSync = 8,
  kCellUpgrade = 11, kCellEmpty = 12, kCellCount = 13
};

/// The slots as the application object starts: cells 3, 1, 0, 5, 12, labels "" but "-" for slot 3.
CaptionSlots InitialSlots();

/// Strip measures: Hc the strip height, F the top border height; B = 2 (Hc - F).
struct CaptionMetrics {
  int stripHeight = 0;   // Hc
  int borderHeight = 0;  // F
  int ButtonWidth() const { return 2 * (stripHeight - borderHeight); }
};

/// Places the five slots for a client width; slot 1 shows restore when maximised.
void LayoutSlots(CaptionSlots& slots, int clientWidth, const CaptionMetrics& m, bool maximised);

/// What a point of the client area is.
enum class HitArea { kClient, kTop, kCaption };

/// Hit test of a client point: left of the limit (slot 4's x when it has a
/// label, else slot 3's x) the top border and then the strip drag the window.
HitArea HitTest(const CaptionSlots& slots, const CaptionMetrics& m, int x, int y);

/// First slot containing the point, or -1.
int SlotAt(const CaptionSlots& slots, int x, int y);

/// The status slot for a synchronisation state text: cell 5 + the leading digit 0..3
/// (else 5); the label is the rest of the text, "-" for an empty one.
struct SyncView {
  int icon;
  std::string label;
};
SyncView SyncViewOf(std::string_view stateText);

/// The status text "1.15,<download>,<percent>,<message>" cut into its parts;
/// the message keeps any further commas.
struct StatusParts {
  std::string version;  // part 1; the whole text when it has no comma
  bool hasDownload = false, hasPercent = false, hasMessage = false;
  std::string download, percent, message;
};
StatusParts SplitStatus(std::string_view statusText);

/// The splash wait ends once the character after the first comma is 1..9.
bool FirstDownloadDone(std::string_view statusText);

/// The progress bar's percent: the leading decimal number, limited to 1..99.
int ProgressPercent(std::string_view percentPart);

/// "Parvel  " followed by the status text up to its first comma (at most 99 characters copied).
std::string CaptionTitle(std::string_view statusText);

}  // namespace parvel
