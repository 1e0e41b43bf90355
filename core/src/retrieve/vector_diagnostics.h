// Where the dense index's diagnostics go (VESK_DEBUG_VEC): the lines a build writes about
// the embeddings it reads. The setting is read once, where a lookup starts (the Python
// module reads it with the interpreter lock held, vesk/util/env.h), and handed down as
// a sink; a build given none writes nothing.
//
// Thread rules: a sink may be used from any thread; the standard-error one writes each
// line in one call.
#pragma once

#include <optional>
#include <string_view>

namespace vesk {

class VectorDiagnostics {
 public:
  virtual ~VectorDiagnostics() = default;
  // Takes one line, without its line end.
  virtual void line(std::string_view text) const = 0;
};

// The sink that writes each line, with a line end, to standard error.
const VectorDiagnostics& stderr_diagnostics();

// The standard-error sink when `setting` says diagnostics are on, null when off; absent:
// as VESK_DEBUG_VEC says, read now (vector_debug_enabled).
const VectorDiagnostics* diagnostics_for(std::optional<bool> setting);

}  // namespace vesk
