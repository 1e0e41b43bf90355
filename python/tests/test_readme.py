"""Every ```python block of README.md runs as written: each in a fresh process, in a
fresh temporary folder, twice there (a second run meets what the first one left)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

from pg_server import repo_uri

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(), re.M | re.S)


@pytest.mark.parametrize("block", BLOCKS, ids=[f"block{i}" for i in range(len(BLOCKS))])
def test_readme_block_runs_twice(block, tmp_path):
    env = dict(os.environ)
    if "VESK_PG_URI" in block:
        env["VESK_PG_URI"] = repo_uri()  # skips when no server is available
    for run in range(2):
        done = subprocess.run([sys.executable, "-c", block], cwd=tmp_path, env=env,
                              capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, f"run {run + 1} failed:\n{block}\n{done.stderr}"
