"""Reference counting: repeated calls of every method, on success and on failure paths,
leave nothing behind -- no Python objects (tracemalloc), no C++ memory (resident set
size), no references to the arguments.

Calls that read or fail are repeated 100,000 times. Successful writes are repeated
fewer times: each one rightly adds blocks to the store, so only what must not grow
(Python objects and argument references) is measured for them, and the writes keep the
repository at one or two nodes so every call costs the same."""

import gc
import os
import sys
import tracemalloc
import uuid

import pytest

import pyvesk

READS = 100_000
WRITES = 3_000
PAGE = os.sysconf("SC_PAGE_SIZE")


def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * PAGE


def run(call, times):
    for _ in range(times):
        call()


def growth(call, times):
    """(Python bytes, resident bytes) that `times` calls leave behind, after a warm-up."""
    run(call, 1000)
    gc.collect()
    tracemalloc.start()
    try:
        python_before = tracemalloc.get_traced_memory()[0]
        resident_before = resident_bytes()
        run(call, times)
        gc.collect()
        python_after = tracemalloc.get_traced_memory()[0]
        resident_after = resident_bytes()
    finally:
        tracemalloc.stop()
    return python_after - python_before, resident_after - resident_before


def expect(fn, exc):
    def call():
        try:
            fn()
        except exc:
            return
        raise AssertionError("no exception")
    return call


# Argument objects whose reference counts must come back to where they were.
AUTHOR = "author-" + "x" * 20
MESSAGE = "message-" + "y" * 20
SUMMARY = "summary-" + "z" * 20
PROPS = {"k": 1, "f": 2.5, "s": "text", "b": True, "n": None}
CONTENT = b"content" * 4
VECTOR = [1.0, 0.5, 0.25]
WATCHED = [AUTHOR, MESSAGE, SUMMARY, PROPS, CONTENT, VECTOR, None, True, False]


@pytest.fixture
def seeded():
    repo = pyvesk.Repo.init_memory()
    tx = repo.transaction(AUTHOR, MESSAGE)
    node_id = tx.add_node("Node", SUMMARY, PROPS, CONTENT)
    tx.add_embedding_f32("m", VECTOR)
    tx.commit()
    return repo, node_id


def read_calls(repo, node_id):
    committed = repo.transaction(AUTHOR, MESSAGE)
    committed.commit()
    absent = str(uuid.uuid4())

    def staged_and_dropped():
        tx = repo.transaction(AUTHOR, MESSAGE)
        tx.add_node("Node", SUMMARY, PROPS, CONTENT)
        tx.add_embedding_f32("m", VECTOR)
        tx.pending_count()
        with pytest.raises(KeyError):
            with tx:
                raise KeyError("abandon")

    def retrieve_and_read_everything():
        result = repo.retrieve(vector=VECTOR, model="m", token_budget=1000, limit=5)
        for item in result:
            (item.node_id, item.ntype, item.summary, item.rendered, item.tokens, item.score)
        (result.items, result.tokens_used, result.tokens_budget, result.dropped,
         result.candidates_seen, len(result), repr(result), repr(result.items[0]))

    return {
        "op_id": repo.op_id,
        "head_commit_cid": repo.head_commit_cid,
        "query": lambda: repo.query(where_eq={"k": 1}, limit=5),
        "retrieve": retrieve_and_read_everything,
        "transaction": staged_and_dropped,
        "commit_node failing": expect(lambda: repo.commit_node(
            AUTHOR, MESSAGE, "Node", SUMMARY, {"x": float("nan")}, CONTENT), ValueError),
        "commit_node bad props": expect(lambda: repo.commit_node(
            AUTHOR, MESSAGE, "Node", SUMMARY, {"x": [1]}), ValueError),
        "update_node absent": expect(lambda: repo.update_node(
            AUTHOR, MESSAGE, absent, summary=SUMMARY, props=PROPS), KeyError),
        "delete_node bad id": expect(lambda: repo.delete_node(AUTHOR, MESSAGE, "nope"),
                                     ValueError),
        "query two keys": expect(lambda: repo.query(where_eq={"a": 1, "b": 2}), ValueError),
        "retrieve no model": expect(lambda: repo.retrieve(vector=VECTOR), ValueError),
        "retrieve no selector": expect(lambda: repo.retrieve(text=SUMMARY), ValueError),
        "commit twice": expect(committed.commit, pyvesk.VeskError),
        "enter committed": expect(committed.__enter__, pyvesk.VeskError),
        "embedding first": expect(lambda: repo.transaction(AUTHOR, MESSAGE).add_embedding_f32(
            "m", VECTOR), ValueError),
        "wrong type": expect(lambda: repo.commit_node(AUTHOR, MESSAGE, "Node", CONTENT),
                             TypeError),
    }


def write_calls(repo, node_id):
    def commit_then_delete():
        new_id = repo.commit_node(AUTHOR, MESSAGE, "Node", SUMMARY, PROPS, CONTENT)
        assert repo.delete_node(AUTHOR, MESSAGE, new_id)

    def transaction_commit():
        # No embedding here: the sidecar keeps the embeddings of deleted nodes, so each
        # one would make every later commit dearer (staging one is measured above).
        with repo.transaction(AUTHOR, MESSAGE) as tx:
            new_id = tx.add_node("Node", SUMMARY, PROPS, CONTENT)
        repo.delete_node(AUTHOR, MESSAGE, new_id)

    return {
        "commit_node + delete_node": commit_then_delete,
        "update_node": lambda: repo.update_node(AUTHOR, MESSAGE, node_id, summary=SUMMARY,
                                                props=PROPS),
        "transaction commit": transaction_commit,
    }


def check(call, times, resident_bound):
    refs_before = [sys.getrefcount(obj) for obj in WATCHED]
    python, resident = growth(call, times)
    refs_after = [sys.getrefcount(obj) for obj in WATCHED]
    # One leaked object per call would be at least 16 bytes per call.
    assert python < times * 4, f"Python memory grew by {python} bytes"
    if resident_bound is not None:
        assert resident < resident_bound, f"resident memory grew by {resident} bytes"
    drift = [after - before for before, after in zip(refs_before, refs_after)]
    assert all(abs(d) < times // 10 for d in drift), f"reference counts drifted: {drift}"


@pytest.mark.parametrize("name", list(read_calls(pyvesk.Repo.init_memory(), None)))
def test_reads_and_failures_leave_nothing_behind(seeded, name):
    call = read_calls(*seeded)[name]
    check(call, READS, resident_bound=16 << 20)


@pytest.mark.parametrize("name", list(write_calls(None, None)))
def test_writes_leave_no_python_objects_behind(seeded, name):
    call = write_calls(*seeded)[name]
    check(call, WRITES, resident_bound=None)
