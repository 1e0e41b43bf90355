#!/usr/bin/env bash
# The main job: a short agent-memory demo on a repository file.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
cd "$root"
bash scripts/install-deps.sh --demo
venv="$root/build/venv"
[ -x "$venv/bin/python" ] || /usr/bin/python3 -m venv --system-site-packages "$venv"
# Builds the extension in the same folder as the test command, so either reuses the other.
VESK_BUILD_DIR="$root/build/release" "$venv/bin/pip" install --no-index --no-build-isolation \
  --force-reinstall --no-deps -q "$root"
"$venv/bin/python" examples/agent_memory_demo.py "${1:-$root/build/demo/agent-memory.vesk}"
