"""Bad input at the Python boundary, as one table: wrong types for every argument of
every method of Repo and Transaction, unencodable text, out-of-range numbers, NaN and
infinities, empty and very large vectors, spent transactions and unusable paths. Each
case must raise its specific exception class (never crash, never a wrong class), and
afterwards the repository still works and holds everything committed before."""

import os
import re

import _vesk_testing

import pyvesk
from pyvesk import VeskError

LONE = "\ud800"  # a lone surrogate: a str that has no UTF-8 form
NAN = float("nan")
INF = float("inf")
HUGE = 2**200
ABSENT_ID = "00000000-0000-7000-8000-000000000000"
MILLION = [0.5] * 10**6


class Ctx:
    """What the cases act on: a repository file with seeded nodes and embeddings."""

    def __init__(self, tmp_path):
        self.dir = tmp_path
        self.path = os.fspath(tmp_path / "repo.vesk")
        self.repo = pyvesk.Repo.open_or_init(self.path)
        self.node = self.repo.commit_node("a", "seed", "Memory", "first", {"n": 1},
                                          b"body")
        with self.repo.transaction("a", "seed embeddings") as tx:
            self.embedded = tx.add_node("Memory", summary="embedded")
            tx.add_embedding_f32("m", [1.0, 0.0, 0.0, 0.0])

    def tx(self, nodes=0):
        """A fresh transaction with `nodes` add_node calls done."""
        tx = self.repo.transaction("a", "case")
        for _ in range(nodes):
            tx.add_node("Memory")
        return tx

    def committed_tx(self):
        tx = self.tx(1)
        tx.commit()
        return tx

    def commit(self, **kwargs):
        args = {"author": "a", "message": "m", "ntype": "Memory", **kwargs}
        return self.repo.commit_node(**args)

    def update(self, **kwargs):
        args = {"author": "a", "message": "m", "id": self.node, **kwargs}
        return self.repo.update_node(**args)

    def retrieve(self, **kwargs):
        return self.repo.retrieve(**{"vector": [1.0, 0.0, 0.0, 0.0], "model": "m", **kwargs})

    def embed(self, values, model="m"):
        tx = self.tx(1)
        tx.add_embedding_f32(model, values)
        return tx.commit()


def unlinked_then_used(c):
    """A repository file deleted while open: the open repository keeps working on it."""
    path = os.fspath(c.dir / "gone.vesk")
    repo = pyvesk.Repo.open_or_init(path)
    node = repo.commit_node("a", "before", "Memory", "kept")
    os.remove(path)
    repo.commit_node("a", "after", "Memory", "also kept")
    assert {r["node_id"] for r in repo.query()} >= {node}
    raise LookupError("still usable")  # the expected outcome, reported as a marker


def nan_at_commit(c):
    """NaN passes the conversion; encoding the node at commit rejects it."""
    tx = c.tx()
    tx.add_node("T", props={"a": NAN})
    return tx.commit()


def read_only_location(c):
    locked = c.dir / "locked"
    locked.mkdir()
    locked.chmod(0o500)
    try:
        return pyvesk.Repo.open_or_init(os.fspath(locked / "repo.vesk"))
    finally:
        locked.chmod(0o700)


# (case id, action on a Ctx, expected exception class, regex its message must match)
CASES = [
    # Repo.init_memory / op_id / head_commit_cid take no arguments.
    ("init_memory arg", lambda c: pyvesk.Repo.init_memory(1), TypeError, ""),
    ("op_id arg", lambda c: c.repo.op_id(1), TypeError, ""),
    ("head_commit_cid kwarg", lambda c: c.repo.head_commit_cid(x=1), TypeError, ""),
    ("no public constructor", lambda c: pyvesk.Repo(), TypeError, ""),
    # open_or_init(path)
    ("path int", lambda c: pyvesk.Repo.open_or_init(1), TypeError, "argument 'path'"),
    ("path bytes", lambda c: pyvesk.Repo.open_or_init(b"x"), TypeError, "argument 'path'"),
    ("path pathlib", lambda c: pyvesk.Repo.open_or_init(c.dir / "p"), TypeError, "'path'"),
    ("path missing", lambda c: pyvesk.Repo.open_or_init(), TypeError, "path"),
    ("path surrogate", lambda c: pyvesk.Repo.open_or_init(LONE), UnicodeEncodeError, ""),
    ("path NUL", lambda c: pyvesk.Repo.open_or_init(os.fspath(c.dir / "a\0b")),
     VeskError, "path contains a NUL byte"),
    ("path empty", lambda c: pyvesk.Repo.open_or_init(""), VeskError, "^store: "),
    ("path directory", lambda c: pyvesk.Repo.open_or_init(os.fspath(c.dir)), VeskError,
     "^store: "),
    ("path not a repository", lambda c: (c.dir.joinpath("t").write_bytes(b"x" * 8192),
                                         pyvesk.Repo.open_or_init(os.fspath(c.dir / "t"))),
     VeskError, "^store: "),
    ("path already open", lambda c: pyvesk.Repo.open_or_init(c.path), VeskError,
     "already open"),
    ("path under a file", lambda c: pyvesk.Repo.open_or_init(c.path + "/sub/r.vesk"),
     VeskError, "^store: "),
    ("file deleted while open", unlinked_then_used, LookupError, "still usable"),
    # commit_node(author, message, ntype, summary=None, props=None, content=None)
    ("author int", lambda c: c.commit(author=1), TypeError, "argument 'author'"),
    ("message bytes", lambda c: c.commit(message=b"m"), TypeError, "argument 'message'"),
    ("ntype list", lambda c: c.commit(ntype=["Memory"]), TypeError, "argument 'ntype'"),
    ("summary int", lambda c: c.commit(summary=5), TypeError, "argument 'summary'"),
    ("props list", lambda c: c.commit(props=[("a", 1)]), TypeError, "argument 'props'"),
    ("content str", lambda c: c.commit(content="body"), TypeError, "argument 'content'"),
    ("content bytearray", lambda c: c.commit(content=bytearray(b"x")), TypeError,
     "argument 'content'"),
    ("author surrogate", lambda c: c.commit(author=LONE), UnicodeEncodeError, ""),
    ("summary surrogate", lambda c: c.commit(summary="a" + LONE), UnicodeEncodeError, ""),
    ("ntype surrogate", lambda c: c.commit(ntype=LONE), UnicodeEncodeError, ""),
    ("props key int", lambda c: c.commit(props={1: 1}), TypeError, "argument 'props'"),
    ("props key surrogate", lambda c: c.commit(props={LONE: 1}), UnicodeEncodeError, ""),
    ("props value surrogate", lambda c: c.commit(props={"a": LONE}), UnicodeEncodeError,
     ""),
    ("props value list", lambda c: c.commit(props={"a": [1]}), ValueError, "unsupported"),
    ("props value bytes", lambda c: c.commit(props={"a": b"x"}), ValueError, "unsupported"),
    ("props value beyond float", lambda c: c.commit(props={"a": 2**2000}), ValueError,
     "unsupported"),
    ("props value NaN", lambda c: c.commit(props={"a": NAN}), ValueError, "^codec: "),
    ("props value inf", lambda c: c.commit(props={"a": INF}), ValueError, "^codec: "),
    ("props value -inf", lambda c: c.commit(props={"a": -INF}), ValueError, "^codec: "),
    ("too many positional", lambda c: c.repo.commit_node("a", "m", "T", None, None, None, 1),
     TypeError, ""),
    ("unexpected keyword", lambda c: c.commit(label="x"), TypeError, "label"),
    ("argument twice", lambda c: c.repo.commit_node("a", "m", "T", author="b"), TypeError,
     "author"),
    ("keyword surrogate", lambda c: c.repo.commit_node("a", "m", "T", **{LONE: 1}),
     TypeError, "unexpected keyword argument"),
    # delete_node(author, message, id)
    ("delete id int", lambda c: c.repo.delete_node("a", "m", 1), TypeError, "argument 'id'"),
    ("delete id bad", lambda c: c.repo.delete_node("a", "m", "nope"), ValueError,
     "^invalid UUID: "),
    ("delete id empty", lambda c: c.repo.delete_node("a", "m", ""), ValueError,
     "^invalid UUID: "),
    ("delete id surrogate", lambda c: c.repo.delete_node("a", "m", LONE), UnicodeEncodeError,
     ""),
    ("delete author None", lambda c: c.repo.delete_node(None, "m", c.node), TypeError,
     "author"),
    # update_node(author, message, id, *, summary=None, props=None)
    ("update absent", lambda c: c.update(id=ABSENT_ID), KeyError, "no node with id="),
    ("update id int", lambda c: c.update(id=7), TypeError, "argument 'id'"),
    ("update summary positional", lambda c: c.repo.update_node("a", "m", c.node, "s"),
     TypeError, ""),
    ("update summary bytes", lambda c: c.update(summary=b"s"), TypeError,
     "argument 'summary'"),
    ("update props tuple", lambda c: c.update(props=(("a", 1),)), TypeError,
     "argument 'props'"),
    ("update props NaN", lambda c: c.update(props={"a": NAN}), ValueError, "^codec: "),
    ("update props object", lambda c: c.update(props={"a": object()}), ValueError,
     "unsupported"),
    ("update message surrogate", lambda c: c.update(message=LONE), UnicodeEncodeError, ""),
    # transaction(author, message)
    ("transaction author int", lambda c: c.repo.transaction(1, "m"), TypeError,
     "argument 'author'"),
    ("transaction message missing", lambda c: c.repo.transaction("a"), TypeError,
     "message"),
    # query(label=None, where_eq=None, limit=None)
    ("query label int", lambda c: c.repo.query(label=1), TypeError, "argument 'label'"),
    ("query where_eq list", lambda c: c.repo.query(where_eq=[("n", 1)]), TypeError,
     "argument 'where_eq'"),
    ("query where_eq two", lambda c: c.repo.query(where_eq={"a": 1, "b": 2}), ValueError,
     "at most one key"),
    ("query where_eq key int", lambda c: c.repo.query(where_eq={1: 1}), TypeError, ""),
    ("query where_eq value list", lambda c: c.repo.query(where_eq={"n": [1]}), ValueError,
     "unsupported"),
    ("query where_eq surrogate", lambda c: c.repo.query(where_eq={"n": LONE}),
     UnicodeEncodeError, ""),
    ("query limit negative", lambda c: c.repo.query(limit=-1), OverflowError, "'limit'"),
    ("query limit huge", lambda c: c.repo.query(limit=HUGE), OverflowError, "'limit'"),
    ("query limit str", lambda c: c.repo.query(limit="1"), TypeError, "argument 'limit'"),
    ("query limit float", lambda c: c.repo.query(limit=1.0), TypeError, "argument 'limit'"),
    # retrieve(text=None, label=None, vector=None, model=None, token_budget=None,
    #          limit=None, vector_weight=None)
    ("retrieve text int", lambda c: c.retrieve(text=1), TypeError, "argument 'text'"),
    ("retrieve label bytes", lambda c: c.retrieve(label=b"L"), TypeError,
     "argument 'label'"),
    ("retrieve model int", lambda c: c.retrieve(model=1), TypeError, "argument 'model'"),
    ("retrieve model surrogate", lambda c: c.retrieve(model=LONE), UnicodeEncodeError, ""),
    ("retrieve vector str", lambda c: c.retrieve(vector="1.0"), TypeError,
     "argument 'vector'"),
    ("retrieve vector int", lambda c: c.retrieve(vector=1), TypeError, "argument 'vector'"),
    ("retrieve vector dict", lambda c: c.retrieve(vector={0: 1.0}), TypeError,
     "argument 'vector'"),
    ("retrieve vector element str", lambda c: c.retrieve(vector=[1.0, "x"]), TypeError,
     "element 1"),
    ("retrieve vector element huge", lambda c: c.retrieve(vector=[HUGE**10]),
     OverflowError, "element 0"),
    ("retrieve vector without model", lambda c: c.repo.retrieve(vector=[1.0]), ValueError,
     "pass `model`"),
    ("retrieve vector empty", lambda c: c.retrieve(vector=[]), ValueError,
     "^repo: vector dim mismatch"),
    ("retrieve vector enormous", lambda c: c.retrieve(vector=MILLION), ValueError,
     "^repo: vector dim mismatch"),
    ("retrieve no selector", lambda c: c.repo.retrieve(), ValueError, "^repo: retrieve: "),
    ("retrieve budget negative", lambda c: c.retrieve(token_budget=-1), OverflowError,
     "'token_budget'"),
    ("retrieve budget 2**32", lambda c: c.retrieve(token_budget=2**32), OverflowError,
     "'token_budget'"),
    ("retrieve budget float", lambda c: c.retrieve(token_budget=10.0), TypeError,
     "argument 'token_budget'"),
    ("retrieve limit huge", lambda c: c.retrieve(limit=-HUGE), OverflowError, "'limit'"),
    ("retrieve weight str", lambda c: c.retrieve(vector_weight="1"), TypeError,
     "'vector_weight'"),
    ("retrieve weight huge", lambda c: c.retrieve(vector_weight=HUGE**10), OverflowError,
     "'vector_weight'"),
    # Transaction.add_node(ntype, summary=None, props=None, content=None)
    ("tx ntype int", lambda c: c.tx().add_node(1), TypeError, "argument 'ntype'"),
    ("tx ntype missing", lambda c: c.tx().add_node(), TypeError, "ntype"),
    ("tx summary list", lambda c: c.tx().add_node("T", ["s"]), TypeError,
     "argument 'summary'"),
    ("tx props str", lambda c: c.tx().add_node("T", props="a=1"), TypeError,
     "argument 'props'"),
    ("tx props value dict", lambda c: c.tx().add_node("T", props={"a": {}}), ValueError,
     "unsupported"),
    ("tx content memoryview", lambda c: c.tx().add_node("T", content=memoryview(b"x")),
     TypeError, "argument 'content'"),
    ("tx summary surrogate", lambda c: c.tx().add_node("T", LONE), UnicodeEncodeError, ""),
    ("tx props NaN at commit", nan_at_commit, ValueError, "^codec: "),
    # Transaction.add_embedding_f32(model, values)
    ("embedding before add_node", lambda c: c.tx().add_embedding_f32("m", [1.0]),
     ValueError, "call add_node\\(\\) first"),
    ("embedding model int", lambda c: c.tx(1).add_embedding_f32(1, [1.0]), TypeError,
     "argument 'model'"),
    ("embedding model surrogate", lambda c: c.tx(1).add_embedding_f32(LONE, [1.0]),
     UnicodeEncodeError, ""),
    ("embedding values str", lambda c: c.tx(1).add_embedding_f32("m", "1"), TypeError,
     "argument 'values'"),
    ("embedding values None", lambda c: c.tx(1).add_embedding_f32("m", None), TypeError,
     "values"),
    ("embedding values set", lambda c: c.tx(1).add_embedding_f32("m", {1.0}), TypeError,
     "argument 'values'"),
    ("embedding element None", lambda c: c.tx(1).add_embedding_f32("m", [None]), TypeError,
     "element 0"),
    ("embedding element huge", lambda c: c.tx(1).add_embedding_f32("m", [HUGE**10]),
     OverflowError, "element 0"),
    ("embedding empty", lambda c: c.embed([], model="empty"), ValueError,
     "^embedding for model 'empty' is empty; it needs at least one element$"),
    ("embedding NaN", lambda c: c.embed([NAN, 0.0], model="odd"), ValueError,
     "^embedding for model 'odd' has nan at index 0; every element must be finite$"),
    ("embedding inf", lambda c: c.embed([0.0, INF], model="odd"), ValueError,
     "has inf at index 1"),
    ("embedding -inf", lambda c: c.embed([-INF], model="odd"), ValueError,
     "has -inf at index 0"),
    ("embedding beyond f32", lambda c: c.embed([1.0, 1e39], model="odd"), ValueError,
     "has inf at index 1"),
    ("embedding of another length than the model's", lambda c: c.embed([1.0, 0.0]),
     ValueError, "^embedding for model 'm' has length 2; the model's vectors have length 4$"),
    ("embedding of another length, named node",
     lambda c: c.tx().add_embedding_f32("m", [1.0] * 5, node=c.node), ValueError,
     "model 'm' has length 5; the model's vectors have length 4"),
    # Transaction.commit / pending_count / __enter__ / __exit__
    ("commit twice", lambda c: c.committed_tx().commit(), VeskError,
     "^transaction already committed$"),
    ("enter after commit", lambda c: c.committed_tx().__enter__(), VeskError,
     "already been committed"),
    ("commit arg", lambda c: c.tx().commit(1), TypeError, ""),
    ("pending_count arg", lambda c: c.tx().pending_count(1), TypeError, ""),
    ("exit too many", lambda c: c.tx().__exit__(None, None, None, None), TypeError, ""),
    ("add_node after commit", lambda c: c.committed_tx().add_node("T"), VeskError,
     "^transaction already committed$"),
    ("add_embedding_f32 after commit",
     lambda c: c.committed_tx().add_embedding_f32("m", [1.0] * 4, node=c.node), VeskError,
     "^transaction already committed$"),
    ("update_node after commit", lambda c: c.committed_tx().update_node(c.node, summary="x"),
     VeskError, "^transaction already committed$"),
    ("delete_node after commit", lambda c: c.committed_tx().delete_node(c.node), VeskError,
     "^transaction already committed$"),
    ("add_edge after commit", lambda c: c.committed_tx().add_edge(c.node, c.node, "e"),
     VeskError, "^transaction already committed$"),
    ("remove_edge after commit", lambda c: c.committed_tx().remove_edge(c.node), VeskError,
     "^transaction already committed$"),
    # search settings
    ("search rrf_k negative", lambda c: c.repo.search(vector=[1.0] * 4, model="m", rrf_k=-1),
     ValueError, r"rrf_k must be in \[0, inf\), got -1\.0"),
    ("search weight NaN", lambda c: c.repo.search(vector=[1.0] * 4, model="m",
                                                  vector_weight=NAN),
     ValueError, r"vector_weight must be in \[0, inf\), got nan"),
    ("search ppr iterations", lambda c: c.repo.search(
        vector=[1.0] * 4, model="m", expand={"ppr": {"max_iterations": 4 * 10**9}}),
     ValueError, r"max_iterations must be in 0\.\.1000"),
    # Repo.open creates the file, not its folders
    ("open in a missing folder",
     lambda c: pyvesk.Repo.open(os.fspath(c.dir / "no" / "such" / "x.vesk")), VeskError,
     r"^store: io: folder not found: .*/no/such \(Repo\.open creates only the repository file\)$"),
    ("no transaction constructor", lambda c: pyvesk.Transaction(), TypeError, ""),
]
if os.geteuid() != 0:  # root can write anywhere
    CASES.append(("path read-only", read_only_location, VeskError, "^store: "))


# Accepted edge values: each must succeed (the repository stays consistent).
ACCEPTED = [
    ("props value 2**200 becomes a float", lambda c: c.commit(props={"a": HUGE})),
    ("props value -2**200 becomes a float", lambda c: c.commit(props={"a": -HUGE})),
    ("props int64 bounds", lambda c: c.commit(props={"lo": -2**63, "hi": 2**63 - 1})),
    ("empty strings", lambda c: c.commit(author="", message="", ntype="", summary="",
                                         props={"": ""}, content=b"")),
    ("embedding enormous", lambda c: c.embed(MILLION, model="huge")),
    ("retrieve NaN vector", lambda c: c.retrieve(vector=[NAN, 0.0, 0.0, 0.0])),
    ("retrieve inf vector", lambda c: c.retrieve(vector=[INF, 1.0, 0.0, 0.0])),
    ("retrieve NaN weight", lambda c: c.retrieve(vector_weight=NAN)),
    ("retrieve odd model", lambda c: c.retrieve(model="odd")),
    ("retrieve enormous model", lambda c: c.retrieve(vector=MILLION, model="huge")),
    ("retrieve absent model", lambda c: c.retrieve(model="absent")),
    ("retrieve zero budget and limit", lambda c: c.retrieve(token_budget=0, limit=0)),
    ("query where_eq NaN", lambda c: c.repo.query(where_eq={"n": NAN})),
    ("query where_eq huge", lambda c: c.repo.query(where_eq={"n": HUGE})),
]


def test_bad_input_table(tmp_path, capsys):
    c = Ctx(tmp_path)
    before = {r["node_id"]: r for r in c.repo.query()}
    wrong = []
    for case, action, cls, pattern in CASES:
        try:
            action(c)
        except BaseException as error:  # noqa: BLE001 - compared below
            if type(error) is not cls:
                wrong.append(f"{case}: {type(error).__name__}: {error}")
            elif not re.search(pattern, str(error)):
                wrong.append(f"{case}: message {str(error)!r} does not match {pattern!r}")
        else:
            wrong.append(f"{case}: no exception")
    for case, action in ACCEPTED:
        try:
            action(c)
        except BaseException as error:  # noqa: BLE001
            wrong.append(f"{case}: {type(error).__name__}: {error}")
    with capsys.disabled():
        print(f"\nbad input: {len(CASES)} rejected cases, {len(ACCEPTED)} accepted edge cases")
    assert not wrong, "\n".join(wrong)

    # Still usable, and everything committed before is there unchanged.
    after = {r["node_id"]: r for r in c.repo.query()}
    assert all(after[node] == row for node, row in before.items())
    assert _vesk_testing.node_fields(c.repo, c.node)["content"] == b"body"
    assert [i.node_id for i in c.retrieve()][:1] == [c.embedded]
    new = c.commit(summary="after the table")
    assert c.repo.query(limit=10**6) and new in {r["node_id"] for r in c.repo.query()}
    assert _vesk_testing.repo_fsck(c.repo)["problems"] == []

