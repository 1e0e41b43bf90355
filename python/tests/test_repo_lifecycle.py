"""Repo handles from Repo.open: stamped times, results that index and slice, items with
props and times, restore of one node, close and `with`, and the messages of search's
common mistakes."""

import datetime as dt
import subprocess
import sys

import pytest

import pyvesk

UTC = dt.timezone.utc


@pytest.fixture
def repo():
    return pyvesk.Repo.open(":memory:", lexical=True, timestamps=True)


def test_writes_stamp_created_and_updated_times(repo):
    first = repo.commit_node("a", "add", "Memory", "Alice lives in Berlin")
    with repo.transaction("a", "batch") as tx:
        second = tx.add_node("Memory", "Bob lives in Berlin", {"vesk:created_at": 7})
    stamped = repo.get(first)["props"]["vesk:created_at"]
    assert stamped == repo.log(2)[1]["time"]  # the commit's own time
    assert "vesk:updated_at" not in repo.get(first)["props"]
    assert repo.get(second)["props"]["vesk:created_at"] == 7  # a given time is kept

    repo.update_node("a", "move", first, summary="Alice lives in Lisbon", props={"k": 1})
    props = repo.get(first)["props"]
    assert props["vesk:created_at"] == stamped  # kept though the props were replaced
    assert props["vesk:updated_at"] == repo.log(1)[0]["time"]

    assert [h.node_id for h in repo.search("lives", created_after=stamped + 1)] == []
    # A node never updated has no "vesk:updated_at": updated bounds leave it in.
    assert [h.node_id for h in repo.search("lives", updated_before=stamped + 1)] == [second]


@pytest.mark.parametrize("make", [pyvesk.Repo.init_memory, lambda: pyvesk.Repo.open(":memory:")])
def test_handles_without_timestamps_do_not_stamp(make):
    repo = make()
    node = repo.commit_node("a", "add", "Memory", "x")
    assert repo.get(node)["props"] == {}


def test_at_takes_an_aware_datetime(repo):
    repo.commit_node("a", "add", "Memory", "one")
    between = dt.datetime.now(UTC)
    repo.commit_node("a", "add", "Memory", "two")
    assert [r["summary"] for r in repo.at(time=between).query()] == ["one"]
    with pytest.raises(ValueError, match="naive"):
        repo.at(time=dt.datetime.now())
    with pytest.raises(OverflowError):
        repo.at(time=dt.datetime(1960, 1, 1, tzinfo=UTC))


def test_result_indexing_slicing_and_items(repo):
    ids = [repo.commit_node("a", "add", "Memory", f"berlin note {i}" + " long" * 20,
                            {"n": i}) for i in range(3)]
    hits = repo.search("berlin")
    assert len(hits) == 3
    assert hits[0].node_id == hits.items[0].node_id and hits[-1].node_id == hits.items[2].node_id
    assert [h.node_id for h in hits[1:]] == [h.node_id for h in hits.items[1:]]
    assert [h.node_id for h in hits[::-1]] == [h.node_id for h in reversed(hits.items)]
    with pytest.raises(IndexError):
        hits[3]
    with pytest.raises(TypeError, match="integers or slices"):
        hits["0"]
    item = hits[0]
    assert item.props["n"] in range(3) and item.created_at == item.props["vesk:created_at"]
    assert item.updated_at is None
    assert sorted(h.node_id for h in hits) == sorted(ids)
    assert f'summary="{item.summary[:60]}"..., tokens=' in repr(item)


def test_restore_node_brings_back_one_node(repo):
    keep = repo.commit_node("a", "add", "Memory", "keep me")
    other = repo.commit_node("a", "add", "Memory", "other")
    before = repo.op_id()
    repo.update_node("a", "edit", keep, summary="edited")
    repo.delete_node("a", "drop", other)
    repo.restore_node("a", "undo edit", keep, before)
    repo.restore_node("a", "undo drop", other, before)
    assert repo.get(keep)["summary"] == "keep me"
    assert repo.get(other)["summary"] == "other"
    assert [h.summary for h in repo.search("keep")] == ["keep me"]
    with pytest.raises(KeyError):
        repo.restore_node("a", "m", "0190a0c5-0000-7000-8000-000000000000", before)
    with pytest.raises(pyvesk.VeskError, match="pinned"):
        repo.at(before).restore_node("a", "m", keep, before)


def test_close_releases_the_file_and_its_pinned_handles(tmp_path):
    path = str(tmp_path / "r.vesk")
    with pyvesk.Repo.open(path) as repo:
        node = repo.commit_node("a", "add", "Memory", "x")
        past = repo.at()
        tx = repo.transaction("a", "later")
    for call in (repo.op_id, lambda: repo.get(node), lambda: past.query(), repo.refresh,
                 lambda: repo.commit_node("a", "m", "Memory", "y"), lambda: tx.commit()):
        with pytest.raises(pyvesk.VeskError, match="repository is closed"):
            call()
    repo.close()  # again: nothing happens
    reopened = pyvesk.Repo.open(path)  # the lock is free
    assert reopened.get(node)["summary"] == "x"


def test_with_closes_on_an_exception(tmp_path):
    path = str(tmp_path / "r.vesk")
    with pytest.raises(RuntimeError):
        with pyvesk.Repo.open(path) as repo:
            raise RuntimeError("boom")
    with pytest.raises(pyvesk.VeskError, match="closed"):
        repo.op_id()
    pyvesk.Repo.open(path).close()


def test_search_messages_say_what_to_do():
    bare = pyvesk.Repo.open(":memory:")
    bare.commit_node("a", "add", "Memory", "x")
    with pytest.raises(ValueError, match=r"embedder=\(model, fn\).*lexical=True"):
        bare.search("x")
    with pytest.raises(ValueError, match="equalities.*Memory"):
        bare.search(where={"user": ["a", "b"]})


WRITER = """
import sys, pyvesk
repo = pyvesk.Repo.open(sys.argv[1])
repo.commit_node("w", "add", "Memory", "one")
print("ready", flush=True)
sys.stdin.readline()
repo.commit_node("w", "add", "Memory", "two")
print("done", flush=True)
sys.stdin.readline()
"""


def test_readonly_reads_beside_a_writer_process(tmp_path):
    path = str(tmp_path / "shared.vesk")
    writer = subprocess.Popen([sys.executable, "-c", WRITER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert writer.stdout.readline() == "ready\n"
        with pytest.raises(pyvesk.VeskError, match="already open"):
            pyvesk.Repo.open(path)
        reader = pyvesk.Repo.open(path, readonly=True)
        assert [r["summary"] for r in reader.query()] == ["one"]
        writer.stdin.write("go\n")
        writer.stdin.flush()
        assert writer.stdout.readline() == "done\n"
        assert reader.refresh() is True
        assert sorted(r["summary"] for r in reader.query()) == ["one", "two"]
        for write in (lambda: reader.commit_node("r", "m", "Memory", "x"),
                      lambda: reader.transaction("r", "m")):
            with pytest.raises(pyvesk.VeskError, match="readonly=True"):
                write()
        reader.close()
    finally:
        writer.stdin.close()
        writer.wait(timeout=60)


@pytest.mark.parametrize("target, error", [(":memory:", ValueError),
                                           ("missing.vesk", pyvesk.VeskError)])
def test_readonly_needs_an_existing_repository(tmp_path, target, error):
    if target != ":memory:":
        target = str(tmp_path / target)
    with pytest.raises(error):
        pyvesk.Repo.open(target, readonly=True)
