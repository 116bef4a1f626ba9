// The thread that runs work handed over in order: a burst of tasks, from
// several threads at once and while it is busy, runs one task at a time, on
// that one thread, each submitter's tasks in the order it gave them.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "gralven/util/helper_threads.h"

namespace gralven {
namespace {

TEST(RunInOrder, RunsEachSubmittersTasksInOrderOneAtATimeOnOneThread) {
  constexpr std::size_t kSubmitters = 4, kTasks = 200;
  // The first task stands until every other is handed over, so that the
  // burst meets a busy thread.
  std::promise<void> go;
  std::shared_future<void> started = go.get_future().share();
  util::run_in_order([started] { started.wait(); }, [] {});

  std::mutex mutex;
  std::vector<std::pair<std::size_t, std::size_t>> ran;  // submitter, task
  std::vector<std::thread::id> runners;
  std::atomic<int> running{0}, most{0};
  std::atomic<std::size_t> left{kSubmitters * kTasks};
  std::promise<void> all_done;
  std::vector<std::thread> submitters;
  for (std::size_t s = 0; s < kSubmitters; ++s) {
    submitters.emplace_back([&, s] {
      for (std::size_t t = 0; t < kTasks; ++t) {
        util::run_in_order(
            [&, s, t] {
              const int now = running.fetch_add(1) + 1;
              if (now > most.load()) most.store(now);
              {
                std::lock_guard lock(mutex);
                ran.emplace_back(s, t);
                runners.push_back(std::this_thread::get_id());
              }
              running.fetch_sub(1);
            },
            [&] {
              if (left.fetch_sub(1) == 1) all_done.set_value();
            });
      }
    });
  }
  for (std::thread& t : submitters) t.join();
  go.set_value();
  all_done.get_future().wait();

  EXPECT_EQ(most.load(), 1);
  ASSERT_EQ(ran.size(), kSubmitters * kTasks);
  for (const std::thread::id& id : runners) EXPECT_EQ(id, runners.front());
  EXPECT_NE(runners.front(), std::this_thread::get_id());
  std::vector<std::size_t> next(kSubmitters, 0);
  for (const auto& [s, t] : ran) EXPECT_EQ(t, next[s]++) << "submitter " << s;
}

}  // namespace
}  // namespace gralven
