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

void DenseWorker::post(std::string key, Job job) {
  {
    std::unique_lock lock(mu_);
    if (thread_.joinable() && thread_pid_ != getpid()) {
      lock.unlock();  // a forked child: no worker thread here
      run_guarded(job);
      return;
    }
    bool replaced = false;
    if (!key.empty()) {
      for (auto& queued : queue_) {
        if (queued.key == key) {
          queued.job = std::move(job);
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) queue_.push_back(Queued{std::move(key), std::move(job)});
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
  idle_.wait(lock, [this] { return queue_.empty() && !running_job_; });
}

bool DenseWorker::on_worker_thread() const {
  std::lock_guard lock(mu_);
  return thread_.joinable() && thread_.get_id() == std::this_thread::get_id();
}

void DenseWorker::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    // Stopping runs what is queued first: a queued copy write is as good as done.
    if (queue_.empty()) return;
    Job job = std::move(queue_.front().job);
    queue_.pop_front();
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
