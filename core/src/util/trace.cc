/*
 * Keeps one process-wide sink in a slot guarded by g_mu, with an atomic flag so that spans skip
 * the lock when no sink is installed.
 */
#include "util/trace.h"

#include <atomic>
#include <mutex>

namespace vesk {
namespace {

// The release store in set_trace_sink pairs with the acquire load in current_sink, so a span that
// sees the flag set then reads the slot under the lock.
std::atomic<bool> g_has_sink{false};
std::mutex g_mu;
// A function-local static is constructed on first use, so spans opened during static
// initialisation still find a valid slot.
std::shared_ptr<TraceSink>& sink_slot() {
  static std::shared_ptr<TraceSink> sink;
  return sink;
}

std::shared_ptr<TraceSink> current_sink() {
  if (!g_has_sink.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard lock(g_mu);
  return sink_slot();
}

}  // namespace

void set_trace_sink(std::shared_ptr<TraceSink> sink) {
  std::lock_guard lock(g_mu);
  g_has_sink.store(sink != nullptr, std::memory_order_release);
  sink_slot() = std::move(sink);
}

TraceSpan::TraceSpan(const char* name, const char* target, TraceLevel level,
                     std::vector<std::pair<std::string, TraceValue>> fields)
    : sink_(current_sink()), record_{name, target, level, {}} {
  if (sink_) {
    // Without a sink the fields are dropped unread, and record() returns early.
    record_.fields = std::move(fields);
    sink_->enter(record_);
  }
}

TraceSpan::~TraceSpan() {
  if (sink_) sink_->exit(record_);
}

void TraceSpan::record(const std::string& field, TraceValue value) {
  if (!sink_) return;
  // A linear search: an existing field keeps its position and gets the new value; an unknown field
  // is appended.
  for (auto& [name, v] : record_.fields) {
    if (name == field) {
      v = std::move(value);
      return;
    }
  }
  record_.fields.emplace_back(field, std::move(value));
}

}  // namespace vesk
