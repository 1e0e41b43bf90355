"""Repo.gc(): blocks no operation reaches are removed, everything an operation reaches
stays (every op id still reads as before, fsck is clean), a damaged repository is
refused whole, and on PostgreSQL a gc beside writer processes loses none of their
commits."""

import json
import subprocess
import sys
import textwrap

import pytest

import _vesk_testing
import pyvesk
from pg_server import fsck_clean, repo_uri


def embed(texts):
    return [[float(len(t)), 1.0, float(t.count("e"))] for t in texts]


def history(repo):
    """A history of adds, updates, deletes, edges, embeddings and a revert."""
    a = repo.commit_node("t", "add", "Memory", "Alice lives in Berlin", {"user": "ann"})
    b = repo.commit_node("t", "add", "Memory", "Bob likes ramen")
    repo.commit_edge("t", "link", a, b, "knows")
    repo.update_node("t", "edit", a, summary="Alice lives in Paris")
    repo.delete_node("t", "forget", b)
    repo.revert("t", "undo", repo.log()[1]["op_id"])
    repo.commit_node("t", "add", "Memory", "Carol plays chess", content=b"x" * 5000)


def snapshot(repo):
    """What every operation shows: its nodes with their summaries and edges."""
    out = {}
    for entry in repo.log():
        past = repo.at(entry["op_id"])
        out[entry["op_id"]] = sorted(
            (n["node_id"], n["summary"], len(past.edges(n["node_id"])))
            for n in past.nodes())
    return out


def test_gc_removes_only_what_no_operation_reaches(target):
    repo = pyvesk.Repo.open(target, embedder=("m", embed), lexical=True)
    history(repo)
    before = snapshot(repo)
    orphans = _vesk_testing.store_orphans(repo, 5)

    report = repo.gc()
    assert report["blocks_removed"] == 5 and report["bytes_removed"] > 0
    assert report["blocks_kept"] > 20
    assert not any(_vesk_testing.block_op(repo, cid, "has") for cid in orphans)
    assert snapshot(repo) == before
    assert "Carol plays chess" in [h.summary for h in repo.search("chess", limit=3)]
    assert _vesk_testing.repo_fsck(repo)["problems"] == []
    assert repo.gc() == {"blocks_removed": 0, "bytes_removed": 0,
                         "blocks_kept": report["blocks_kept"]}
    repo.commit_node("t", "add", "Memory", "after gc")
    assert _vesk_testing.repo_fsck(repo)["problems"] == []


def test_a_damaged_repository_is_refused_and_nothing_is_removed():
    repo = pyvesk.Repo.open(":memory:")
    history(repo)
    orphan, = _vesk_testing.store_orphans(repo, 1)
    view = _vesk_testing.block_op(repo, repo.op_id(), "links")[-1]
    _vesk_testing.block_op(repo, view, "drop")
    with pytest.raises(pyvesk.VeskError, match="missing block .*nothing was removed: run fsck"):
        repo.gc()
    assert _vesk_testing.block_op(repo, orphan, "has")


def test_readonly_pinned_and_closed_handles_refuse(tmp_path):
    path = str(tmp_path / "r.vesk")
    repo = pyvesk.Repo.open(path)
    history(repo)
    with pytest.raises(pyvesk.VeskError, match="pinned"):
        repo.at(repo.log()[-1]["op_id"]).gc()
    repo.close()
    with pytest.raises(pyvesk.VeskError, match="closed"):
        repo.gc()
    with pytest.raises(pyvesk.VeskError, match="readonly"):
        pyvesk.Repo.open(path, readonly=True).gc()


# A writer process: commits `steps` memories, then prints their ids.
WRITER = textwrap.dedent("""
    import json, sys
    import pyvesk
    uri, name, steps = sys.argv[1], sys.argv[2], int(sys.argv[3])
    repo = pyvesk.Repo.open(uri, lexical=True)
    ids = [repo.commit_node(name, "add", "Memory", f"{name} memory {i}") for i in range(steps)]
    print(json.dumps(ids))
""")


def test_gc_beside_writer_processes_on_postgres_loses_no_commit():
    uri = repo_uri()
    repo = pyvesk.Repo.open(uri, lexical=True)
    history(repo)
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, uri, f"w{n}", "40"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for n in range(2)]
    while any(p.poll() is None for p in procs):
        _vesk_testing.store_orphans(repo, 3)
        repo.refresh()
        repo.gc()
    expected = []
    for p in procs:
        out, err = p.communicate(timeout=600)
        assert p.returncode == 0, err
        expected += json.loads(out)
    repo.refresh()
    orphans = _vesk_testing.store_orphans(repo, 3)
    assert repo.gc()["blocks_removed"] >= 3
    assert not any(_vesk_testing.block_op(repo, cid, "has") for cid in orphans)
    assert {n["node_id"] for n in repo.nodes()} >= set(expected)
    assert fsck_clean(uri)


def test_gc_command(tmp_path):
    path = str(tmp_path / "r.vesk")
    with pyvesk.Repo.open(path) as repo:
        history(repo)
        _vesk_testing.store_orphans(repo, 2)
    run = subprocess.run([sys.executable, "-m", "pyvesk", "gc", path],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("removed 2 blocks (") and run.stdout.endswith(" blocks\n")
    run = subprocess.run([sys.executable, "-m", "pyvesk", "gc", str(tmp_path / "no/such.vesk")],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 3 and "python -m pyvesk gc:" in run.stderr
