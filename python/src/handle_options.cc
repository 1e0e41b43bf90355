/*
 * Decides whether caller-given node types are honoured (a typed handle, or the benchmark switch)
 * and which type a new node gets.
 */
#include "handle_options.h"

#include <utility>

#include "bench_switch.h"

namespace vesk::py {

bool honours_types(const HandleOptions& options) { return options.typed || bench_enabled(); }

std::string node_type_for(const HandleOptions& options, std::string requested) {
  return honours_types(options) ? std::move(requested) : std::string("Node");
}

}  // namespace vesk::py
