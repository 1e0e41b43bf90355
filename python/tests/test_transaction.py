"""The Transaction class: staging, commit, the context-manager protocol, embedding
attachment and the exclusive use of one object."""

import struct

import pytest

from pyvesk import Transaction, VeskError

ALREADY_COMMITTED = "transaction already committed"
ENTER_COMMITTED = ("transaction has already been committed; open a new one via "
                   "repo.transaction(...)")
CALL_ADD_NODE_FIRST = "add_embedding_f32(): call add_node() first"


def test_class_surface():
    assert Transaction.__module__ == "pyvesk"
    assert Transaction.__doc__ == (
        "A write transaction returned by `Repo.transaction(...)`. Usable as a\n"
        "context manager:\n\n"
        "```python\n"
        "with repo.transaction(author=\"me\", message=\"seed\") as tx:\n"
        "    tx.add_node(ntype=\"Memory\", summary=\"Alice lives in Berlin\")\n"
        "    tx.add_node(ntype=\"Memory\", summary=\"Bob moved to Paris\")\n"
        "# commit happens here on clean exit; on exception, nothing is committed.\n"
        "```")
    signatures = {
        "add_node": "($self, ntype, summary=None, props=None, content=None)",
        "add_embedding_f32": "($self, model, values)",
        "commit": "($self)",
        "pending_count": "($self)",
        "__enter__": "($self)",
        "__exit__": "($self, exc_type=None, exc_value=None, traceback=None)",
    }
    for name, signature in signatures.items():
        assert getattr(Transaction, name).__text_signature__ == signature
    with pytest.raises(TypeError):
        Transaction()


def test_add_node_stages_without_touching_the_repo(repo):
    tx = repo.transaction("agent", "seed")
    before = repo.op_id()
    first = tx.add_node("Memory", "Alice lives in Berlin", {"n": 1}, b"x")
    second = tx.add_node(ntype="Memory", summary="Bob moved to Paris")
    assert first != second and len(first) == 36
    assert tx.pending_count() == 2
    assert repo.op_id() == before and repo.head_commit_cid() is None
    op = tx.commit()
    assert op == repo.op_id() != before
    assert tx.pending_count() == 0
    rows = repo.query()
    assert [r["node_id"] for r in rows] == sorted([first, second])
    assert {r["summary"] for r in rows} == {"Alice lives in Berlin", "Bob moved to Paris"}


def test_with_block_commits_on_clean_exit(repo):
    before = repo.op_id()
    with repo.transaction("me", "seed") as tx:
        assert isinstance(tx, Transaction)
        node_id = tx.add_node("Memory", "inside")
    assert repo.op_id() != before
    assert [r["node_id"] for r in repo.query()] == [node_id]
    with pytest.raises(VeskError) as info:
        tx.commit()
    assert str(info.value) == ALREADY_COMMITTED
    with pytest.raises(VeskError) as info:
        with tx:
            pass
    assert str(info.value) == ENTER_COMMITTED


def test_with_block_that_adds_nothing_commits_nothing(repo):
    before = repo.op_id()
    with repo.transaction("me", "nothing") as tx:
        pass
    assert repo.op_id() == before
    assert tx.commit() != before  # still open: an explicit empty commit is allowed


def test_with_block_that_raises_writes_nothing(repo):
    before = repo.op_id()
    tx = repo.transaction("me", "fails")
    with pytest.raises(KeyError, match="boom"):
        with tx:
            tx.add_node("Memory", "a")
            tx.add_node("Memory", "b")
            raise KeyError("boom")
    assert repo.op_id() == before
    assert tx.pending_count() == 2
    tx.commit()
    assert len(repo.query()) == 2


def test_exit_called_directly(repo):
    tx = repo.transaction("me", "direct")
    tx.add_node("Memory")
    assert tx.__exit__(ValueError, ValueError("x"), None) is False
    assert tx.pending_count() == 1
    assert tx.__exit__() is False
    assert tx.pending_count() == 0
    assert tx.__exit__(None, None, None) is False  # committed: does nothing


def test_empty_commit_produces_a_commit(repo):
    before = repo.op_id()
    op = repo.transaction("me", "empty").commit()
    assert op != before and repo.head_commit_cid() is not None


def test_failed_commit_empties_pending_and_stays_open(repo):
    tx = repo.transaction("me", "m")
    tx.add_node("Memory", "fine")
    tx.add_node("Memory", props={"bad": float("inf")})
    before = repo.op_id()
    with pytest.raises(ValueError, match="^codec: encode: Float must be a finite number"):
        tx.commit()
    assert repo.op_id() == before
    assert tx.pending_count() == 0
    only = tx.add_node("Memory", "after the failure")
    tx.commit()
    assert [r["node_id"] for r in repo.query()] == [only]


@pytest.mark.parametrize("stage", [
    lambda tx, node: tx.add_node("Memory"),
    lambda tx, node: tx.add_embedding_f32("m", [1.0], node=node),
    lambda tx, node: tx.add_embedding_f32("m", "not even a vector"),
    lambda tx, node: tx.update_node(node, summary="late"),
    lambda tx, node: tx.delete_node(node),
    lambda tx, node: tx.add_edge(node, node, "self"),
    lambda tx, node: tx.remove_edge(node),
], ids=["add_node", "add_embedding_f32", "add_embedding_f32 bad values", "update_node",
        "delete_node", "add_edge", "remove_edge"])
def test_staging_on_a_committed_transaction_raises_at_once(repo, stage):
    tx = repo.transaction("me", "m")
    node = tx.add_node("Memory", "kept")
    tx.commit()
    op = repo.op_id()
    with pytest.raises(VeskError) as info:
        stage(tx, node)
    assert str(info.value) == ALREADY_COMMITTED
    assert tx.pending_count() == 0
    with pytest.raises(VeskError, match=ALREADY_COMMITTED):
        tx.commit()
    assert tx.__exit__() is False
    assert repo.op_id() == op
    assert [r["summary"] for r in repo.query()] == ["kept"]


def test_transactions_share_the_repo_lock_and_head(repo):
    a = repo.transaction("a", "first")
    b = repo.transaction("b", "second")
    a_id = a.add_node("Memory", "from a")
    b_id = b.add_node("Memory", "from b")
    repo.commit_node("c", "between", "Memory", "direct")
    a.commit()
    b.commit()
    assert {a_id, b_id} <= {r["node_id"] for r in repo.query()}
    assert len(repo.query()) == 3


def test_transaction_outlives_its_repo():
    import pyvesk
    tx = pyvesk.Repo.init_memory().transaction("me", "orphan")
    tx.add_node("Memory")
    assert tx.commit().startswith("bafyrei")


# ---- embeddings

def f32(values):
    return [struct.unpack("<f", struct.pack("<f", v))[0] for v in values]


def vector_hits(repo, model, vector):
    return [(item.node_id, item.score) for item in repo.retrieve(vector=vector, model=model)]


@pytest.mark.parametrize("calls, expected_model", [
    ([("m", [1.0, 0.0])], "m"),
    ([("m", [0.0, 1.0]), ("m", [1.0, 0.0])], "m"),         # replaced, same model
    ([("other", [0.0, 1.0]), ("m", [1.0, 0.0])], "m"),     # replaced, whatever the model
    ([("m", [1.0, 0.0]), ("other", [0.0, 1.0])], "other"),
])
def test_one_attachment_per_node_the_last_one_wins(repo, calls, expected_model):
    tx = repo.transaction("me", "m")
    node_id = tx.add_node("Memory")
    for model, values in calls:
        assert tx.add_embedding_f32(model, values) is None
    tx.commit()
    other = {"m": "other", "other": "m"}[expected_model]
    assert vector_hits(repo, other, [1.0, 0.0]) + vector_hits(repo, other, [0.0, 1.0]) == []
    [(hit, score)] = vector_hits(repo, expected_model, calls[-1][1])
    assert hit == node_id and score == pytest.approx(1.0)


def test_embedding_attaches_to_the_last_added_node(repo):
    tx = repo.transaction("me", "m")
    tx.add_node("Memory", "a")
    b = tx.add_node("Memory", "b")
    tx.add_embedding_f32("m", (1, 2.5))
    tx.commit()
    assert [hit for hit, _ in vector_hits(repo, "m", [1.0, 2.5])] == [b]


# ---- one length per model

def two_long(repo, model="m"):
    """Commits a node with a vector of length 2 under `model`; its id."""
    with repo.transaction("me", "two") as tx:
        node = tx.add_node("Memory", "two")
        tx.add_embedding_f32(model, [1.0, 0.0])
    return node


def stage_three_long(repo, tx):
    tx.add_node("Memory", "three")
    tx.add_embedding_f32("m", [1.0, 0.0, 0.0])


# (case, whether the head has a 2-long vector of "m" first, the calls that must be refused)
LENGTH_CASES = [
    ("earlier in the transaction", False,
     lambda repo, tx: (tx.add_node("Memory"), tx.add_embedding_f32("m", [0.0, 1.0]),
                       stage_three_long(repo, tx))),
    ("at the head", True, stage_three_long),
    ("at the head, named node", True,
     lambda repo, tx: tx.add_embedding_f32("m", [1.0, 0.0, 0.0],
                                           node=repo.query()[0]["node_id"])),
    ("committed by another writer before this commit", False,
     lambda repo, tx: (stage_three_long(repo, tx), two_long(repo), tx.commit())),
]


@pytest.mark.parametrize("case, seeded, calls", LENGTH_CASES, ids=[c[0] for c in LENGTH_CASES])
def test_a_vector_of_another_length_than_its_models_is_refused(repo, case, seeded, calls):
    if seeded:
        two_long(repo)
    tx = repo.transaction("me", "m")
    with pytest.raises(ValueError) as info:
        calls(repo, tx)
    assert str(info.value) == ("embedding for model 'm' has length 3; the model's vectors "
                               "have length 2")
    # Nothing 3-long was committed: the one vector of "m" is 2 long.
    tx.commit()
    assert len(repo.retrieve(vector=[1.0, 0.0], model="m", limit=100)) == 1
    with pytest.raises(ValueError, match="index dim is 2, query dim is 3"):
        repo.retrieve(vector=[1.0, 0.0, 0.0], model="m")
    # Another model starts at any length.
    tx = repo.transaction("me", "other model")
    tx.add_node("Memory")
    tx.add_embedding_f32("n", [1.0, 0.0, 0.0])
    tx.commit()


def test_an_embedders_vector_of_another_length_is_refused():
    import pyvesk

    repo = pyvesk.Repo.open(":memory:", embedder=("m", lambda texts: [[1.0, 0.0, 0.0]] * len(texts)))
    node = two_long(repo)  # carries its own vector of "m": the embedder is not asked
    op = repo.op_id()
    three = "embedding for model 'm' has length 3; the model's vectors have length 2"
    with pytest.raises(ValueError) as info:
        repo.commit_node("me", "m", "Memory", summary="embedded")
    assert str(info.value) == three
    with pytest.raises(ValueError) as info:
        repo.update_node("me", "m", node, summary="embedded")
    assert str(info.value) == three
    tx = repo.transaction("me", "m")
    tx.add_node("Memory", "embedded")
    with pytest.raises(ValueError) as info:
        tx.commit()
    assert str(info.value) == three
    assert repo.op_id() == op


def test_embedding_before_any_node(repo):
    tx = repo.transaction("me", "m")
    with pytest.raises(ValueError) as info:
        tx.add_embedding_f32("m", [1.0])
    assert str(info.value) == CALL_ADD_NODE_FIRST
    # Argument conversion comes first.
    with pytest.raises(TypeError, match="argument 'values'"):
        tx.add_embedding_f32("m", "1.0")
    with pytest.raises(TypeError, match="argument 'model'"):
        tx.add_embedding_f32(None, [1.0])


def test_embedding_values_are_rounded_to_f32(repo):
    tx = repo.transaction("me", "m")
    node_id = tx.add_node("Memory")
    tx.add_embedding_f32("m", [0.1, 1e-50, 3])
    tx.commit()
    [item] = repo.retrieve(vector=f32([0.1, 0.0, 3.0]), model="m")
    assert item.node_id == node_id and item.score == pytest.approx(1.0)


# ---- exclusive use

def test_reentered_calls_fail_at_once(repo):
    tx = repo.transaction("me", "m")
    tx.add_node("Memory")
    seen = []

    class Reenters:
        def __init__(self, call):
            self.call = call

        def __float__(self):
            try:
                self.call()
            except RuntimeError as e:
                seen.append((type(e), str(e)))
                raise
            return 1.0

    for call in [tx.pending_count, lambda: tx.add_node("Memory"), tx.commit,
                 lambda: tx.__exit__(), tx.__enter__,
                 lambda: tx.add_embedding_f32("m", [1.0])]:
        with pytest.raises(RuntimeError) as info:
            tx.add_embedding_f32("m", [Reenters(call)])
        assert type(info.value) is RuntimeError
        assert str(info.value) == "Transaction is already in use"
    assert seen == [(RuntimeError, "Transaction is already in use")] * 6
    # Nothing was changed by the refused calls, and the object is free again.
    assert tx.pending_count() == 1
    tx.add_embedding_f32("m", [1.0])
    assert tx.__enter__() is tx
