// The content store's scheduler: queue levels, the five-running limit, the
// urgent-only rule while work runs, and requeueing.

#include "content/content_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <system_error>
#include <vector>

#include "content/content_folder.h"
#include "content/content_test_owner.h"
#include "platform/clock.h"

namespace parvel {
namespace {

// A Content whose run does nothing; canStart follows the constructor flag and isWanted follows the
// wanted field.
class Item : public Content {
 public:
  explicit Item(bool startable = true) : startable_(startable) {}
  void run() override {}
  void onFinished() override {}
  bool canStart() override { return startable_; }
  bool isWanted() override { return wanted; }
  bool wanted = false;

 private:
  bool startable_;
};

class ContentStoreTest : public ::testing::Test {
 protected:
  ContentStoreTest() : owner_(MakeFolder()), store_(&owner_) {
    // Because the starter only records, a dispatched item stays at level 0 until the test requeues
    // it; the replacement also turns off dispatching on Finish.
    store_.SetStarterForTest([this](Content* item) { started_.push_back(item); });
  }

  static std::string MakeFolder() {
    // mkdtemp replaces the XXXXXX in place, so the pattern must be a writable array.
    char pattern[] = "/tmp/parvel-content-store-XXXXXX";
    return std::string(mkdtemp(pattern)) + "/";
  }

  testing::FakeContentOwner owner_;
  ContentStore store_;
  std::vector<Content*> started_;
};

TEST_F(ContentStoreTest, QueueRespectsMoreUrgentWaitsExceptLevelFour) {
  Item a;
  // Level 2 is more urgent than 6, so the second Queue is ignored. A request for 4 moves the item
  // regardless, and 1 is then more urgent than 4.
  store_.Queue(&a, 2);
  store_.Queue(&a, 6);
  EXPECT_EQ(store_.LevelOf(&a), 2) << "a less urgent request leaves it";
  store_.Queue(&a, 4);
  EXPECT_EQ(store_.LevelOf(&a), 4) << "level 4 always moves it";
  store_.Queue(&a, 1);
  EXPECT_EQ(store_.LevelOf(&a), 1);
  EXPECT_EQ(store_.QueueLength(4), 0u);
  EXPECT_EQ(store_.QueueLength(1), 1u);
}

TEST_F(ContentStoreTest, UrgentLevelsGoToTheFrontOthersToTheBack) {
  Item a, b, c, d;
  // Urgent levels push to the front, so b is ahead of a at level 2 and starts first.
  store_.Queue(&a, 2);
  store_.Queue(&b, 2);
  store_.Dispatch();
  ASSERT_EQ(started_.size(), 2u);
  EXPECT_EQ(started_[0], &b) << "last queued at 2 is first";
  EXPECT_EQ(started_[1], &a);
  store_.Requeue(&a, -1);
  store_.Requeue(&b, -1);
  // Levels 4 to 7 push to the back, so c stays ahead of d. Once c runs, d at level 6 cannot start
  // beside it.
  store_.Queue(&c, 6);
  store_.Queue(&d, 6);
  store_.Dispatch();
  ASSERT_EQ(started_.size(), 3u) << "with one running, level 6 waits";
  EXPECT_EQ(started_[2], &c) << "levels 4 to 7 keep their order";
}

TEST_F(ContentStoreTest, AtMostFiveRun) {
  std::vector<std::unique_ptr<Item>> items;
  // Of seven items at level 1, five start and two wait; a second Dispatch starts nothing.
  for (int i = 0; i < 7; ++i) {
    items.push_back(std::make_unique<Item>());
    store_.Queue(items.back().get(), 1);
  }
  EXPECT_TRUE(store_.Dispatch());
  EXPECT_EQ(started_.size(), 5u);
  EXPECT_FALSE(store_.Dispatch());
  EXPECT_EQ(store_.QueueLength(0), 5u);
  EXPECT_EQ(store_.QueueLength(1), 2u);
}

TEST_F(ContentStoreTest, BackgroundLevelsStartOnlyWhenNothingRuns) {
  Item running, background;
  store_.Queue(&running, 2);
  store_.Dispatch();
  ASSERT_EQ(started_.size(), 1u);
  // Level 5 waits while one item runs; once the runner goes idle, nothing runs and level 5 may
  // start.
  store_.Queue(&background, 5);
  EXPECT_FALSE(store_.Dispatch());
  EXPECT_EQ(store_.LevelOf(&background), 5);
  store_.Requeue(&running, -1);
  EXPECT_EQ(store_.LevelOf(&running), -1);
  EXPECT_TRUE(store_.Dispatch());
  EXPECT_EQ(started_.back(), &background);
}

TEST_F(ContentStoreTest, RunningItemsIgnoreQueueAndRequeueAtTheFront) {
  Item a, b;
  store_.Queue(&a, 3);
  store_.Dispatch();
  // A running item has level 0, so Queue returns without any change.
  store_.Queue(&a, 1);
  EXPECT_EQ(store_.LevelOf(&a), 0) << "running: Queue does nothing";
  EXPECT_TRUE(a.startedUrgent);
  store_.Queue(&b, 7);
  // a goes to the front of level 7, ahead of b, which was queued there first.
  store_.Requeue(&a, 7);
  EXPECT_EQ(store_.LevelOf(&a), 7);
  store_.Requeue(&a, 3);
  EXPECT_EQ(store_.LevelOf(&a), 7) << "Requeue of an item that is not running does nothing";
  // Nothing runs, so level 7 is searched and a, at the front, starts; it started from level 7, so
  // startedUrgent is false.
  store_.Dispatch();
  EXPECT_EQ(started_.back(), &a) << "requeued at the front";
  EXPECT_FALSE(a.startedUrgent);
}

// An item whose thread cannot be created waits where it was for a pause; it is
// not picked again at once in a loop.
TEST_F(ContentStoreTest, AFailedStartPauses) {
  // Trace: the failed start requeues with a 1000 ms pause, so retryAtMs = 5000 + 1000 = 6000. At
  // clock 5000 the item is skipped; at 6000 it starts.
  uint64_t now = 5000;
  store_.SetClockForTest([&now] { return now; });
  bool fail = true;
  store_.SetStarterForTest([&](Content* item) {
    if (fail) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    started_.push_back(item);
  });
  // Both an urgent level and a background level go back to the level they waited at.
  for (int32_t level : {3, 6}) {
    SCOPED_TRACE(level);
    Item a;
    fail = true;
    store_.Queue(&a, level);
    EXPECT_FALSE(store_.Dispatch());
    EXPECT_EQ(store_.LevelOf(&a), level) << "back where it waited";
    fail = false;
    EXPECT_FALSE(store_.Dispatch()) << "not at once";
    now += ContentStore::kStartRetryPauseMs;
    EXPECT_TRUE(store_.Dispatch());
    EXPECT_EQ(store_.LevelOf(&a), 0);
    // Idles the item before it leaves scope.
    store_.Requeue(&a, -1);
  }
}

TEST_F(ContentStoreTest, ItemsThatCannotStartAreSkipped) {
  // blocked waits at the more urgent level, but its canStart answers false. So ready, at level 2,
  // starts, and blocked keeps its place.
  Item blocked(false), ready;
  store_.Queue(&blocked, 1);
  store_.Queue(&ready, 2);
  store_.Dispatch();
  ASSERT_EQ(started_.size(), 1u);
  EXPECT_EQ(started_[0], &ready);
  EXPECT_EQ(store_.LevelOf(&blocked), 1);
}

TEST_F(ContentStoreTest, AFolderWaitsWhileOneOfItsFilesRuns) {
  Item folder, file;
  // Dispatch counts a running file on its parent, and Requeue undoes the count.
  file.parent = &folder;
  store_.Queue(&file, 2);
  store_.Dispatch();
  EXPECT_EQ(folder.runningChildren, 1);
  store_.Requeue(&file, -1);
  EXPECT_EQ(folder.runningChildren, 0);
}

TEST_F(ContentStoreTest, RunningWantedItemsAreReported) {
  Item a;
  store_.Queue(&a, 2);
  EXPECT_FALSE(store_.AnyRunningWanted());
  store_.Dispatch();
  EXPECT_FALSE(store_.AnyRunningWanted());
  // isWanted is asked at call time, so changing the field after dispatch changes the answer.
  a.wanted = true;
  EXPECT_TRUE(store_.AnyRunningWanted());
}

TEST_F(ContentStoreTest, GetFolderKeepsOneObjectPerName) {
  ContentFolder* shop = store_.GetFolder("Shop");
  EXPECT_EQ(store_.GetFolder("Shop"), shop);
  EXPECT_EQ(store_.FindFolder("Shop"), shop);
  EXPECT_EQ(store_.FindFolder("nothere"), nullptr);
  // The folder's own name is lowercase, while the table key keeps the case it was given.
  EXPECT_EQ(shop->name, "shop");
  EXPECT_EQ(shop->directory, store_.DatabaseFolder() + "/shop/");
  // A new folder queues its first check at level 5.
  EXPECT_EQ(store_.LevelOf(shop), 5) << "first check queued";
  EXPECT_NE(store_.GetFolder("shop"), shop) << "the table is keyed by the name as given";
}

TEST_F(ContentStoreTest, RefreshOpensFoldersUsedWithinADayOfTheLatest) {
  const int32_t now = static_cast<int32_t>(UnixSeconds());
  owner_.folders = {{"recent", now - 100}, {"sameday", now - 80000}, {"older", now - 90000}, {"", now}};
  store_.RefreshNow();
  // stop is set false before the loop starts, so the loop turns at least once.
  store_.stop = false;
  // One loop turn: run the pass directly through the loop with stop set after it.
  std::thread loop([this] { store_.run(); });
  // Polls for up to 200 × 10 ms until the pass has opened "recent".
  for (int i = 0; i < 200 && store_.FindFolder("recent") == nullptr; ++i) SleepMs(10);
  store_.stop = true;
  // Wakes the loop so it sees stop without waiting out its five seconds.
  store_.RefreshNow();
  loop.join();
  EXPECT_NE(store_.FindFolder("recent"), nullptr);
  EXPECT_NE(store_.FindFolder("sameday"), nullptr);
  EXPECT_EQ(store_.FindFolder("older"), nullptr);
}

TEST_F(ContentStoreTest, RefreshOpensNothingWhenTheLatestUseIsOverAWeekOld) {
  const int32_t now = static_cast<int32_t>(UnixSeconds());
  // Eight days is past the one-week limit, so the pass opens nothing.
  owner_.folders = {{"stale", now - 8 * 86400}};
  // No RefreshNow is needed, because lastRefresh starts at 0 and the first turn runs the pass.
  std::thread loop([this] { store_.run(); });
  SleepMs(100);
  store_.stop = true;
  store_.RefreshNow();
  loop.join();
  EXPECT_EQ(store_.FindFolder("stale"), nullptr);
}

}  // namespace
}  // namespace parvel
