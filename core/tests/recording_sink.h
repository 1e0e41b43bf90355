// A TraceSink that keeps every span it sees, installed for the lifetime of the object.
#pragma once

#include <mutex>
#include <vector>

#include "util/trace.h"

namespace vesk::test {

class RecordingSink : public TraceSink {
 public:
  struct Entry {
    bool entered;  // false: the exit event
    SpanRecord span;
  };
  void enter(const SpanRecord& s) override {
    std::lock_guard lock(mu_);
    entries_.push_back({true, s});
  }
  void exit(const SpanRecord& s) override {
    std::lock_guard lock(mu_);
    entries_.push_back({false, s});
  }
  std::vector<Entry> entries() const {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // The exit records of spans named `name`.
  std::vector<SpanRecord> closed(const std::string& name) const {
    std::vector<SpanRecord> out;
    for (const auto& e : entries())
      if (!e.entered && name == e.span.name) out.push_back(e.span);
    return out;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

// Installs a fresh RecordingSink for one scope.
class ScopedRecordingSink {
 public:
  ScopedRecordingSink() : sink_(std::make_shared<RecordingSink>()) { set_trace_sink(sink_); }
  ~ScopedRecordingSink() { set_trace_sink(nullptr); }
  RecordingSink& operator*() const { return *sink_; }
  RecordingSink* operator->() const { return sink_.get(); }

 private:
  std::shared_ptr<RecordingSink> sink_;
};

}  // namespace vesk::test
