// The one reader of the process environment, and its rule.
//
// Rule: the environment is read only through `env_value`, and never while another thread
// may change it. The C library gives no lock around getenv and setenv; a host that
// changes the environment under a lock of its own must read it under that lock too. The
// Python module is such a host (os.environ writes hold the interpreter lock), so it
// reads every setting with the interpreter lock held and passes the values in (see
// Retriever::debug_vectors and read_process_settings in vesk/retrieve/settings.h);
// code it runs with the lock released never calls this.
#pragma once

#include <optional>
#include <string>

namespace vesk {

// The value of the environment variable `name` (copied at once), or nothing when unset.
std::optional<std::string> env_value(const char* name);

}  // namespace vesk
