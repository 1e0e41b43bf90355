// The canonical text of a node: line-oriented, safe to paste into a prompt. Used for
// packing (its token estimate is what a hit costs) and for reranker documents.
#pragma once

#include <cstddef>
#include <string>

#include "vesk/objects/node.h"

namespace vesk {

// "ntype: ..", "id: ..", then "context: .." and "summary: .." when present (each capped
// at `cap` characters), then "key: value" per boolean, integer, float or text property
// in key order; other property kinds are left out. Every line ends with "\n".
std::string render_node(const Node& node, size_t cap);
// The same with the process-wide cap (VESK_RENDER_SUMMARY_CAP_CHARS, default 8192).
std::string render_node(const Node& node);

}  // namespace vesk
