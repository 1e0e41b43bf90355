"""Repo.compact(before): the states older than `before` go, the state at `before` and
everything after it stay readable under their old ids, a dropped id raises "compacted:",
the storage shrinks (a repository file rewritten, unless another process has it open),
and a compaction or gc killed at any moment loses nothing."""

import datetime
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

import pyvesk
from pg_server import fsck_clean, repo_uri

BEFORE = 20
COMMITS = 30


def build_history(repo):
    """COMMITS operations: each adds a memory and rewrites one note. Returns the op ids
    (the root's first) and the node ids."""
    ops = [repo.op_id()]
    note = repo.commit_node("t", "note", "Note", "note version 0")
    ops.append(repo.op_id())
    ids = [note]
    for i in range(1, COMMITS):
        tx = repo.transaction("t", f"step {i}")
        ids.append(tx.add_node("Memory", f"memory number {i} about tea"))
        tx.update_node(note, summary=f"note version {i}")
        tx.commit()
        ops.append(repo.op_id())
    return ops, ids


def state(repo):
    return sorted((n["node_id"], n["summary"]) for n in repo.nodes())


def test_compact_keeps_every_later_state_and_refuses_dropped_ids(target):
    repo = pyvesk.Repo.open(target, lexical=True)
    ops, ids = build_history(repo)
    states = {op: state(repo.at(op)) for op in ops}
    changes = repo.diff(ops[25], ops[28])
    before_time = repo.log()[len(ops) - 1 - BEFORE]["time"]

    report = repo.compact(ops[BEFORE])
    assert report["operations_removed"] == BEFORE
    assert report["commits_removed"] == BEFORE - 1
    assert report["blocks_removed"] > 0 and report["bytes_removed"] > 0
    assert set(report) == {"operations_removed", "commits_removed", "blocks_removed",
                           "bytes_removed", "blocks_kept", "storage_bytes_before",
                           "storage_bytes_after", "storage_skipped"}

    for op in ops[BEFORE:]:
        assert state(repo.at(op)) == states[op]
    for op in ops[:BEFORE]:
        with pytest.raises(ValueError, match=r"^compacted: "):
            repo.at(op)
    with pytest.raises(ValueError, match=r"^compacted: "):
        repo.diff(ops[3])
    with pytest.raises(ValueError, match=r"^compacted: "):
        repo.at(time=before_time - 1)
    assert state(repo.at(time=before_time)) == states[ops[BEFORE]]
    assert repo.diff(ops[25], ops[28]) == changes

    log = repo.log()
    assert log[0]["description"].startswith(f"compact: {BEFORE} operations before ")
    assert log[-1]["description"] == f"compacted: {BEFORE} operations before {ops[BEFORE]}"
    assert len(log) == len(ops) - BEFORE + 2
    assert [h["node"]["summary"] for h in repo.history(ids[0])][-1] == f"note version {BEFORE - 1}"
    assert [h.summary for h in repo.search("memory number 3", limit=1)] == \
        ["memory number 3 about tea"]

    repo.commit_node("t", "after", "Memory", "written after compaction")
    assert repo.compact(ops[BEFORE])["operations_removed"] == 0
    repo.close()
    if target != ":memory:":
        assert fsck_clean(target)


def test_a_second_compaction_and_a_purge_compose(tmp_path):
    path = str(tmp_path / "r.vesk")
    repo = pyvesk.Repo.open(path)
    ops, ids = build_history(repo)
    states = {op: state(repo.at(op)) for op in ops}
    repo.compact(ops[10])
    repo.purge("ops", "erase", [ids[25]])
    repo.compact(ops[BEFORE])
    for op in ops[:BEFORE]:
        with pytest.raises(ValueError, match=r"^compacted: "):
            repo.at(op)
    for op in ops[BEFORE:]:
        expected = [row for row in states[op] if row[0] != ids[25]]
        assert state(repo.at(op)) == expected
    repo.close()
    assert fsck_clean(path)
    assert b"memory number 25" not in open(path, "rb").read()


def test_the_file_shrinks_to_near_a_fresh_repository_of_the_same_state(tmp_path):
    path = str(tmp_path / "r.vesk")
    repo = pyvesk.Repo.open(path)
    content = os.urandom(1500)
    ids = [repo.commit_node("t", "add", "Memory", f"memory {i}", content=content)
           for i in range(300)]
    for i in range(300):
        repo.update_node("t", "edit", ids[i % len(ids)], summary=f"memory {i} edited")
    os.chmod(path, 0o600)
    report = repo.compact(repo.log(limit=10)[-1]["op_id"])
    assert report["storage_skipped"] is None
    assert os.stat(path).st_mode & 0o777 == 0o600  # the rewritten file stays private
    assert report["storage_bytes_after"] == os.path.getsize(path)
    assert report["storage_bytes_after"] < report["storage_bytes_before"] / 3
    final = [(r["summary"], r["content"])
             for r in repo.get_many([n["node_id"] for n in repo.nodes()])]
    repo.close()

    fresh_path = str(tmp_path / "fresh.vesk")
    with pyvesk.Repo.open(fresh_path) as fresh:
        tx = fresh.transaction("t", "all")
        for summary, body in final:
            tx.add_node("Memory", summary, content=body)
        tx.commit()
    assert os.path.getsize(path) <= 1.5 * os.path.getsize(fresh_path)
    assert fsck_clean(path)


# Holds the repository file open read-only until its standard input closes.
READER = textwrap.dedent("""
    import sys
    import pyvesk
    repo = pyvesk.Repo.open(sys.argv[1], readonly=True)
    print(len(repo.nodes()), flush=True)
    sys.stdin.read()
    repo.refresh()
    print(len(repo.nodes()), flush=True)
""")


def test_a_file_another_process_reads_is_left_in_place_until_it_closes(tmp_path):
    path = str(tmp_path / "r.vesk")
    repo = pyvesk.Repo.open(path)
    ops, _ = build_history(repo)
    reader = subprocess.Popen([sys.executable, "-c", READER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert reader.stdout.readline().strip() == str(COMMITS)
    report = repo.compact(ops[BEFORE])
    assert report["storage_skipped"] == "the file is open in another process"
    assert report["storage_bytes_after"] == report["storage_bytes_before"]
    repo.commit_node("t", "add", "Memory", "seen by the reader")
    out, _ = reader.communicate("", timeout=60)
    assert out.strip() == str(COMMITS + 1)

    again = repo.compact(ops[BEFORE])
    assert again["operations_removed"] == 0 and again["storage_skipped"] is None
    assert again["storage_bytes_after"] < again["storage_bytes_before"]
    # A reader that opens the file after the rewrite reads the new one.
    reader = subprocess.run([sys.executable, "-c", READER, path], input="",
                            capture_output=True, text=True, timeout=60)
    assert reader.stdout.split() == [str(COMMITS + 1)] * 2
    repo.close()


@pytest.mark.parametrize("before, error, match", [
    (None, TypeError, "before"),
    (1.5, TypeError, "before"),
    ("not an id", ValueError, "malformed operation id"),
    ("bafyreigh2akiscaildcqabsyg3dfr6chu3fgpregiymsck7e7aqa4s52zy", ValueError,
     "unknown operation"),
    (1, ValueError, "no operation at or before time 1"),
])
def test_compact_refuses_bad_arguments_and_writes_nothing(repo, before, error, match):
    repo.commit_node("t", "add", "Thing", "kept")
    head = repo.op_id()
    with pytest.raises(error, match=match):
        repo.compact(before)
    assert repo.op_id() == head


def test_readonly_and_pinned_handles_refuse(tmp_path):
    path = str(tmp_path / "r.vesk")
    repo = pyvesk.Repo.open(path)
    ops, _ = build_history(repo)
    with pytest.raises(pyvesk.VeskError, match="pinned"):
        repo.at(ops[-1]).compact(ops[5])
    repo.close()
    with pytest.raises(pyvesk.VeskError, match="readonly"):
        pyvesk.Repo.open(path, readonly=True).compact(ops[5])


# Commits memories and compacts or collects garbage in a loop, printing every memory id
# once its commit returned, until it is killed.
CHURN = textwrap.dedent("""
    import sys
    import pyvesk
    repo = pyvesk.Repo.open(sys.argv[1])
    for i in range(100000):
        node = repo.commit_node("t", "add", "Memory", f"memory {i}", content=b"x" * 3000)
        print(node, flush=True)
        if i % 3 == 0:
            repo.compact(repo.log(limit=5)[-1]["op_id"])
        elif i % 3 == 1:
            repo.gc()
""")


def test_compact_and_gc_killed_at_any_moment_lose_nothing(tmp_path):
    path = str(tmp_path / "r.vesk")
    rng = random.Random(7)
    returned = []
    for _ in range(8):
        child = subprocess.Popen([sys.executable, "-c", CHURN, path], stdout=subprocess.PIPE,
                                 text=True)
        returned.append(child.stdout.readline().strip())  # the first commit returned
        time.sleep(rng.uniform(0.0, 0.8))
        child.send_signal(signal.SIGKILL)
        out, _ = child.communicate(timeout=60)
        returned += [line for line in out.split() if line]
        with pyvesk.Repo.open(path) as repo:
            held = {n["node_id"] for n in repo.nodes()}
        assert set(returned) <= held
        assert fsck_clean(path)


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "pyvesk", *args], capture_output=True,
                          text=True, timeout=120)


def test_purge_and_compact_commands(tmp_path):
    path = str(tmp_path / "r.vesk")
    with pyvesk.Repo.open(path) as repo:
        ops, ids = build_history(repo)
        start = repo.log()[-2]["time"]  # the first commit's

    run = run_cli("purge", path, ids[3], "--author", "ops", "--message", "erase",
                  "--reason", "asked")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("purged 1 nodes: operation ")
    assert "done in" in run.stderr

    run = run_cli("compact", path, "--keep-last", "5")
    assert run.returncode == 0, run.stderr
    assert run.stdout.startswith("removed ") and " operations, " in run.stdout
    with pyvesk.Repo.open(path) as repo:
        assert len(repo.log()) == 5 + 2  # the kept five, the marker, the compaction
        assert repo.get(ids[3]) is None
        assert [h["event"] for h in repo.history(ids[3])] == ["purge"]
        head = repo.op_id()

    when = datetime.datetime.fromtimestamp(start / 1e6, datetime.timezone.utc)
    cases = [
        (("purge", path, "0191b3c4-0000-7000-8000-000000000000", "--author", "a",
          "--message", "m"), 2, "0191b3c4-0000-7000-8000-000000000000"),
        (("compact", path, ops[2]), 2, "compacted: "),
        (("compact", path, "nonsense"), 2, "malformed operation id"),
        (("compact", path, when.isoformat()), 2, "compacted: "),
        (("compact", path, "--keep-last", "0"), 2, "--keep-last"),
        (("compact", str(tmp_path / "absent" / "r.vesk"), "--keep-last", "3"), 3,
         "python -m pyvesk compact: "),
    ]
    for args, status, message in cases:
        run = run_cli(*args)
        assert (run.returncode, run.stdout) == (status, ""), (args, run.stderr)
        assert message in run.stderr, (args, run.stderr)
    with pyvesk.Repo.open(path) as repo:
        assert repo.op_id() == head
