#!/usr/bin/env bash
# Checks the include lines against the layering of the core and its public boundary:
# - inside core/ (src/ and include/vesk/), a folder includes only its own folder or a
#   lower one, in the order util < codec < store < objects < prolly < index < repo <
#   retrieve;
# - python/, file_backend/, pg_backend/, cli/ and examples/ include core headers only as "vesk/...".
# Prints every offending line and exits 1 when there is one.
set -euo pipefail
cd "$(dirname "$0")/.."

layers=(util codec store objects prolly index repo retrieve)
rank() {
  local i
  for i in "${!layers[@]}"; do
    [ "${layers[$i]}" = "$1" ] && { echo "$i"; return; }
  done
  echo -1
}

bad=0
while IFS= read -r line; do
  file="${line%%:*}"
  target="$(sed -E 's/.*#include "([^"]+)".*/\1/' <<<"${line#*:*:}")"
  folder="$(sed -E 's#^core/(src|include/vesk)/([^/]+)/.*#\2#' <<<"$file")"
  to="${target#vesk/}"
  to="${to%%/*}"
  from_rank="$(rank "$folder")"
  to_rank="$(rank "$to")"
  if [ "$from_rank" -ge 0 ] && [ "$to_rank" -gt "$from_rank" ]; then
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
