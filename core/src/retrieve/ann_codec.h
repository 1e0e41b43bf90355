// The byte form of an approximate index (retrieve/ann_index.h), apart from the graph
// library: ann_index.cc walks its graph into an AnnWriter and fills a graph from the
// elements of a checked encoding; this file knows only the bytes.
//
// Layout, all integers little-endian, floats as their IEEE-754 bits:
//   header   "vesk-ann-1", u32 dim, u32 m, u32 ef_construction, u32 ef_search,
//            u64 seed, u32 elements, u32 deleted, u32 max level, u32 entry point
//            (max level and entry point are kAnnNone when there are no elements)
//   element  u32 row, u8 level, u8 flags (bit 0: deleted; the others zero),
//            dim x f32 vector, then for each level 0 ..= level: u16 count and count
//            x u32 element numbers (at most 2m on level 0, m above)
//   digest   BLAKE3-256 of everything before it
// Elements appear in the graph's internal order, which the links refer to.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "vesk/codec/bytes.h"
#include "vesk/codec/error.h"
#include "vesk/retrieve/ann_index.h"

namespace vesk {

inline constexpr uint32_t kAnnNone = 0xffffffffu;
// Levels above this are refused (hnswlib's generator stays below 63 for m >= 2).
inline constexpr uint32_t kAnnMaxLevel = 64;
inline constexpr size_t kAnnHeaderBytes = 50;
inline constexpr size_t kAnnDigestBytes = 32;

struct AnnHeader {
  uint32_t dim = 0;
  AnnParams params;
  uint32_t elements = 0;
  uint32_t deleted = 0;
  uint32_t max_level = kAnnNone;
  uint32_t entry = kAnnNone;
};

// Appends an encoding piece by piece: the header, then per element `element` followed
// by one `links` per level 0 ..= level, then `finish`. The caller keeps to that order.
class AnnWriter {
 public:
  explicit AnnWriter(const AnnHeader& header);
  void element(uint32_t row, uint32_t level, bool deleted, std::span<const float> vector);
  void links(std::span<const uint32_t> ids);
  // The encoding, digest appended.
  Bytes finish();

 private:
  std::string out_;
};

// An element of a checked encoding, read in place.
struct AnnElementView {
  uint32_t row;
  uint32_t level;
  bool deleted;
  const uint8_t* vector;  // dim little-endian f32
  const uint8_t* lists;   // the level lists, as in the layout
};

// Where a checked encoding's parts lie. Valid while the checked bytes live.
struct AnnLayout {
  AnnHeader header;
  ByteView bytes;
  std::vector<size_t> offsets;  // of each element's record
  std::vector<uint8_t> levels;  // of each element
  size_t upper_levels = 0;      // the sum of the levels

  AnnElementView element(uint32_t i) const;
};

// Checks every rule of the layout (digest first) and the allocation plan; the layout
// of the elements on success, a codec decode error ("ann index: ...") otherwise.
[[nodiscard]] Result<AnnLayout> check_ann_bytes(ByteView bytes);

// Element numbers of a level list starting at `list`; `count` set to its length.
// Returns the start of the next list.
const uint8_t* ann_list(const uint8_t* list, uint32_t& count);

uint32_t ann_u32(const uint8_t* p);
float ann_f32(const uint8_t* p);

// Graph bytes an index of this shape holds (the accounting of ann_index.h): `capacity`
// element slots, `elements` of them used, `upper_levels` upper level lists in all.
size_t ann_graph_bytes(uint32_t dim, uint32_t m, size_t capacity, size_t elements,
                       size_t upper_levels);

}  // namespace vesk
