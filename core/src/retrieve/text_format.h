// Text pieces of the canonical node rendering: the process-wide cap on free-text
// fields, and the decimal forms of numbers.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vesk/codec/value.h"

namespace vesk {

inline constexpr size_t kDefaultSummaryCap = 8192;

// The cap on summary and context characters, read once per process from
// VESK_RENDER_SUMMARY_CAP_CHARS (an optional "+" then ASCII digits that fit a size_t;
// anything else, or unset, gives 8192). Thread-safe; later changes have no effect.
size_t summary_cap_chars();
// The parsing rule on its own, for tests: nothing when the text is not acceptable.
std::optional<size_t> parse_summary_cap(std::string_view text);

// `text` unchanged when it has at most `cap` characters (Unicode scalar values), else
// its first `cap` characters + " <...+" + removed count + " chars>".
std::string cap_text(std::string_view text, size_t cap);

// Shortest decimal that reads back as the same double, positional, no exponent, no
// fractional part for integral values: 1.0 -> "1", 2.5 -> "2.5", 0.1 -> "0.1". An
// integral value with more digits than its shortest form is padded with zeros
// (2**70 -> "1180591620717411300000", not its exact binary value). -0.0 -> "-0".
std::string format_float(double v);
// Decimal digits with a leading "-" for negatives.
std::string format_int(Int128 v);

}  // namespace vesk
