// View decoding: any input gives a view or an error. An accepted view round-trips, its
// tombstones are keyed by their own node ids, and it keeps every field it read: its
// encoding is the generic reading with the view's rules applied (nulls and empty
// collections dropped, each ref reduced to its variant's keys, the tombstone list made
// one per node, the later one winning, in node id order).
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "fuzz_check.h"
#include "vesk/objects/view.h"

using namespace vesk;

namespace {

// A map of refs with each ref reduced to the keys of its variant.
void reduce_refs(Value& refs) {
  if (refs.kind() != Value::Kind::kMap) return;
  Value::Map m = refs.as_map();
  for (auto& [name, ref] : m) {
    bool normal = ref.as_map().at("kind").as_text() == "normal";
    ref = normal ? fuzz::only_fields(ref, {"kind", "target"})
                 : fuzz::only_fields(ref, {"kind", "adds", "removes"});
  }
  refs = Value::map(std::move(m));
}

void apply_view_rules(Value::Map& m) {
  fuzz::drop_nulls(m, {"remote_refs", "wc_commit", "tombstones"});
  reduce_refs(m.at("refs"));
  if (auto it = m.find("remote_refs"); it != m.end()) {
    Value::Map remotes = it->second.as_map();
    for (auto& [remote, refs] : remotes) reduce_refs(refs);
    it->second = Value::map(std::move(remotes));
    fuzz::drop_empty_map(m, "remote_refs");
  }
  if (auto it = m.find("tombstones"); it != m.end()) {
    std::map<std::string, Value> by_node;  // node_id bytes order is StableId order
    for (const Value& t : it->second.as_list())
      by_node.insert_or_assign(t.as_map().at("node_id").as_bytes(), t);
    Value::List list;
    for (auto& [id, t] : by_node) list.push_back(std::move(t));
    if (list.empty()) {
      m.erase(it);
    } else {
      it->second = Value::list(std::move(list));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ByteView in(data, size);
  auto view = decode_view(in);
  if (!view) return fuzz::refused(view.error());
  for (const auto& [id, t] : view->tombstones)
    FUZZ_CHECK(id == t.node_id, "a tombstone is filed under another node id");
  fuzz::check_extra(in, view->extra,
                    {"_kind", "heads", "refs", "remote_refs", "wc_commit", "tombstones"});
  fuzz::check_round_trip(*view, decode_view, encode_view);
  fuzz::check_same_as_generic(in, encode_view(*view)->bytes.view(), apply_view_rules);
  return 0;
}
