"""The Repo class: construction, the write methods, their argument rules and errors,
the repository file, the shared lock (threads, poisoning) and update_node's rules."""

import inspect
import threading
import uuid

import pytest

import _vesk_testing

import pyvesk
from pyvesk import Repo, VeskError

NOT_INITIALIZED = "repo: repository not initialized (op-heads store is empty)"
POISONED = "internal repo mutex was poisoned by a previous panic"


def node(repo, node_id):
    """The query row of `node_id` at the head (None when absent)."""
    return next((r for r in repo.query() if r["node_id"] == node_id), None)


# ---- the class and its methods

def test_class_surface():
    assert Repo.__module__ == "pyvesk"
    assert Repo.__doc__.startswith("A vesk repository, pinned at the current head operation.\n\n")
    assert Repo.__doc__.endswith(
        "so that Python-side mutation (commit) can swap in\n"
        "the new head view in place. All methods are thread-safe; the mutex\n"
        "only contends under simultaneous writes, which is rare in typical\n"
        "single-agent Python use.")
    with pytest.raises(TypeError):
        Repo()
    with pytest.raises(TypeError):
        type("Sub", (Repo,), {})


@pytest.mark.parametrize("name, signature, doc_start", [
    ("init_memory", "()", "Initialise a fresh in-memory repository."),
    ("open_or_init", "(path)", "Open (or initialise) a repository"),
    ("op_id", "($self)", "Current operation ID as a CID string."),
    ("head_commit_cid", "($self)", "CID string of the current head commit"),
    ("commit_node",
     "($self, author, message, ntype, summary=None, props=None, content=None)",
     "Commit a single node in one round trip."),
    ("delete_node", "($self, author, message, id)", "Remove a node by UUID and commit."),
    ("update_node", "($self, author, message, id, *, summary=None, props=None)",
     "Supersede an existing node's summary"),
    ("transaction", "($self, author, message)", "Open a write transaction."),
    ("query", "($self, label=None, where_eq=None, limit=None)", "Structured query:"),
    ("retrieve",
     "($self, text=None, label=None, vector=None, model=None, token_budget=None, "
     "limit=None, vector_weight=None)",
     "Retrieve ranked, rendered nodes under a token budget."),
])
def test_method_signatures_and_docs(name, signature, doc_start):
    method = getattr(Repo, name)
    assert method.__text_signature__ == signature
    assert method.__doc__.startswith(doc_start)
    inspect.signature(method)  # parses


def test_update_node_arguments_after_id_are_keyword_only(repo):
    node_id = repo.commit_node("a", "m", "Node")
    with pytest.raises(TypeError):
        repo.update_node("a", "m", node_id, "positional summary")


# ---- init_memory, op_id, head_commit_cid, commit_node

def test_fresh_repo_then_one_commit(repo):
    assert repo.head_commit_cid() is None
    first_op = repo.op_id()
    assert first_op.startswith("bafyrei") and len(first_op) == 59
    node_id = repo.commit_node("agent", "remember", "Memory", "Alice lives in Berlin",
                               {"city": "Berlin"}, b"raw")
    assert str(uuid.UUID(node_id)) == node_id and uuid.UUID(node_id).version == 7
    head = repo.head_commit_cid()
    assert head.startswith("bafyrei") and len(head) == 59
    assert repo.op_id() != first_op
    assert node(repo, node_id) == {"node_id": node_id, "ntype": "Node",
                                   "summary": "Alice lives in Berlin",
                                   "props": {"city": "Berlin"}}


@pytest.mark.parametrize("kwargs, summary, props, content", [
    ({}, None, {}, None),
    ({"summary": None, "props": None, "content": None}, None, {}, None),
    ({"summary": ""}, "", {}, None),                       # empty but present
    ({"content": b""}, None, {}, b""),                     # empty but present
    ({"props": {}}, None, {}, None),
    ({"props": {"b": 2, "a": None}}, None, {"a": None, "b": 2}, None),
])
def test_commit_node_optional_arguments(repo, kwargs, summary, props, content):
    node_id = repo.commit_node("a", "m", "Node", **kwargs)
    fields = _vesk_testing.node_fields(repo, node_id)
    assert (fields["summary"], fields["props"], fields["content"]) == (summary, props, content)
    assert fields["sparse_embed"] is None and fields["context_sentence"] is None
    assert fields["extra"] == {}


@pytest.mark.parametrize("kwargs, argument", [
    ({"author": 1}, "author"),
    ({"message": b"m"}, "message"),
    ({"ntype": None}, None),              # required: None counts as not given
    ({"summary": 3}, "summary"),
    ({"props": [("a", 1)]}, "props"),
    ({"props": {1: "x"}}, "props"),
    ({"content": bytearray(b"x")}, "content"),
    ({"content": "text"}, "content"),
])
def test_commit_node_argument_types(repo, kwargs, argument):
    args = {"author": "a", "message": "m", "ntype": "Node", **kwargs}
    before = repo.op_id()
    with pytest.raises(TypeError) as info:
        repo.commit_node(**args)
    if argument:
        assert f"argument '{argument}'" in str(info.value)
    assert repo.op_id() == before


def test_commit_node_unsupported_value_stages_nothing(repo):
    before = repo.op_id()
    with pytest.raises(ValueError, match=r"^unsupported prop value type \(use str, int, "
                                         r"float, bool, or None\)$"):
        repo.commit_node("a", "m", "Node", props={"ok": 1, "bad": [1]})
    assert repo.op_id() == before


def test_conversions_run_before_the_lock_is_taken(repo):
    """A value's own conversion method may use the same repository (it runs before the
    write takes the lock) or change the dict being read (which ends the call)."""
    inner = []

    class Writes:
        def __float__(self):
            inner.append(repo.commit_node("a", "inner", "Node", "inner"))
            repo.query()
            return 1.5

    outer = repo.commit_node("a", "outer", "Node", "outer", {"w": Writes()})
    assert {r["node_id"]: r["props"] for r in repo.query()} == {inner[0]: {}, outer: {"w": 1.5}}

    props = {}

    class Grows:
        def __float__(self):
            props["added"] = 1
            return 1.0

    props["g"] = Grows()
    before = repo.op_id()
    with pytest.raises(RuntimeError, match="changed size"):
        repo.commit_node("a", "m", "Node", props=props)
    assert repo.op_id() == before


def test_failed_commit_keeps_the_handle_and_the_repo_usable(repo):
    repo.commit_node("a", "m", "Node", "kept")
    before = (repo.op_id(), repo.head_commit_cid())
    with pytest.raises(ValueError) as info:
        repo.commit_node("a", "m", "Node", props={"x": float("nan")})
    assert type(info.value) is ValueError
    assert str(info.value) == "codec: encode: Float must be a finite number, not Infinity or NaN"
    assert (repo.op_id(), repo.head_commit_cid()) == before
    repo.commit_node("a", "m", "Node", props={"x": 1.5})
    assert repo.op_id() != before[0]
    assert len(repo.query()) == 2


# ---- delete_node and update_node: ids

def spellings(node_id):
    return [node_id, node_id.upper(), "{" + node_id + "}", "urn:uuid:" + node_id,
            node_id.replace("-", "")]


@pytest.mark.parametrize("spelling", range(5))
def test_delete_node_accepts_every_uuid_spelling(repo, spelling):
    node_id = repo.commit_node("a", "m", "Node", "doomed")
    before = repo.op_id()
    assert repo.delete_node("a", "forget", spellings(node_id)[spelling]) is True
    assert repo.op_id() != before
    assert node(repo, node_id) is None


@pytest.mark.parametrize("spelling", range(5))
def test_update_node_accepts_every_uuid_spelling(repo, spelling):
    node_id = repo.commit_node("a", "m", "Node", "old")
    assert repo.update_node("a", "m", spellings(node_id)[spelling], summary="new") == node_id
    assert node(repo, node_id)["summary"] == "new"


def test_delete_node_of_an_unknown_id_still_commits(repo):
    before = repo.op_id()
    assert repo.delete_node("a", "m", str(uuid.uuid4())) is False
    assert repo.op_id() != before
    assert repo.head_commit_cid() is not None


@pytest.mark.parametrize("bad", [
    "", "not-a-uuid", "0123456789abcdef0123456789abcdeg", "{0123}",
    "01234567-89ab-cdef-0123-456789abcdef0", "01234567+89ab-cdef-0123-456789abcdef",
])
@pytest.mark.parametrize("method", ["delete_node", "update_node"])
def test_invalid_uuid(repo, method, bad):
    before = repo.op_id()
    with pytest.raises(ValueError, match="^invalid UUID: .+"):
        getattr(repo, method)("a", "m", bad)
    assert repo.op_id() == before


@pytest.mark.parametrize("given", [
    "0190d6a8-5b6a-7c3e-8f00-000000000001",
    "0190D6A8-5B6A-7C3E-8F00-000000000001",
    "{0190d6a8-5b6a-7c3e-8f00-000000000001}",
])
def test_update_node_of_an_absent_node(repo, given):
    repo.commit_node("a", "m", "Node")
    before = repo.op_id()
    with pytest.raises(KeyError) as info:
        repo.update_node("a", "m", given, summary="x")
    assert info.value.args == ("no node with id=" + given,)
    assert repo.op_id() == before


# ---- update_node: what the new version keeps

@pytest.mark.parametrize("kwargs, summary, props", [
    ({}, "old", {"k": 1, "j": "x"}),
    ({"summary": None, "props": None}, "old", {"k": 1, "j": "x"}),
    ({"summary": ""}, None, {"k": 1, "j": "x"}),
    ({"summary": "new"}, "new", {"k": 1, "j": "x"}),
    ({"props": {}}, "old", {}),
    ({"props": {"z": True}}, "old", {"z": True}),
])
def test_update_node_summary_and_props(repo, kwargs, summary, props):
    node_id = repo.commit_node("a", "m", "Node", "old", {"k": 1, "j": "x"}, b"body")
    before = repo.op_id()
    assert repo.update_node("a", "m", node_id, **kwargs) == node_id
    assert repo.op_id() != before  # a new version even when nothing changes
    fields = _vesk_testing.node_fields(repo, node_id)
    assert (fields["summary"], fields["props"]) == (summary, props)
    assert (fields["ntype"], fields["content"]) == ("Node", b"body")


def test_update_node_keeps_the_fields_it_does_not_change(repo):
    node_id = _vesk_testing.commit_foreign_node(repo)
    repo.update_node("a", "m", node_id.upper(), summary="rewritten", props={"n": 2})
    fields = _vesk_testing.node_fields(repo, node_id)
    assert fields == {
        "ntype": "Document",
        "summary": "rewritten",
        "props": {"n": 2},
        "content": b"payload",
        "sparse_embed": ([1, 5], [0.5, 0.25], "vocab-1"),
        "context_sentence": "From the unit tests.",
        "extra": {"x_future": "kept"},
    }


def test_update_node_argument_types(repo):
    node_id = repo.commit_node("a", "m", "Node")
    with pytest.raises(TypeError, match="argument 'summary'"):
        repo.update_node("a", "m", node_id, summary=1)
    with pytest.raises(TypeError, match="argument 'props'"):
        repo.update_node("a", "m", node_id, props=[1])
    with pytest.raises(TypeError, match="argument 'id'"):
        repo.update_node("a", "m", uuid.UUID(node_id))


# ---- the repository file

def test_open_or_init_creates_then_reopens(tmp_path):
    path = tmp_path / "sub" / "memory.vesk"
    first = Repo.open_or_init(str(path))
    assert path.exists()
    assert first.head_commit_cid() is None
    node_id = first.commit_node("a", "m", "Node", "persisted")
    op = first.op_id()
    del first
    again = Repo.open_or_init(str(path))
    assert again.op_id() == op
    assert [r["node_id"] for r in again.query()] == [node_id]
    del again
    assert Repo.open_or_init(str(path)).op_id() == op


def test_open_or_init_of_an_empty_file_keeps_the_same_op_id(tmp_path):
    path = str(tmp_path / "empty.vesk")
    op = Repo.open_or_init(path).op_id()
    assert Repo.open_or_init(path).op_id() == op


def test_second_open_of_an_open_file_fails(tmp_path):
    path = str(tmp_path / "locked.vesk")
    first = Repo.open_or_init(path)
    with pytest.raises(VeskError, match="^store: .*already open"):
        Repo.open_or_init(path)
    # The repository handle open since before is unaffected.
    first.commit_node("a", "m", "Node")
    tx = first.transaction("a", "m")
    del first
    # A transaction keeps the file open too.
    with pytest.raises(VeskError):
        Repo.open_or_init(path)
    del tx
    Repo.open_or_init(path)


def test_open_or_init_argument_errors(tmp_path):
    with pytest.raises(TypeError, match="argument 'path'"):
        Repo.open_or_init(tmp_path)
    with pytest.raises(TypeError):
        Repo.open_or_init()
    with pytest.raises(VeskError, match="^store: "):
        Repo.open_or_init(str(tmp_path))  # a directory is no repository file


# ---- the shared lock

def test_threads_commit_and_read_one_repo(repo):
    writers, per_writer = 4, 25
    seed = repo.commit_node("w", "seed", "Node")  # readers query from the start
    written = [[] for _ in range(writers)]
    errors = []
    done = threading.Event()

    def write(index):
        try:
            for i in range(per_writer):
                if i % 5 == 0:
                    with repo.transaction("w", "batch") as tx:
                        written[index].append(tx.add_node("Node", f"{index}-{i}-tx"))
                else:
                    written[index].append(repo.commit_node("w", "m", "Node", f"{index}-{i}"))
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    def read():
        try:
            while not done.is_set():
                repo.query()
                repo.op_id()
                repo.head_commit_cid()
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=write, args=(i,)) for i in range(writers)]
    readers = [threading.Thread(target=read) for _ in range(2)]
    for t in readers + threads:
        t.start()
    for t in threads:
        t.join()
    done.set()
    for t in readers:
        t.join()
    assert errors == []
    expected = {node_id for ids in written for node_id in ids}
    assert len(expected) == writers * per_writer
    assert {r["node_id"] for r in repo.query()} == expected | {seed}


def test_a_fatal_failure_under_the_lock_poisons_it(repo):
    tx = repo.transaction("a", "m")
    tx.add_node("Node")
    with pytest.raises(VeskError, match="^internal error: simulated failure"):
        _vesk_testing.fail_while_locked(repo)
    calls = [
        lambda: repo.op_id(),
        lambda: repo.head_commit_cid(),
        lambda: repo.commit_node("a", "m", "Node"),
        lambda: repo.delete_node("a", "m", str(uuid.uuid4())),
        lambda: repo.update_node("a", "m", str(uuid.uuid4())),
        lambda: repo.query(),
        lambda: repo.retrieve(vector=[1.0], model="m"),
        lambda: tx.commit(),
    ]
    for call in calls:
        with pytest.raises(VeskError) as info:
            call()
        assert str(info.value) == POISONED
    assert tx.pending_count() == 1  # the refused commit took nothing
    assert pyvesk.Repo.init_memory().op_id()  # other repositories are unaffected
