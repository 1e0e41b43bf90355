/*
 * Checks every stored dense-index copy in a derived store within one read. It records all keys and
 * value sizes, then, for each current-version manifest (keys starting with "vman1"), verifies
 * every segment and origin record it lists. Last, it counts records that no manifest lists as
 * unused. Problems are gathered by key, so the report gives them in key order.
 */
#include "vesk/retrieve/vector_fsck.h"

#include <map>
#include <set>

#include "retrieve/dense_ann_codec.h"
#include "retrieve/vector_records.h"
#include "util/hex.h"

namespace vesk {
namespace {

// A whole segment record: sizes, ids, node versions and the row checksum.
Status check_segment(ByteView value, uint32_t dim, size_t rows) {
  VESK_TRY(record, read_segment_record(value, dim, rows, true));
  // Rows are rounded up to whole blocks of kRowBlock rows, because the stored checksum covers the
  // padding lanes after the last row as well.
  const size_t floats = (rows + kRowBlock - 1) / kRowBlock * size_t(dim) * kRowBlock;
  RecordSum sum;
  sum.add(reinterpret_cast<const uint8_t*>(record.blocks), floats * sizeof(float));
  if (sum.value() != record.blocks_sum) return fail(Error::io("derived record: segment rows"));
  return {};
}

}  // namespace

Result<DenseCopyReport> check_dense_copies(const DerivedStore& store) {
  DenseCopyReport report;
  Status scanned = store.read([&](const DerivedReader& reader) -> Status {
    std::map<std::string, std::string> problems;  // by key, for key order
    std::set<std::string> listed;
    std::vector<std::string> all;
    std::vector<uint64_t> sizes;  // of each value of `all`
    // All keys and sizes are gathered in one pass before any manifest is read, so the unused count
    // below can index `sizes` by the same position as `all`.
    VESK_CHECK(reader.for_each([&](ByteView key, ByteView value) {
      all.emplace_back(as_chars(key));
      sizes.push_back(value.size());
      report.bytes += value.size();
      return true;
    }));
    report.records = all.size();
    for (const auto& key : all) {
      if (!key.starts_with("vman1")) continue;
      ++report.manifests;
      VESK_TRY(value, reader.find(as_bytes(key)));
      if (!value) continue;
      if (manifest_of_another_version(*value)) continue;  // never read: its records unused
      auto m = read_manifest(*value, key);
      if (!m) {
        problems[key] = m.error().text();
        continue;
      }
      // A missing record is charged to the manifest that lists it; a record that fails its check
      // or does not hash to its key is charged to its own key. Either way the scan goes on, and
      // only a failed find ends it with an error.
      auto check_part = [&](const std::string& part_key, auto&& check) -> Status {
        listed.insert(part_key);
        VESK_TRY(part, reader.find(as_bytes(part_key)));
        if (!part) {
          problems[key] = "lists a missing record " + hex(part_key);
        } else if (auto ok = check(*part); !ok) {
          problems[part_key] = ok.error().text();
        } else if (!record_matches_key(part_key, *part)) {
          problems[part_key] = "value does not hash to its key (a record of other content)";
        }
        return {};
      };
      for (const auto& seg : m->segments)
        VESK_CHECK(check_part(segment_key_of(as_bytes(seg.digest)),
                              [&](ByteView v) { return check_segment(v, m->dim, seg.count); }));
      for (const auto& run : m->origin) {
        VESK_CHECK(check_part(origin_key_of(as_bytes(run.digest)), [&](ByteView v) {
          std::vector<NodeEmbeddingKey> entries;
          return read_origin_record(v, run.count, entries);
        }));
      }
    }
    // Every other record adds to the unused count and unused_bytes.
    for (size_t i = 0; i < all.size(); ++i) {
      // Stored approximate indexes are not parts of a copy: a pair per model, replaced whole.
      if (all[i].starts_with("vman1") || listed.contains(all[i]) || is_dense_ann_key(all[i]))
        continue;
      ++report.unused;
      report.unused_bytes += sizes[i];
    }
    for (const auto& [key, message] : problems) report.problems.push_back(hex(key) + ": " + message);
    return {};
  });
  if (!scanned) return fail(std::move(scanned).error());
  return report;
}

}  // namespace vesk
