#!/usr/bin/env bash
# Checks the include lines against the layering of the core and its public boundary:
# - every folder of core/src/ and core/include/vesk/ has its place in the order
#   util < codec < store < objects < prolly < index < lexical < repo < retrieve, and a
#   folder there includes only its own folder or a lower one;
# - python/, file_backend/, pg_backend/, cli/ and examples/ include core headers only as "vesk/...".
# Prints every offending line and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(util codec store objects prolly index lexical repo retrieve)
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
for dir in core/src/*/ core/include/vesk/*/; do
  folder="$(basename "$dir")"
  if [ "$(rank "$folder")" -lt 0 ]; then
    echo "core folder outside the layer order: $dir" >&2
    bad=1
  fi
done

while IFS= read -r line; do
  file="${line%%:*}"
  target="$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:*:}")"
  # Only core headers take part: "vesk/..." or a private header under core/src/ (a
  # third-party header such as "blake3.h" is neither).
  if [[ "$target" != vesk/* ]] && [ ! -f "core/src/$target" ]; then continue; fi
  folder="$(sed -E 's#^core/(src|include/vesk)/([^/]+)/.*#\2#' <<<"$file")"
  to="${target#vesk/}"
  to="${to%%/*}"
  from_rank="$(rank "$folder")"
  to_rank="$(rank "$to")"
  # An include of a folder outside the order (a core folder missing from it is reported
  # above) counts as upward, so no include escapes the check.
  if [ "$from_rank" -ge 0 ] && { [ "$to_rank" -lt 0 ] || [ "$to_rank" -gt "$from_rank" ]; }; then
    echo "upward include: $line" >&2
    bad=1
  fi
done < <(grep -rnE '^\s*#\s*include "' core/src core/include)

# A private header is one under core/src/; the core's tests keep their own fixtures.
while IFS= read -r line; do
  target="$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:*:}")"
  if [ -f "core/src/$target" ]; then
    echo "private core header: $line" >&2
    bad=1
  fi
done < <(grep -rnE '^\s*#\s*include "' python/src python/testing file_backend pg_backend cli examples)
exit "$bad"
