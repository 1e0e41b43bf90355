/*
 * Decides from VESK_DEBUG_VEC whether dense-index diagnostics are on, and supplies the
 * standard-error sink that writes them; diagnostics_for gives that sink or null.
 */
#include "retrieve/vector_diagnostics.h"

#include <cstdio>
#include <string>

#include "vesk/codec/utf8.h"
#include "vesk/retrieve/vector_index.h"
#include "vesk/util/env.h"

namespace vesk {
namespace {

class StderrDiagnostics final : public VectorDiagnostics {
 public:
  void line(std::string_view text) const override {
    // The line end is joined first so each line reaches standard error in a single fputs call.
    std::string out(text);
    out += '\n';
    std::fputs(out.c_str(), stderr);
  }
};

}  // namespace

bool vector_debug_enabled() {
  // Any value that is text counts, the empty one included.
  auto env = env_value("VESK_DEBUG_VEC");
  return env && valid_utf8(*env);
}

const VectorDiagnostics& stderr_diagnostics() {
  static const StderrDiagnostics sink;
  return sink;
}

const VectorDiagnostics* diagnostics_for(std::optional<bool> setting) {
  const bool on = setting ? *setting : vector_debug_enabled();
  return on ? &stderr_diagnostics() : nullptr;
}

}  // namespace vesk
