#include "shell/main_loop_task.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace parvel {
namespace {

// The start-up case: a reader thread posts while the main thread is busy
// elsewhere (not iterating). The task must wait for the main thread.
TEST(PostToMainLoopTest, RunsOnTheMainThreadEvenWhenTheLoopIsNotIterating) {
  const std::thread::id mainId = std::this_thread::get_id();
  std::vector<std::thread::id> ranOn;
  std::vector<int> order;
  std::thread reader([&] {
    for (int i = 0; i < 50; ++i)
      PostToMainLoop([&, i] {
        ranOn.push_back(std::this_thread::get_id());
        order.push_back(i);
      });
  });
  reader.join();
  EXPECT_TRUE(ranOn.empty()) << "a task ran on the posting thread";
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  ASSERT_EQ(ranOn.size(), 50u);
  for (const auto& id : ranOn) EXPECT_EQ(id, mainId);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(order[i], i) << "tasks ran out of order";
}

// Posting from the main thread itself queues too: the caller's own state is
// not changed under it.
TEST(PostToMainLoopTest, APostFromTheMainThreadWaitsForTheNextIteration) {
  bool ran = false;
  PostToMainLoop([&] { ran = true; });
  EXPECT_FALSE(ran);
  while (g_main_context_pending(nullptr)) g_main_context_iteration(nullptr, FALSE);
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace parvel
