// The dense-index worker: jobs run in order, a queued job of the same key is replaced,
// delayed jobs wait for their moment unless flushed, dropped jobs never run, and
// destruction runs what is queued.
#include "retrieve/dense_worker.h"

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace vesk {
namespace {

using std::chrono::milliseconds;

// Records the names of the jobs that ran, in order.
struct Ran {
  std::mutex mu;
  std::vector<std::string> names;
  DenseWorker::Job job(std::string name) {
    return [this, name] {
      std::lock_guard lock(mu);
      names.push_back(name);
    };
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return names;
  }
};

TEST(DenseWorker, RunsInOrderAndAQueuedJobOfTheSameKeyIsReplaced) {
  Ran ran;
  DenseWorker worker;
  // Delayed far beyond the test, so every post finds the earlier ones queued.
  const milliseconds later(60'000);
  worker.post("", ran.job("a"), later);
  worker.post("k", ran.job("k1"), later);
  worker.post("", ran.job("b"), later);
  worker.post("k", ran.job("k2"), later);  // replaces k1 in its place
  worker.wait_idle();  // flushes the delays
  EXPECT_EQ(ran.get(), (std::vector<std::string>{"a", "k2", "b"}));
}

TEST(DenseWorker, ADelayedJobWaitsWhileADueOneRuns) {
  Ran ran;
  DenseWorker worker;
  worker.post("late", ran.job("late"), milliseconds(60'000));
  worker.post("", ran.job("now"));
  for (int i = 0; i < 500 && ran.get().empty(); ++i)
    std::this_thread::sleep_for(milliseconds(2));
  EXPECT_EQ(ran.get(), std::vector<std::string>{"now"});
  worker.wait_idle();
  EXPECT_EQ(ran.get(), (std::vector<std::string>{"now", "late"}));
}

TEST(DenseWorker, DroppedJobsNeverRunAndDestructionRunsTheQueue) {
  Ran ran;
  {
    DenseWorker worker;
    worker.post("", ran.job("dropped"), milliseconds(60'000));
    worker.drop_queued();
    worker.post("", ran.job("kept"), milliseconds(60'000));
  }
  EXPECT_EQ(ran.get(), std::vector<std::string>{"kept"});
}

TEST(DenseWorker, AThrowingJobDoesNotStopTheWorker) {
  Ran ran;
  DenseWorker worker;
  worker.post("", [] { throw std::runtime_error("boom"); });
  worker.post("", ran.job("after"));
  worker.wait_idle();
  EXPECT_EQ(ran.get(), std::vector<std::string>{"after"});
}

}  // namespace
}  // namespace vesk
