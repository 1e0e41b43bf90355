#include "vesk/util/env.h"

#include <cstdlib>

namespace vesk {

// The text is copied, so the result does not depend on later changes to the environment; unset
// gives nullopt, set but empty gives "".
std::optional<std::string> env_value(const char* name) {
  const char* raw = std::getenv(name);
  if (raw == nullptr) return std::nullopt;
  return std::string(raw);
}

}  // namespace vesk
