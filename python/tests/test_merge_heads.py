"""A repository file whose history forked into two operation heads opens as one."""

import os
import pathlib
import subprocess

import pytest

import pyvesk

_BUILD = os.environ.get("VESK_BUILD_DIR")
_FORK = pathlib.Path(_BUILD or ".") / "examples" / "vesk_fork_heads"


@pytest.mark.skipif(not _FORK.exists(), reason="needs the vesk_fork_heads program of a CMake build")
def test_open_or_init_merges_forked_heads(tmp_path):
    path = str(tmp_path / "forked.vesk")
    made = subprocess.run([str(_FORK), path, "Person", "left side", "Place", "right side"],
                          capture_output=True, text=True, check=True)
    left_id, right_id = made.stdout.split()[:2]

    repo = pyvesk.Repo.open_or_init(path)
    rows = {row["node_id"]: row for row in repo.query()}
    assert {left_id, right_id} <= set(rows)
    assert rows[left_id]["summary"] == "left side"
    assert rows[right_id]["summary"] == "right side"
    merged_op = repo.op_id()
    del repo, rows

    # The merge was written once: opening again loads the same single head.
    again = pyvesk.Repo.open_or_init(path)
    assert again.op_id() == merged_op
