"""The read methods query and retrieve, the retrieval result classes, the benchmark
switch's effect on types and labels, and that reads let other threads run."""

import sys
import threading

import pytest

import _vesk_testing

import pyvesk
from pyvesk import RetrievalResult, RetrievedItem, VeskError

NOT_INITIALIZED = "repo: repository not initialized (op-heads store is empty)"
NO_SELECTORS = "repo: retrieve: no filters or rankers configured."
TOO_MANY_KEYS = ("query(where_eq=...) accepts at most one key; pass multiple filters by "
                 "chaining queries or use the richer Retriever API")
NO_MODEL = "retrieve(): pass `model` whenever `vector` is set"


@pytest.fixture
def people(repo, bench):
    """Three nodes of two types (written with the switch on) and one vector each."""
    bench(True)
    with repo.transaction("me", "seed") as tx:
        ids = {}
        for name, ntype, city, vector in [
            ("alice", "Person", "Berlin", [1.0, 0.0, 0.0]),
            ("bob", "Person", "Paris", [0.8, 0.6, 0.0]),
            ("note", "Memory", "Berlin", [0.0, 0.0, 1.0]),
        ]:
            ids[name] = tx.add_node(ntype, f"{name} summary", {"city": city, "name": name})
            tx.add_embedding_f32("m", vector)
    bench(False)
    return ids


# ---- query

def test_query_rows(repo):
    node_id = repo.commit_node("a", "m", "Node", None, {
        "t": True, "i": -3, "f": 2**70, "s": "x", "n": None})
    [row] = repo.query()
    assert list(row) == ["node_id", "ntype", "summary", "props"]
    assert row == {"node_id": node_id, "ntype": "Node", "summary": None,
                   "props": {"f": 1.180591620717411303424e21, "i": -3, "n": None,
                             "s": "x", "t": True}}
    assert list(row["props"]) == ["f", "i", "n", "s", "t"]
    assert type(row["props"]["f"]) is float and type(row["props"]["t"]) is bool


def test_query_leaves_out_values_without_a_python_form(repo):
    node_id = _vesk_testing.commit_foreign_node(repo)
    [row] = repo.query()
    assert row["node_id"] == node_id and row["ntype"] == "Document"
    assert row["props"] == {"big": 2.0**70, "n": 1}   # no bytes, no 2**64 - 1


def test_query_without_commits(repo):
    with pytest.raises(VeskError) as info:
        repo.query()
    assert str(info.value) == NOT_INITIALIZED


@pytest.mark.parametrize("kwargs, names", [
    ({}, {"alice", "bob", "note"}),
    ({"where_eq": {}}, {"alice", "bob", "note"}),
    ({"where_eq": {"city": "Berlin"}}, {"alice", "note"}),
    ({"where_eq": {"city": "Rome"}}, set()),
    ({"where_eq": {"name": "bob"}, "limit": 5}, {"bob"}),
    ({"label": "Person"}, {"alice", "bob", "note"}),            # switch off: ignored
    ({"label": "Nobody", "where_eq": {"city": "Paris"}}, {"bob"}),
])
def test_query_filters(repo, people, kwargs, names):
    rows = repo.query(**kwargs)
    assert {r["props"]["name"] for r in rows} == names
    assert [r["node_id"] for r in rows] == sorted(r["node_id"] for r in rows)


def test_query_limit(repo, people):
    rows = repo.query()
    assert repo.query(limit=2) == rows[:2]
    assert repo.query(limit=10) == rows


@pytest.mark.parametrize("where_eq, error, message", [
    ({"a": 1, "b": 2}, ValueError, TOO_MANY_KEYS),
    ({1: "x"}, TypeError, None),
    ({"a": [1]}, ValueError, "unsupported prop value type (use str, int, float, bool, or None)"),
    ([("a", 1)], TypeError, None),
])
def test_query_where_eq_errors(repo, people, where_eq, error, message):
    with pytest.raises(error) as info:
        repo.query(where_eq=where_eq)
    assert "argument 'where_eq'" in str(info.value) if message is None else (
        str(info.value) == message)


def test_query_where_eq_value_follows_the_conversion_order(repo):
    # 1, 1.0 and True are equal in Python but three different property values.
    values = [1, 1.0, True, "1", None]
    ids = [repo.commit_node("a", "m", "Node", props={"v": v}) for v in values]
    for value, expected in zip(values, ids):
        assert [r["node_id"] for r in repo.query(where_eq={"v": value})] == [expected]


# ---- the benchmark switch

@pytest.mark.parametrize("switch, honoured", [
    (None, False), ("0", False), (" NO ", False), ("False", False),
    ("1", True), ("yes", True), ("true", True),
])
def test_switch_decides_types_and_labels(repo, bench, switch, honoured):
    bench(switch)
    person = repo.commit_node("a", "m", "Person", "p")
    tx = repo.transaction("a", "m")
    memory = tx.add_node("Memory", "m")
    tx.add_embedding_f32("m", [1.0])
    tx.commit()
    types = {r["node_id"]: r["ntype"] for r in repo.query()}
    assert types == ({person: "Person", memory: "Memory"} if honoured
                     else {person: "Node", memory: "Node"})
    labelled = {r["node_id"] for r in repo.query(label="Person")}
    assert labelled == ({person} if honoured else {person, memory})
    if honoured:
        assert [i.node_id for i in repo.retrieve(label="Memory")] == [memory]
    else:
        with pytest.raises(ValueError, match="^" + NO_SELECTORS):
            repo.retrieve(label="Memory")


def test_switch_is_read_at_every_use(repo, bench):
    bench(True)
    a = repo.commit_node("a", "m", "Person")
    bench(False)
    b = repo.commit_node("a", "m", "Person")
    assert {r["node_id"]: r["ntype"] for r in repo.query()} == {a: "Person", b: "Node"}
    assert len(repo.query(label="Person")) == 2
    bench(True)
    assert [r["node_id"] for r in repo.query(label="Person")] == [a]


# ---- retrieve

def test_retrieve_ranks_by_vector(repo, people):
    result = repo.retrieve(vector=[1.0, 0.0, 0.0], model="m")
    assert isinstance(result, RetrievalResult)
    names = {v: k for k, v in people.items()}
    assert [names[i.node_id] for i in result.items][:2] == ["alice", "bob"]
    first = result.items[0]
    assert isinstance(first, RetrievedItem)
    assert (first.ntype, first.summary) == ("Person", "alice summary")
    assert first.rendered.startswith("ntype: Person\nid: " + people["alice"] + "\n")
    assert first.tokens > 0 and isinstance(first.score, float)
    assert result.tokens_used == sum(i.tokens for i in result.items)
    assert result.tokens_budget == 4294967295
    assert result.candidates_seen == 3 and result.dropped == 0


@pytest.mark.parametrize("method", ["retrieve", "search"])
def test_dense_diagnostics_follow_os_environ(repo, people, monkeypatch, capfd, method):
    # The module reads VESK_DEBUG_VEC from the environment that os.environ changes, at
    # every retrieval, and builds afresh while it is set.
    read = getattr(repo, method)
    monkeypatch.setenv("VESK_DEBUG_VEC", "")
    read(vector=[1.0, 0.0, 0.0], model="m")
    assert "[vesk-debug-vec] total=3 has_embed=3 inserted=3 idx_dim=3" in capfd.readouterr().err
    monkeypatch.delenv("VESK_DEBUG_VEC")
    read(vector=[1.0, 0.0, 0.0], model="m")
    assert "vesk-debug-vec" not in capfd.readouterr().err


def test_retrieve_renders_floats_as_shortest_positional_digits():
    repo = pyvesk.Repo.open(":memory:")  # typed: label selects
    node_id = repo.commit_node("a", "m", "Node", None, {
        "big": 2**70, "half": 2.5, "tenth": 0.1, "one": 1.0, "neg": -0.0})
    [item] = repo.retrieve(label="Node").items
    assert item.rendered == (
        f"ntype: Node\nid: {node_id}\n"
        "big: 1180591620717411300000\nhalf: 2.5\nneg: -0\none: 1\ntenth: 0.1\n")


def test_retrieve_token_budget_and_limit(repo, people):
    one = repo.retrieve(vector=[1.0, 0.0, 0.0], model="m").items[0].tokens
    tight = repo.retrieve(vector=[1.0, 0.0, 0.0], model="m", token_budget=one)
    assert tight.tokens_budget == one
    assert len(tight) == 1 and tight.dropped == 2 and tight.tokens_used == one
    limited = repo.retrieve(vector=[1.0, 0.0, 0.0], model="m", limit=2)
    assert len(limited) == 2


@pytest.mark.parametrize("kwargs, error, message", [
    ({"vector": [1.0, 0.0, 0.0]}, ValueError, NO_MODEL),
    ({"vector": [1.0, 0.0, 0.0], "model": None}, ValueError, NO_MODEL),
    ({}, ValueError, NO_SELECTORS),
    ({"model": "m"}, ValueError, NO_SELECTORS),                  # model alone is ignored
    ({"text": "where is alice?"}, ValueError, NO_SELECTORS),
    ({"label": "Person"}, ValueError, NO_SELECTORS),             # switch off
    ({"vector": [1.0, 0.0], "model": "m"}, ValueError,
     "repo: vector dim mismatch: index dim is 3, query dim is 2"),
    ({"vector": "1.0", "model": "m"}, TypeError, "argument 'vector'"),
    ({"token_budget": -1, "vector": [1.0], "model": "m"}, OverflowError, "argument 'token_budget'"),
    ({"token_budget": 2**32, "vector": [1.0], "model": "m"}, OverflowError,
     "argument 'token_budget'"),
    ({"limit": "3"}, TypeError, "argument 'limit'"),
    ({"vector_weight": "x"}, TypeError, "argument 'vector_weight'"),
])
def test_retrieve_errors(repo, people, kwargs, error, message):
    with pytest.raises(error) as info:
        repo.retrieve(**kwargs)
    assert type(info.value) is error
    assert str(info.value).startswith(message)


def test_retrieve_checks_model_before_touching_the_repo(repo):
    # No commit yet: had the repository been read, its error would be raised instead.
    with pytest.raises(ValueError) as info:
        repo.retrieve(vector=[1.0])
    assert str(info.value) == NO_MODEL


def test_retrieve_accepts_a_tuple_of_numbers(repo):
    tx = repo.transaction("a", "m")
    node_id = tx.add_node("Node")
    tx.add_embedding_f32("m", [1.0, 2.5])
    tx.commit()
    [item] = repo.retrieve(vector=(1, 2.5), model="m", vector_weight=2)
    assert item.node_id == node_id


# ---- result objects

def test_result_objects(repo, people):
    result = repo.retrieve(vector=[0.0, 0.0, 1.0], model="m")
    items = result.items
    again = result.items
    assert items is not again and items[0] is not again[0]
    fields = ["node_id", "ntype", "summary", "rendered", "tokens", "score"]
    assert [[getattr(i, f) for f in fields] for i in items] == [
        [getattr(i, f) for f in fields] for i in again]
    assert len(result) == len(items) == len(list(result)) == 3
    assert [i.node_id for i in result] == [i.node_id for i in items]
    items.clear()
    assert len(result.items) == 3

    it = iter(result)
    assert iter(it) is it and type(it).__name__ == "RetrievalIter"
    assert type(it).__module__ == "pyvesk"
    assert [x.node_id for x in it] == [i.node_id for i in again]
    with pytest.raises(StopIteration):
        next(it)
    assert iter(result) is not it

    for cls in (RetrievalResult, RetrievedItem, type(it)):
        with pytest.raises(TypeError):
            cls()
    with pytest.raises(AttributeError):
        again[0].score = 1.0
    with pytest.raises(AttributeError):
        result.dropped = 1


def test_reprs(repo, people):
    result = repo.retrieve(vector=[1.0, 0.0, 0.0], model="m", token_budget=1000)
    assert repr(result) == (
        f"RetrievalResult(items=3, tokens_used={result.tokens_used}, tokens_budget=1000, "
        f"dropped=0, candidates_seen=3)")
    item = result.items[0]
    assert repr(item) == (f'RetrievedItem(node_id="{item.node_id}", ntype="Person", '
                          f"tokens={item.tokens}, score={item.score:.4f})")


def test_repr_escapes_the_type_label(repo, bench):
    bench(True)
    tx = repo.transaction("a", "m")
    tx.add_node('say "hi"\\\n\x07é')
    tx.add_embedding_f32("m", [1.0])
    tx.commit()
    [item] = repo.retrieve(vector=[1.0], model="m")
    assert item.summary is None
    assert r'ntype="say \"hi\"\\\n\u{7}é", tokens=' in repr(item)
    assert repr(item).endswith(f"score={item.score:.4f})")


def test_class_docs():
    assert RetrievedItem.__doc__ == "One packed retrieval hit. All fields are plain Python types."
    assert RetrievalResult.__doc__ == "A complete retrieval result plus cost metadata."
    assert RetrievedItem.node_id.__doc__ == "Stable node identity as a canonical UUID string."
    assert RetrievedItem.ntype.__doc__ == (
        'The node\'s type label (e.g. `"Memory"`, `"Person"`, `"Document"`).')
    assert RetrievalResult.tokens_budget.__doc__.startswith("Budget the caller configured")
    assert RetrievalResult.dropped.__doc__ == (
        "Ranked candidates that did NOT fit inside the remaining budget.\n"
        "Non-zero means the budget was tight.")
    for cls in (RetrievedItem, RetrievalResult):
        assert cls.__module__ == "pyvesk"


# ---- the read frame lets go of the interpreter lock

@pytest.fixture
def large_repo(repo):
    dim = 64
    for batch in range(10):
        with repo.transaction("bulk", f"batch {batch}") as tx:
            for i in range(500):
                n = batch * 500 + i
                tx.add_node("Node", f"memory {n}", {"n": n})
                tx.add_embedding_f32("m", [((n * 7 + k * 13) % 101) / 101.0 for k in range(dim)])
    return repo, [((k * 5) % 11) / 11.0 for k in range(dim)]


@pytest.mark.parametrize("method", ["retrieve", "query"])
def test_other_threads_run_while_a_read_works(large_repo, method):
    """With a switch interval far longer than the test, the interpreter lock changes hands
    only when its holder lets go of it. The main thread can then observe the worker
    still inside the call only if the call released the lock while working."""
    repo, vector = large_repo
    call = {"retrieve": lambda: repo.retrieve(vector=vector, model="m", token_budget=500),
            "query": lambda: repo.query(where_eq={"n": 4999})}[method]
    state = {"returned": False, "result": None}

    def worker():
        state["result"] = call()
        state["returned"] = True

    interval = sys.getswitchinterval()
    sys.setswitchinterval(1000.0)
    try:
        thread = threading.Thread(target=worker)
        thread.start()          # returns once the worker lets go of the lock
        observed_inside = not state["returned"]
        thread.join()
    finally:
        sys.setswitchinterval(interval)
    assert observed_inside
    assert state["returned"] and state["result"]
