"""History from Python: log, reads pinned at an earlier operation, diff, one node's
versions and revert, on a short history built in memory and in a repository file
(whose history also holds a merge of two operation heads)."""

import os
import pathlib
import subprocess

import pytest

import pyvesk

_BUILD = os.environ.get("VESK_BUILD_DIR")
_FORK = pathlib.Path(_BUILD or ".") / "examples" / "vesk_fork_heads"

MODEL = "m"
QUERY = [1.0, 0.0, 0.0]
# The history is written by STEPS, in order; each step records in `ids` the names of
# the nodes it adds against the ids the repository chose.
SEED = [("alpha", "first memory", [1.0, 0.1, 0.0]), ("beta", "second memory", [0.0, 1.0, 0.0])]


def seed(repo, ids):
    with repo.transaction("ann", "seed") as tx:
        for name, summary, vector in SEED:
            ids[name] = tx.add_node("Memory", summary, {"name": name})
            tx.add_embedding_f32(MODEL, vector)


def update_alpha(repo, ids):
    repo.update_node("bob", "reword alpha", ids["alpha"], summary="first memory, reworded")


def add_gamma(repo, ids):
    with repo.transaction("ann", "add gamma") as tx:
        ids["gamma"] = tx.add_node("Memory", "third memory", {"name": "gamma"})
        tx.add_embedding_f32(MODEL, [0.9, 0.0, 0.3])


def delete_beta(repo, ids):
    repo.delete_node("bob", "drop beta", ids["beta"])


STEPS = [seed, update_alpha, add_gamma, delete_beta]


class History:
    """A repository with the steps applied; `ops[name]` is the op id after each step."""

    def __init__(self, opener, forks):
        self.opener = opener
        self.repo = opener()
        self.ids = {}
        self.ops = {"init": self.repo.op_id()}
        self.merged = False
        for step in STEPS:
            step(self.repo, self.ids)
            self.ops[step.__name__] = self.repo.op_id()
            if step is update_alpha and forks is not None:
                self.repo = None  # the file must be closed for the fork program
                self.repo = forks(self.ids)
                self.ops["merge"] = self.repo.op_id()
                self.merged = True


def fork_file(path):
    """Closes the repository, lets the fork program leave two heads, reopens (merging)."""

    def forks(ids):
        made = subprocess.run([str(_FORK), path, "Memory", "left", "Memory", "right"],
                              capture_output=True, text=True, check=True)
        ids["left"], ids["right"] = made.stdout.split()[:2]
        return pyvesk.Repo.open(path)

    return forks


@pytest.fixture(params=["memory", "file"])
def history(request, tmp_path):
    if request.param == "memory":
        return History(lambda: pyvesk.Repo.open(":memory:"), None)
    if not _FORK.exists():
        pytest.skip("needs the vesk_fork_heads program of a CMake build")
    path = str(tmp_path / "history.vesk")
    return History(lambda: pyvesk.Repo.open(path), fork_file(path))


def rows(repo):
    return sorted((r["props"].get("name", r["summary"]), r["summary"]) for r in repo.query())


def ranked(result, ids):
    """(node name, score, rendered text) per item, names mapped back through `ids`."""
    names = {v: k for k, v in ids.items()}
    return [(names[i.node_id], i.score, i.rendered.replace(i.node_id, "<id>"))
            for i in result.items]


def test_log_lists_every_operation_once_before_its_parents(history):
    repo, ops = history.repo, history.ops
    log = repo.log()
    assert [set(e) for e in log] == [{"op_id", "parents", "time", "author", "description",
                                      "head_commit", "message"}] * len(log)
    order = [e["op_id"] for e in log]
    assert len(order) == len(set(order))
    assert order[0] == repo.op_id()
    position = {op: i for i, op in enumerate(order)}
    for e in log:
        assert all(position[p] > position[e["op_id"]] for p in e["parents"])
    # The steps' operations, newest first; a merge adds itself and the two forks.
    steps = [ops["delete_beta"], ops["add_gamma"], ops["update_alpha"], ops["seed"],
             ops["init"]]
    assert [op for op in order if op in steps] == steps
    assert len(log) == len(steps) + (3 if history.merged else 0)

    by_op = {e["op_id"]: e for e in log}
    assert by_op[ops["init"]]["parents"] == []
    assert by_op[ops["init"]]["description"] == "init"
    assert by_op[ops["init"]]["message"] is None
    assert by_op[ops["init"]]["head_commit"] is None
    seed_entry = by_op[ops["seed"]]
    assert (seed_entry["author"], seed_entry["message"]) == ("ann", "seed")
    assert seed_entry["parents"] == [ops["init"]]
    assert by_op[ops["delete_beta"]]["message"] == "drop beta"
    assert by_op[ops["delete_beta"]]["head_commit"] == repo.head_commit_cid()
    if history.merged:
        merge = by_op[ops["merge"]]
        assert len(merge["parents"]) == 2
        assert merge["author"] == "vesk"
        assert merge["message"] == "vesk merge commit"
        assert {by_op[p]["message"] for p in merge["parents"]} == {"fork a", "fork b"}
    assert all(isinstance(e["time"], int) and e["time"] > 0 for e in log)

    assert [e["op_id"] for e in repo.log(limit=2)] == order[:2]
    assert repo.log(limit=0) == []


def test_at_answers_reads_as_of_then(history):
    repo, ops = history.repo, history.ops
    before = repo.at(ops["seed"])
    assert before.op_id() == ops["seed"]
    assert rows(before) == [("alpha", "first memory"), ("beta", "second memory")]
    assert rows(repo.at(ops["update_alpha"]))[0] == ("alpha", "first memory, reworded")
    assert repo.at(ops["init"]).head_commit_cid() is None
    assert repo.at().op_id() == repo.op_id()
    # A pinned handle keeps its operation while the repository moves on, and its own
    # log starts there.
    repo.commit_node("ann", "later", "Memory", "fourth memory")
    assert rows(before) == [("alpha", "first memory"), ("beta", "second memory")]
    assert [e["op_id"] for e in before.log()] == [ops["seed"], ops["init"]]

    # By time: the newest operation at or before it.
    for e in repo.log():
        assert repo.at(time=e["time"]).op_id() in {
            f["op_id"] for f in repo.log() if f["time"] == e["time"]}
    seed_time = next(e["time"] for e in repo.log() if e["op_id"] == ops["seed"])
    assert repo.at(time=seed_time).op_id() == ops["seed"]


def test_retrieve_at_an_operation_equals_a_rebuilt_repository(history):
    repo, ops, ids = history.repo, history.ops, history.ids
    # The file's history merges two heads after update_alpha; a merge commit carries no
    # embeddings, which a rebuild without that merge cannot show, so the comparison
    # stops there.
    steps = STEPS[:2] if history.merged else STEPS
    for k, step in enumerate(steps):
        pinned = repo.at(ops[step.__name__])
        rebuilt = pyvesk.Repo.open(":memory:")
        rebuilt_ids = {}
        for earlier in STEPS[:k + 1]:
            earlier(rebuilt, rebuilt_ids)
        want = ranked(rebuilt.retrieve(vector=QUERY, model=MODEL, token_budget=500), rebuilt_ids)
        got = ranked(pinned.retrieve(vector=QUERY, model=MODEL, token_budget=500), ids)
        assert got == want, step.__name__
        assert want


def test_diff_between_operations(history):
    repo, ops, ids = history.repo, history.ops, history.ids

    def names(d):
        inverse = {v: k for k, v in ids.items()}
        out = {key: sorted(inverse[i] for i in d[key]) for key in ("added", "removed", "changed")}
        assert set(d["edges"]) == {"added", "removed", "changed"}
        out["edges"] = d["edges"]
        return out

    no_edges = {"added": [], "removed": [], "changed": []}
    forked = ["left", "right"] if history.merged else []
    cases = [
        (ops["init"], ops["seed"], {"added": ["alpha", "beta"], "removed": [], "changed": []}),
        (ops["seed"], ops["update_alpha"], {"added": [], "removed": [], "changed": ["alpha"]}),
        (ops["update_alpha"], ops["seed"], {"added": [], "removed": [], "changed": ["alpha"]}),
        (ops["update_alpha"], None,
         {"added": sorted(["gamma"] + forked), "removed": ["beta"], "changed": []}),
        (ops["delete_beta"], ops["delete_beta"], {"added": [], "removed": [], "changed": []}),
        (ops["seed"], ops["init"], {"added": [], "removed": ["alpha", "beta"], "changed": []}),
    ]
    for from_op, to_op, want in cases:
        got = repo.diff(from_op, to_op) if to_op else repo.diff(from_op)
        assert names(got) == dict(want, edges=no_edges), (from_op, to_op)


def test_history_of_one_node(history):
    repo, ops, ids = history.repo, history.ops, history.ids
    alpha = repo.history(ids["alpha"])
    assert [(v["op_id"], v["event"], v["author"], v["message"]) for v in alpha] == [
        (ops["update_alpha"], "update", "bob", "reword alpha"),
        (ops["seed"], "add", "ann", "seed"),
    ]
    assert alpha[0]["node"] == {"node_id": ids["alpha"], "ntype": "Memory",
                                "summary": "first memory, reworded", "props": {"name": "alpha"}}
    assert alpha[1]["node"]["summary"] == "first memory"
    assert all(isinstance(v["time"], int) for v in alpha)

    beta = repo.history(ids["beta"])
    assert [(v["op_id"], v["event"], v["node"]) for v in beta[:1]] == [
        (ops["delete_beta"], "delete", None)]
    assert [v["event"] for v in beta] == ["delete", "add"]
    assert repo.history(ids["alpha"], limit=1) == alpha[:1]
    assert repo.history("00000000-0000-7000-8000-000000000000") == []


def test_revert_brings_back_an_operation_and_keeps_history(history):
    repo, ops, ids = history.repo, history.ops, history.ids
    before = repo.op_id()
    new_op = repo.revert("carol", "undo gamma and the delete", ops["update_alpha"])
    assert new_op == repo.op_id()
    assert rows(repo) == rows(repo.at(ops["update_alpha"]))
    assert ("beta", "second memory") in rows(repo)
    want = ranked(repo.at(ops["update_alpha"]).retrieve(vector=QUERY, model=MODEL), ids)
    assert ranked(repo.retrieve(vector=QUERY, model=MODEL), ids) == want

    inverse = {v: k for k, v in ids.items()}
    undone = repo.diff(before)
    assert [inverse[i] for i in undone["added"]] == ["beta"]
    forked = ["left", "right"] if history.merged else []
    assert sorted(inverse[i] for i in undone["removed"]) == sorted(["gamma"] + forked)
    assert undone["changed"] == []

    log = repo.log()
    assert log[0]["op_id"] == new_op
    assert log[0]["parents"] == [before]
    assert (log[0]["author"], log[0]["message"]) == ("carol", "undo gamma and the delete")
    assert log[1]["op_id"] == before
    assert [v["event"] for v in repo.history(ids["beta"])] == ["add", "delete", "add"]
    # Reverting to the empty repository.
    repo.revert("carol", "start over", ops["init"])
    assert rows(repo) == []
    assert repo.retrieve(vector=QUERY, model=MODEL).items == []


def _unknown_op(op):
    """A well-formed operation id that names nothing: one digit of `op` changed."""
    i = 30
    return op[:i] + ("a" if op[i] != "a" else "b") + op[i + 1:]


def test_errors(history):
    repo, ops = history.repo, history.ops
    op = repo.op_id()
    cases = [
        (lambda: repo.at("not an op id"), ValueError, "malformed operation id"),
        (lambda: repo.at(""), ValueError, "malformed operation id"),
        (lambda: repo.at(_unknown_op(op)), ValueError, "unknown operation"),
        (lambda: repo.at(repo.head_commit_cid()), ValueError, "not an operation"),
        (lambda: repo.at(42), TypeError, "op_id"),
        (lambda: repo.at(op, time=1), TypeError, "not both"),
        (lambda: repo.at(time=0), ValueError, "no operation at or before time 0"),
        (lambda: repo.at(time=-1), OverflowError, "time"),
        (lambda: repo.at(time="now"), TypeError, "time"),
        (lambda: repo.diff("nope"), ValueError, "malformed operation id"),
        (lambda: repo.diff(op, _unknown_op(op)), ValueError, "unknown operation"),
        (lambda: repo.diff(), TypeError, "from_op"),
        (lambda: repo.history("not-a-uuid"), ValueError, "invalid UUID"),
        (lambda: repo.history(None), TypeError, "node_id"),
        (lambda: repo.log(limit=-1), OverflowError, "limit"),
        (lambda: repo.revert("a", "m", "nope"), ValueError, "malformed operation id"),
        (lambda: repo.revert("a", "m", _unknown_op(op)), ValueError, "unknown operation"),
        (lambda: repo.revert("a", "m"), TypeError, "op_id"),
    ]
    for call, exc, text in cases:
        with pytest.raises(exc, match=text):
            call()
    # Nothing above wrote.
    assert repo.op_id() == op


def test_pinned_handle_refuses_every_write(history):
    repo, ops, ids = history.repo, history.ops, history.ids
    pinned = repo.at(ops["seed"])
    writes = [
        lambda: pinned.commit_node("a", "m", "Memory", "x"),
        lambda: pinned.delete_node("a", "m", ids["alpha"]),
        lambda: pinned.update_node("a", "m", ids["alpha"], summary="x"),
        lambda: pinned.transaction("a", "m"),
        lambda: pinned.revert("a", "m", ops["init"]),
    ]
    for write in writes:
        with pytest.raises(pyvesk.VeskError, match="pinned to the past"):
            write()
    assert pinned.op_id() == ops["seed"]
    assert repo.op_id() == ops["delete_beta"]
    # A pinned handle's own at() pins again; still read-only.
    again = pinned.at(ops["init"])
    with pytest.raises(pyvesk.VeskError, match="pinned to the past"):
        again.commit_node("a", "m", "Memory", "x")


@pytest.mark.parametrize("where", ["memory", "file"])
def test_edges_in_diff_at_and_revert(where, tmp_path):
    repo = pyvesk.Repo.open(":memory:" if where == "memory" else str(tmp_path / "edges.vesk"))
    a = repo.commit_node("ann", "a", "Person", "Alice")
    b = repo.commit_node("ann", "b", "Person", "Bob")
    before = repo.op_id()
    e = repo.commit_edge("ann", "knows", a, b, "knows")
    added = repo.op_id()
    none = {"added": [], "removed": [], "changed": []}
    assert repo.diff(before)["edges"] == dict(none, added=[e])
    assert repo.diff(before)["added"] == []
    assert repo.at(before).edges(a) == []
    assert [x["edge_id"] for x in repo.at(added).edges(a)] == [e]
    assert [n["node_id"] for n in repo.at(added).neighbors(a)] == [b]

    assert repo.delete_edge("ann", "drop", e)
    assert repo.diff(added)["edges"] == dict(none, removed=[e])
    repo.revert("carol", "bring the edge back", added)
    assert [x["edge_id"] for x in repo.edges(a)] == [e]
    assert repo.diff(added)["edges"] == none
