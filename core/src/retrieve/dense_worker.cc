#include "retrieve/dense_worker.h"

#include <unistd.h>

#include <utility>

namespace vesk {

DenseWorker::~DenseWorker() {
  if (thread_.joinable() && thread_pid_ != getpid()) {
    thread_.detach();  // a forked child: the thread is the parent's
    return;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

namespace {

void run_guarded(const DenseWorker::Job& job) {
  try {
    job();
  } catch (...) {
    // Derived data: the next lookup makes what this job did not.
  }
}

}  // namespace

bool DenseWorker::forked() const {
  std::lock_guard lock(mu_);
  return thread_.joinable() && thread_pid_ != getpid();
}

void DenseWorker::post(std::string key, Job job, std::chrono::milliseconds delay) {
  {
    std::unique_lock lock(mu_);
    if (thread_.joinable() && thread_pid_ != getpid()) {
      lock.unlock();  // a forked child: no worker thread here
      run_guarded(job);
      return;
    }
    // While someone waits for the queue to empty, jobs posted by the running ones are due
    // at once too.
    const Clock::time_point due = flushing_ > 0 ? Clock::time_point::min() : Clock::now() + delay;
    bool replaced = false;
    if (!key.empty()) {
      for (auto& queued : queue_) {
        if (queued.key == key) {
          queued.job = std::move(job);
          queued.due = due;
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) queue_.push_back(Queued{std::move(key), std::move(job), due});
    if (!thread_.joinable()) {
      thread_pid_ = getpid();
      thread_ = std::thread([this] { run(); });
    }
  }
  wake_.notify_one();
}

void DenseWorker::wait_idle() {
  std::unique_lock lock(mu_);
  if (thread_.joinable() && thread_pid_ != getpid()) return;
  for (auto& queued : queue_) queued.due = Clock::time_point::min();
  ++flushing_;
  wake_.notify_all();
  idle_.wait(lock, [this] { return queue_.empty() && !running_job_; });
  --flushing_;
}

void DenseWorker::drop_queued() {
  std::deque<Queued> dropped;  // destroyed after the lock is released
  std::unique_lock lock(mu_);
  dropped.swap(queue_);
  if (thread_.joinable() && thread_pid_ != getpid()) return;
  idle_.wait(lock, [this] { return queue_.empty() && !running_job_; });
}

void DenseWorker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping runs what is queued first, delayed or not: a queued copy write is as good
    // as done.
    if (queue_.empty()) return;
    auto next = queue_.begin();
    if (!stopping_) {
      const Clock::time_point now = Clock::now();
      auto earliest = queue_.begin();
      for (next = queue_.begin(); next != queue_.end() && next->due > now; ++next)
        if (next->due < earliest->due) earliest = next;
      if (next == queue_.end()) {  // nothing due yet: sleep until the earliest is
        const Clock::time_point until = earliest->due;  // the queue may change meanwhile
        wake_.wait_until(lock, until);
        continue;
      }
    }
    Job job = std::move(next->job);
    queue_.erase(next);
    running_job_ = true;
    lock.unlock();
    run_guarded(job);
    job = nullptr;  // what the job held goes before the worker reports idle
    lock.lock();
    running_job_ = false;
    if (queue_.empty()) idle_.notify_all();
  }
}

}  // namespace vesk
