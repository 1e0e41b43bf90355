"""`python -m pyvesk fsck PATH`: exit status and output on a clean repository file, on
one with a damaged block, and on paths that are not repository files."""

import gc
import os
import re
import subprocess
import sys

import pytest

import pyvesk

MARKER = b"fsck-target-summary"
CID = r"bafyrei[a-z2-7]{52}"


def run_fsck(*args):
    # Run from the test's working directory, not the source tree, so the installed
    # package is the one imported.
    return subprocess.run([sys.executable, "-m", "pyvesk", "fsck", *map(str, args)],
                          capture_output=True, text=True, timeout=120)


def make_repository(path):
    repo = pyvesk.Repo.open_or_init(str(path))
    repo.commit_node("a", "one", "Memory", summary=MARKER.decode(), props={"i": 1})
    with repo.transaction("a", "two") as tx:
        tx.add_node("Memory", summary="second")
        tx.add_embedding_f32("m", [0.5, 0.25])
    repo.delete_node("a", "three", "00000000-0000-7000-8000-000000000000")
    # The file is exclusively locked while open: drop the repository to close it.
    del repo, tx
    gc.collect()


def test_clean_repository(tmp_path):
    path = tmp_path / "repo.vesk"
    make_repository(path)
    run = run_fsck(path)
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert len(lines) == 1
    checked = int(re.fullmatch(r"(\d+) blocks checked, 0 problems", lines[0]).group(1))
    assert checked > 10  # three operations with their commits, views, trees and indexes


def test_damaged_block_is_reported_with_its_cid(tmp_path):
    path = tmp_path / "repo.vesk"
    make_repository(path)
    # Change one byte of the node's summary where the file stores the block: the text
    # stays valid, so the block still decodes but no longer hashes to its Cid.
    data = path.read_bytes()
    assert MARKER in data
    path.write_bytes(data.replace(MARKER, MARKER[:-1] + b"X"))

    run = run_fsck(path)
    assert run.returncode == 1, run.stdout + run.stderr
    *problems, summary = run.stdout.splitlines()
    assert problems and all(re.fullmatch(CID + r" hash mismatch: bytes hash to " + CID, line)
                            for line in problems), problems
    assert len({line.split()[0] for line in problems}) == 1  # one damaged block
    assert re.fullmatch(rf"\d+ blocks checked, {len(problems)} problems", summary)


@pytest.mark.parametrize("make_path, reason", [
    (lambda tmp: tmp / "absent.vesk", "not a repository file: no such file"),
    (lambda tmp: tmp, "not a repository file: is a directory"),
    (lambda tmp: tmp / "empty.vesk", "not a repository file: empty file"),
    (lambda tmp: tmp / "text.vesk", "store: io: lmdb: "),
], ids=["absent", "directory", "empty file", "not a repository"])
def test_unreadable_path_fails_without_creating_anything(tmp_path, make_path, reason):
    (tmp_path / "empty.vesk").write_bytes(b"")
    (tmp_path / "text.vesk").write_bytes(b"not a repository\n" * 512)
    path = make_path(tmp_path)
    before = sorted(os.listdir(tmp_path))
    run = run_fsck(path)
    assert run.returncode == 3
    assert run.stdout == ""
    assert run.stderr.startswith(f"python -m pyvesk fsck: {path}: {reason}")
    assert sorted(p for p in os.listdir(tmp_path) if not p.endswith("-lock")) == before
    assert (tmp_path / "empty.vesk").read_bytes() == b""


def test_open_repository_is_refused(tmp_path):
    path = tmp_path / "repo.vesk"
    repo = pyvesk.Repo.open_or_init(str(path))
    run = run_fsck(path)
    assert run.returncode == 3
    assert "already open" in run.stderr
    assert repo.head_commit_cid() is None  # still usable


@pytest.mark.parametrize("args", [[], ["fsck"], ["fsck", "a", "b"], ["check", "a"]],
                         ids=["no command", "no path", "two paths", "unknown command"])
def test_usage_errors(args):
    run = subprocess.run([sys.executable, "-m", "pyvesk", *args],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 2
    assert "usage:" in run.stderr


def test_in_process_front_end_and_argument_type(tmp_path):
    path = tmp_path / "repo.vesk"
    make_repository(path)
    status, out, err = pyvesk._vesk._fsck(str(path))
    assert (status, err) == (0, "")
    assert re.fullmatch(r"\d+ blocks checked, 0 problems\n", out)
    status, out, err = pyvesk._vesk._fsck(str(tmp_path / "absent"))
    assert (status, out) == (3, "")
    assert err == f"python -m pyvesk fsck: {tmp_path / 'absent'}: not a repository file: no such file\n"
    with pytest.raises(TypeError, match="argument 'path'"):
        pyvesk._vesk._fsck(path)  # a pathlib.Path, not a str


@pytest.mark.parametrize("path", ["postgresql://ann:Q9zz/Top\udcffSecret@h/db",
                                  "postgres://ann:Q9zz\udcff@h/db"])
def test_a_uri_that_is_not_text_is_named_without_its_password(capsys, path):
    from pyvesk.__main__ import fsck

    assert fsck(path) == 3
    err = capsys.readouterr().err
    assert err.startswith("python -m pyvesk fsck: postgresql://...: "), err
    assert "Q9zz" not in err and "Secret" not in err
