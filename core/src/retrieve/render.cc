/*
 * Builds the line-oriented prompt text of a node. The one-argument overload applies the cap
 * returned by summary_cap_chars.
 */
#include "retrieve/render.h"

#include "retrieve/text_format.h"

namespace vesk {

std::string render_node(const Node& node, size_t cap) {
  std::string out;
  out += "ntype: " + node.ntype + "\n";
  out += "id: " + node.id.to_text() + "\n";
  if (node.context_sentence) out += "context: " + cap_text(*node.context_sentence, cap) + "\n";
  if (node.summary) out += "summary: " + cap_text(*node.summary, cap) + "\n";
  // Properties come in map order; kinds other than bool, int, float and text hit continue and
  // produce no line.
  for (const auto& [key, value] : node.props) {
    std::string text;
    switch (value.kind()) {
      case Value::Kind::kBool: text = value.as_bool() ? "true" : "false"; break;
      case Value::Kind::kInt: text = format_int(value.as_int()); break;
      case Value::Kind::kFloat: text = format_float(value.as_float()); break;
      case Value::Kind::kText: text = value.as_text(); break;
      default: continue;
    }
    out += key + ": " + text + "\n";
  }
  return out;
}

std::string render_node(const Node& node) { return render_node(node, summary_cap_chars()); }

}  // namespace vesk
