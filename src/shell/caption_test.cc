/*
 * Checks the caption helpers against fixed tables: the splash wait condition, the status text
 * split, percent clamping, the title, slot geometry at two scales, the hit test with and without
 * an upgrade label, and the state text to icon mapping.
 */
#include "shell/caption.h"

#include <gtest/gtest.h>

namespace parvel {
namespace {

TEST(SplashWaitTest, EndsOnlyWhenTheSecondPartStartsWith1To9) {
  const struct {
    const char* text;
    bool done;
  } cases[] = {
      {"", false},
      {"1.15", false},              // no comma never ends it
      {"1.15,0,50,Loading...", false},
      {"1.15,0,99,Saving...", false},
      {"1.15,3,100,Initializing...", true},
      {"1.15,10,0,No connection, retrying...", true},  // only the first digit counts
      {"1.15,", false},
      {"1.15,x,1,", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstDownloadDone(c.text), c.done) << c.text;
}

// Only the first three commas split, so the fourth part keeps its own comma; shorter texts set
// just the flags for the parts they have.
TEST(StatusTextTest, SplitsIntoFourPartsAndKeepsCommasInTheMessage) {
  StatusParts p = SplitStatus("1.15,1,100,No connection, retrying...");
  EXPECT_EQ(p.version, "1.15");
  EXPECT_EQ(p.download, "1");
  EXPECT_EQ(p.percent, "100");
  ASSERT_TRUE(p.hasMessage);
  EXPECT_EQ(p.message, "No connection, retrying...");

  StatusParts two = SplitStatus("1.15,1");
  EXPECT_TRUE(two.hasDownload);
  EXPECT_FALSE(two.hasPercent);
  EXPECT_FALSE(two.hasMessage);

  // With no comma the whole text is the version and no other flag is set.
  StatusParts none = SplitStatus("garbage");
  EXPECT_EQ(none.version, "garbage");
  EXPECT_FALSE(none.hasDownload);
}

TEST(StatusTextTest, PercentIsLimitedTo1Through99) {
  const struct {
    const char* part;
    int percent;
  } cases[] = {{"0", 1}, {"abc", 1}, {"", 1}, {"-5", 1}, {"42", 42}, {"100", 99}, {"250", 99}, {" 7x", 7}};
  // Leading blanks are skipped and trailing non-digits ignored, so " 7x" reads 7; out-of-range
  // values are clamped, never rejected.
  for (const auto& c : cases) EXPECT_EQ(ProgressPercent(c.part), c.percent) << c.part;
  EXPECT_EQ(3 * ProgressPercent("250"), 297);  // the bar's width in pixels
}

TEST(StatusTextTest, CaptionTitleIsTheNameAndTheVersionPart) {
  EXPECT_EQ(CaptionTitle("1.15,1,100,Initializing..."), "Parvel  1.15");
  EXPECT_EQ(CaptionTitle(""), "Parvel  ");
  // The caption copies at most 99 characters before cutting at the comma.
  EXPECT_EQ(CaptionTitle(std::string(150, 'v')), "Parvel  " + std::string(99, 'v'));
}

// Expected x values follow from B = 2 (Hc - F): for width 550, 550 - 46 = 504, then 458 and 412,
// and the wide slots step by 146 to 266 and 120.
TEST(SlotLayoutTest, SlotsRunRightToLeftFromTheWindowEdge) {
  const struct {
    int width, hc, f;
    int x[5];
    int w[5];
  } cases[] = {
      // Hc 31, F 8: B = 46.
      {550, 31, 8, {504, 458, 412, 266, 120}, {46, 46, 46, 146, 146}},
      {1920, 31, 8, {1874, 1828, 1782, 1636, 1490}, {46, 46, 46, 146, 146}},
      // Doubled scale: Hc 62, F 16, B = 92.
      {1000, 62, 16, {908, 816, 724, 532, 340}, {92, 92, 92, 192, 192}},
  };
  for (const auto& c : cases) {
    CaptionSlots s = InitialSlots();
    LayoutSlots(s, c.width, {c.hc, c.f}, false);
    for (int i = 0; i < kSlotCount; ++i) {
      SCOPED_TRACE(::testing::Message() << "width " << c.width << " slot " << i);
      EXPECT_EQ(s[i].x, c.x[i]);
      EXPECT_EQ(s[i].width, c.w[i]);
      EXPECT_EQ(s[i].y, 0);
      EXPECT_EQ(s[i].height, c.hc);
    }
  }
}

TEST(SlotLayoutTest, MaximiseSlotFollowsTheWindowState) {
  CaptionSlots s = InitialSlots();
  EXPECT_EQ(s[kCloseSlot].icon, kCellClose);
  EXPECT_EQ(s[kStatusSlot].label, "-");
  // Laying out twice on the same slots shows the maximise icon is rewritten on every call.
  LayoutSlots(s, 800, {31, 8}, true);
  EXPECT_EQ(s[kMaximiseSlot].icon, kCellRestore);
  LayoutSlots(s, 800, {31, 8}, false);
  EXPECT_EQ(s[kMaximiseSlot].icon, kCellMaximise);
}

TEST(HitTestTest, LimitBorderAndCaption) {
  CaptionSlots s = InitialSlots();
  const CaptionMetrics m{31, 8};
  // Border height 8 and strip height 31 split the rows: y 0..7 is the top border, 8..30 the strip,
  // and 31 and below the client.
  LayoutSlots(s, 550, m, false);  // slot 3 at 266, slot 4 at 120
  const struct {
    int x, y;
    bool upgradeShown;
    HitArea area;
  } cases[] = {
      {10, 3, false, HitArea::kTop},
      {10, 8, false, HitArea::kCaption},
      {10, 30, false, HitArea::kCaption},
      {10, 31, false, HitArea::kClient},
      {150, 10, false, HitArea::kCaption},  // where slot 4 would be: drags the window
      {150, 10, true, HitArea::kClient},    // once it has a label it is a button
      {119, 10, true, HitArea::kCaption},
      {266, 2, false, HitArea::kClient},    // the limit itself belongs to the slots
      {265, 2, false, HitArea::kTop},
      {540, 200, false, HitArea::kClient},
  };
  for (const auto& c : cases) {
    // Only the label decides whether the limit sits at 266 or at 120, so each case sets it first.
    s[kUpgradeSlot].label = c.upgradeShown ? "Upgrade Now" : "";
    EXPECT_EQ(HitTest(s, m, c.x, c.y), c.area) << c.x << "," << c.y << " " << c.upgradeShown;
  }
}

TEST(HitTestTest, SlotAtUsesHalfOpenRectangles) {
  CaptionSlots s = InitialSlots();
  LayoutSlots(s, 550, {31, 8}, false);
  EXPECT_EQ(SlotAt(s, 504, 0), kCloseSlot);
  // 549,30 is the last pixel of the close slot; x 550 or y 31 would already be outside it.
  EXPECT_EQ(SlotAt(s, 549, 30), kCloseSlot);
  EXPECT_EQ(SlotAt(s, 503, 0), kMaximiseSlot);
  EXPECT_EQ(SlotAt(s, 504, 31), -1);
  EXPECT_EQ(SlotAt(s, 130, 5), kUpgradeSlot);  // hover works on the hidden slot too
  EXPECT_EQ(SlotAt(s, 119, 5), -1);
}

TEST(SyncStatusTest, StateTextsToCellsAndLabels) {
  const struct {
    const char* text;
    int icon;
    const char* label;
  } cases[] = {
      {"0Connecting", 5, "Connecting"},
      {"1Online", 6, "Online"},
      {"2Offline 5 min.", 7, "Offline 5 min."},
      {"2Offline 3 days.", 7, "Offline 3 days."},
      {"3Updating", 8, "Updating"},
      {"", 5, "-"},
      {"7Strange", 5, "Strange"},
      {"4", 5, ""},
  };
  // Digits 4..9 fall back to cell 5 but still lose their first character, as the "7Strange" and
  // "4" rows show.
  for (const auto& c : cases) {
    SyncView v = SyncViewOf(c.text);
    EXPECT_EQ(v.icon, c.icon) << c.text;
    EXPECT_EQ(v.label, c.label) << c.text;
  }
  EXPECT_EQ(SyncViewOf("1" + std::string(100, 'x')).label.size(), kMaxLabel);
}

}  // namespace
}  // namespace parvel
