// Structured trace spans: a name, a target, a level and named fields, opened at fixed
// points of the core ("commit", "build_index_set", "execute", ...). Where they go is up
// to the host process: it installs one process-wide TraceSink; with none installed (the
// default) a span costs one atomic load and records nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace vesk {

enum class TraceLevel : uint8_t { kTrace, kDebug, kInfo, kWarn, kError };

// A field value; monostate is a field declared empty and not recorded yet.
using TraceValue = std::variant<std::monostate, uint64_t, bool, std::string>;

struct SpanRecord {
  const char* name;
  const char* target;
  TraceLevel level;
  std::vector<std::pair<std::string, TraceValue>> fields;
};

// Receives spans as they are entered and left. Called from whatever thread runs the
// span; implementations must be thread-safe.
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void enter(const SpanRecord& span) = 0;
  virtual void exit(const SpanRecord& span) = 0;
};

// Installs the process-wide sink (nullptr removes it). Spans already open keep the
// sink they started with.
void set_trace_sink(std::shared_ptr<TraceSink> sink);

// An open span: entered on construction, left on destruction. Used by one thread.
class TraceSpan {
 public:
  TraceSpan(const char* name, const char* target, TraceLevel level,
            std::vector<std::pair<std::string, TraceValue>> fields = {});
  ~TraceSpan();
  TraceSpan(const TraceSpan&) = delete;
  TraceSpan& operator=(const TraceSpan&) = delete;

  // Sets a field's value (adding the field if it was not declared).
  void record(const std::string& field, TraceValue value);

 private:
  std::shared_ptr<TraceSink> sink_;
  SpanRecord record_;
};

// Where a span's time goes: each call records, under its field, the microseconds since
// the previous call (or since the timer was made).
class PhaseTimer {
 public:
  explicit PhaseTimer(TraceSpan& span) : span_(span), last_(std::chrono::steady_clock::now()) {}
  void operator()(const char* field) {
    const auto now = std::chrono::steady_clock::now();
    span_.record(field, uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now - last_).count()));
    last_ = now;
  }

 private:
  TraceSpan& span_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace vesk
