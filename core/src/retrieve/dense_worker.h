// DenseWorker: the one background thread of a dense-index cache. It runs the jobs the
// cache posts (making a new head's index after a commit, writing a made index's stored
// copy after a retrieval), one at a time, in the order they were posted, so no user's
// query waits for work that can be done after its answer.
//
// A job posted under a key while a job of the same key is still queued replaces that
// job in its place (a newer head supersedes an older one that nobody has asked for
// yet); jobs posted with an empty key are never replaced. A job may be posted with a
// delay: it runs no sooner than that after its last post, so a run of posts under one
// key (a copy write after each commit of an ingest) comes down to one run once the
// posts stop. The worker runs the first job in queue order that is due. Jobs are derived-data work:
// an exception a job throws is swallowed (the index is then made by the next lookup).
//
// The thread starts with the first post. Destruction runs every queued job (delayed
// ones at once), then joins.
// In a child process made by fork (which has no copy of the thread), jobs run at once on
// the posting thread.
//
// Thread rules: post and wait_idle may be called from any thread except the worker's
// own (a job may post, but must not wait_idle).
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace vesk {

class DenseWorker {
 public:
  using Job = std::function<void()>;

  DenseWorker() = default;
  ~DenseWorker();
  DenseWorker(const DenseWorker&) = delete;
  DenseWorker& operator=(const DenseWorker&) = delete;

  // Queues `job` (replacing a queued job of the same non-empty `key`), due after `delay`.
  void post(std::string key, Job job,
            std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  // Removes every queued job unrun, then waits for the one running, if any.
  void drop_queued();
  // Makes every queued job due now, and every job posted until it returns, then returns
  // once nothing is queued or running.
  void wait_idle();
  // Whether this is a child process forked after the thread started (jobs run inline).
  bool forked() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Queued {
    std::string key;
    Job job;
    Clock::time_point due;
  };
  void run();

  mutable std::mutex mu_;
  std::condition_variable wake_;  // a job was posted, or stopping_ set
  std::condition_variable idle_;  // the queue emptied and no job runs
  std::deque<Queued> queue_;
  bool running_job_ = false;
  int flushing_ = 0;  // wait_idle calls in progress
  bool stopping_ = false;
  std::thread thread_;  // started by the first post
  int thread_pid_ = 0;  // the process that started it
};

}  // namespace vesk
