"""The graph surface: get / get_many / nodes, edges and neighbors, single-edge writes,
and transactions that mix node adds, updates, deletes, edges and embeddings. Every
main path runs on an in-memory repository and on a repository file."""

import pytest

from pyvesk import Repo, VeskError

MISSING = "00000000-0000-7000-8000-000000000000"


@pytest.fixture(params=["memory", "file"])
def repo(request, tmp_path):
    return Repo.open(":memory:" if request.param == "memory" else str(tmp_path / "g.vesk"))


@pytest.fixture
def people(repo):
    """alice -knows-> bob -knows-> carol, alice -likes-> carol, dave alone."""
    with repo.transaction("a", "seed") as tx:
        ids = {name: tx.add_node("Person", name, {"name": name, "team": team})
               for name, team in [("alice", 1), ("bob", 1), ("carol", 2), ("dave", 2)]}
        tx.add_embedding_f32("m", [1.0, 0.0])
        edges = {
            "ab": tx.add_edge(ids["alice"], ids["bob"], "knows", {"since": 2020}),
            "bc": tx.add_edge(ids["bob"], ids["carol"], "knows"),
            "ac": tx.add_edge(ids["alice"], ids["carol"], "likes"),
        }
    return ids, edges


def names(rows):
    return [r["summary"] for r in rows]


def pairs(repo, ids, edges):
    back = {v: k for k, v in ids.items()}
    return sorted((back[e["src"]], back[e["dst"]], e["etype"]) for e in edges)


def test_get_returns_the_whole_node(repo, people):
    ids, _ = people
    node = repo.commit_node("a", "m", "Doc", "d", {"k": 1.5}, b"\x00payload")
    assert repo.get(node) == {"node_id": node, "ntype": "Doc", "summary": "d",
                              "props": {"k": 1.5}, "content": b"\x00payload",
                              "embeddings": []}
    assert list(repo.get(node)) == ["node_id", "ntype", "summary", "props", "content",
                                    "embeddings"]
    assert repo.get(ids["dave"])["embeddings"] == ["m"]
    assert repo.get(ids["alice"])["content"] is None
    assert repo.get(MISSING) is None
    assert repo.get(node.upper())["node_id"] == node


def test_get_many_keeps_order_and_gaps(repo, people):
    ids, _ = people
    want = [ids["carol"], MISSING, ids["alice"], ids["carol"]]
    got = repo.get_many(want)
    assert [g and g["summary"] for g in got] == ["carol", None, "alice", "carol"]
    assert repo.get_many(iter([])) == []
    assert [g["summary"] for g in repo.get_many((ids["bob"],))] == ["bob"]


def test_nodes_filters_by_type_and_every_condition(repo, people):
    repo.commit_node("a", "m", "Memory", "note", {"team": 1})
    cases = [
        ({}, ["alice", "bob", "carol", "dave", "note"]),
        ({"ntype": "Person"}, ["alice", "bob", "carol", "dave"]),
        ({"ntype": "Person", "where": {"team": 1}}, ["alice", "bob"]),
        ({"where": {"team": 1}}, ["alice", "bob", "note"]),
        ({"ntype": "Person", "where": {"team": 1, "name": "bob"}}, ["bob"]),
        ({"ntype": "Person", "where": {"team": 1.0}}, []),
        ({"ntype": "Person", "where": {"team": 3}}, []),
        ({"ntype": "Nobody"}, []),
        ({"ntype": "Person", "limit": 3}, ["alice", "bob", "carol"]),
        ({"ntype": "Person", "where": {}}, ["alice", "bob", "carol", "dave"]),
    ]
    for kwargs, want in cases:
        rows = repo.nodes(**kwargs)
        assert sorted(names(rows)) == want, kwargs
        assert [r["node_id"] for r in rows] == sorted(r["node_id"] for r in rows)
        assert all(list(r) == ["node_id", "ntype", "summary", "props"] for r in rows)


def test_nodes_honours_ntype_on_an_untyped_handle():
    repo = Repo.init_memory()
    repo.commit_node("a", "m", "Person", "p")
    assert names(repo.nodes(ntype="Node")) == ["p"]
    assert repo.nodes(ntype="Person") == []


def test_edges_by_direction_and_type(repo, people):
    ids, edges = people
    cases = [
        ("alice", {}, [("alice", "bob", "knows"), ("alice", "carol", "likes")]),
        ("alice", {"etype": "likes"}, [("alice", "carol", "likes")]),
        ("carol", {"direction": "in"}, [("alice", "carol", "likes"), ("bob", "carol", "knows")]),
        ("bob", {"direction": "both"}, [("alice", "bob", "knows"), ("bob", "carol", "knows")]),
        ("dave", {"direction": "both"}, []),
    ]
    for node, kwargs, want in cases:
        assert pairs(repo, ids, repo.edges(ids[node], **kwargs)) == want, (node, kwargs)
    [ab] = repo.edges(ids["alice"], etype="knows")
    assert ab == {"edge_id": edges["ab"], "src": ids["alice"], "dst": ids["bob"],
                  "etype": "knows", "props": {"since": 2020}}
    assert repo.edges(MISSING) == []


def test_neighbors_nearest_first_each_once(repo, people):
    ids, _ = people
    cases = [
        ("alice", {}, [{"bob", "carol"}]),
        ("alice", {"etype": "knows", "depth": 2}, [{"bob"}, {"carol"}]),
        ("carol", {"direction": "in", "depth": 3}, [{"alice", "bob"}]),
        ("bob", {"direction": "both", "depth": 2}, [{"alice", "carol"}]),
        ("alice", {"depth": 0}, []),
        ("dave", {"direction": "both", "depth": 5}, []),
    ]
    for node, kwargs, steps in cases:
        got = names(repo.neighbors(ids[node], **kwargs))
        at = 0
        for step in steps:
            assert set(got[at:at + len(step)]) == step, (node, kwargs, got)
            at += len(step)
        assert at == len(got), (node, kwargs, got)


def test_commit_edge_and_delete_edge(repo, people):
    ids, edges = people
    before = repo.op_id()
    eid = repo.commit_edge("a", "m", ids["dave"], ids["alice"], "knows", {"w": 0.5})
    assert repo.op_id() != before
    assert repo.edges(ids["dave"]) == [{"edge_id": eid, "src": ids["dave"],
                                        "dst": ids["alice"], "etype": "knows",
                                        "props": {"w": 0.5}}]
    assert repo.delete_edge("a", "m", eid) is True
    assert repo.edges(ids["dave"]) == []
    before = repo.op_id()
    assert repo.delete_edge("a", "m", eid) is False
    assert repo.op_id() != before


def test_edges_to_an_absent_node_disappear(repo, people):
    ids, _ = people
    # Repo.delete_node keeps its behaviour: the node goes, its edges stay stored...
    assert repo.delete_node("a", "m", ids["bob"]) is True
    # ...but they are never shown or followed.
    assert pairs(repo, ids, repo.edges(ids["alice"])) == [("alice", "carol", "likes")]
    assert repo.edges(ids["carol"], direction="in", etype="knows") == []
    assert names(repo.neighbors(ids["alice"], etype="knows", depth=3)) == []


def test_missing_ends_are_refused_and_nothing_is_committed(repo, people):
    ids, _ = people
    before = repo.op_id()
    with pytest.raises(KeyError, match=MISSING):
        repo.commit_edge("a", "m", ids["alice"], MISSING, "knows")
    with pytest.raises(KeyError, match=MISSING):
        repo.commit_edge("a", "m", MISSING, ids["alice"], "knows")
    tx = repo.transaction("a", "m")
    with pytest.raises(KeyError, match=MISSING):
        tx.add_edge(MISSING, ids["alice"], "knows")
    # An end that disappears before the commit is caught there.
    tx.add_edge(ids["alice"], ids["dave"], "knows")
    repo.delete_node("a", "m", ids["dave"])
    before = repo.op_id()
    with pytest.raises(KeyError, match=ids["dave"]):
        tx.commit()
    assert repo.op_id() == before
    assert tx.pending_count() == 0


def test_a_commit_mixing_every_write(repo, people):
    ids, edges = people
    with repo.transaction("a", "mixed") as tx:
        eve = tx.add_node("Person", "eve", {"team": 3})
        tx.add_embedding_f32("m", [0.0, 1.0])
        assert tx.update_node(ids["alice"], summary="alice 2", props={"team": 3}) == ids["alice"]
        tx.update_node(eve, summary="eve 2")
        assert tx.delete_node(ids["bob"]) is True
        assert tx.delete_node(MISSING) is False
        e1 = tx.add_edge(eve, ids["alice"], "knows")
        tx.add_edge(ids["carol"], eve, "knows")
        tx.remove_edge(edges["ac"])
        tx.add_embedding_f32("other", [2.0], node=ids["carol"])
        tx.add_embedding_f32("m", [0.5, 0.5], node=eve)
        assert tx.pending_count() == 10
    assert repo.get(ids["bob"]) is None
    assert repo.get(ids["alice"])["summary"] == "alice 2"
    assert repo.get(ids["alice"])["props"] == {"team": 3}
    assert repo.get(eve)["summary"] == "eve 2"
    assert repo.get(eve)["embeddings"] == ["m"]
    assert repo.get(ids["carol"])["embeddings"] == ["other"]
    # bob's edges went with him in the same commit.
    assert repo.edges(ids["alice"], direction="both") == [
        {"edge_id": e1, "src": eve, "dst": ids["alice"], "etype": "knows", "props": {}}]
    assert pairs(repo, dict(ids, eve=eve), repo.edges(eve, direction="both")) == [
        ("carol", "eve", "knows"), ("eve", "alice", "knows")]
    assert sorted(names(repo.nodes(ntype="Person", where={"team": 3}))) == ["alice 2", "eve 2"]
    # The attached embeddings are the ones the vector lane ranks.
    got = repo.retrieve(vector=[0.5, 0.5], model="m", limit=1)
    assert [i.node_id for i in got] == [eve]


def test_transaction_write_order_matters(repo, people):
    ids, _ = people
    tx = repo.transaction("a", "m")
    tx.delete_node(ids["dave"])
    with pytest.raises(KeyError, match=ids["dave"]):
        tx.add_edge(ids["alice"], ids["dave"], "knows")
    with pytest.raises(KeyError, match=ids["dave"]):
        tx.update_node(ids["dave"], summary="x")
    with pytest.raises(KeyError, match=ids["dave"]):
        tx.add_embedding_f32("m", [1.0], node=ids["dave"])
    # An edge staged before its node is deleted goes with the node.
    tx.add_edge(ids["alice"], ids["carol"], "tmp")
    tx.delete_node(ids["carol"])
    tx.commit()
    assert pairs(repo, ids, repo.edges(ids["alice"], direction="both")) == [
        ("alice", "bob", "knows")]
    assert repo.get(ids["dave"]) is None


def test_existing_transaction_behaviour_holds(repo):
    tx = repo.transaction("a", "m")
    with pytest.raises(ValueError, match=r"call add_node\(\) first"):
        tx.add_embedding_f32("m", [1.0])
    node = repo.commit_node("a", "m", "Memory", "base")
    tx.update_node(node, summary="new")
    # Queuing other writes does not make add_embedding_f32 attach to anything else.
    with pytest.raises(ValueError, match=r"call add_node\(\) first"):
        tx.add_embedding_f32("m", [1.0])
    a = tx.add_node("Memory", "a")
    tx.add_edge(a, node, "r")
    tx.add_embedding_f32("m", [1.0])
    tx.commit()
    assert repo.get(a)["embeddings"] == ["m"]
    with pytest.raises(VeskError, match="transaction already committed"):
        tx.commit()


@pytest.mark.parametrize("call, exc, text", [
    (lambda r, n: r.get(12), TypeError, "'id'"),
    (lambda r, n: r.get("nope"), ValueError, "invalid UUID"),
    (lambda r, n: r.get_many("abc"), TypeError, "'ids'"),
    (lambda r, n: r.get_many(5), TypeError, "'ids'"),
    (lambda r, n: r.get_many([n, 7]), TypeError, "'ids'"),
    (lambda r, n: r.nodes(ntype=3), TypeError, "'ntype'"),
    (lambda r, n: r.nodes(where=[("a", 1)]), TypeError, "'where'"),
    (lambda r, n: r.nodes(where={"a": object()}), ValueError, "unsupported prop value"),
    (lambda r, n: r.nodes(limit=-1), OverflowError, "'limit'"),
    (lambda r, n: r.edges(n, direction="up"), ValueError, "'direction'"),
    (lambda r, n: r.edges(n, etype=1), TypeError, "'etype'"),
    (lambda r, n: r.neighbors(n, depth="2"), TypeError, "'depth'"),
    (lambda r, n: r.neighbors("x"), ValueError, "invalid UUID"),
    (lambda r, n: r.commit_edge("a", "m", n, n, 5), TypeError, "'etype'"),
    (lambda r, n: r.commit_edge("a", "m", n, n, "t", props=[]), TypeError, "'props'"),
    (lambda r, n: r.commit_edge("a", "m", n, n, "t", {"x": float("nan")}), ValueError, "finite"),
    (lambda r, n: r.commit_edge("a", "m", n, None, "t"), TypeError, "dst"),
    (lambda r, n: r.delete_edge("a", "m", "zz"), ValueError, "invalid UUID"),
    (lambda r, n: r.transaction("a", "m").add_edge(n, n, None), TypeError, "etype"),
    (lambda r, n: r.transaction("a", "m").update_node(MISSING), KeyError, MISSING),
    (lambda r, n: r.transaction("a", "m").update_node(n, props=1), TypeError, "'props'"),
    (lambda r, n: r.transaction("a", "m").update_node(n, "s"), TypeError, "positional"),
    (lambda r, n: r.transaction("a", "m").delete_node(None), TypeError, "id"),
    (lambda r, n: r.transaction("a", "m").remove_edge(3), TypeError, "'id'"),
    (lambda r, n: r.transaction("a", "m").add_embedding_f32("m", [1], node=MISSING),
     KeyError, MISSING),
    (lambda r, n: r.transaction("a", "m").add_embedding_f32("m", [1], node=3), TypeError, "'node'"),
])
def test_bad_input(repo, call, exc, text):
    node = repo.commit_node("a", "m", "T")
    before = repo.op_id()
    with pytest.raises(exc, match=text):
        call(repo, node)
    assert repo.op_id() == before


def test_reads_on_a_fresh_repository():
    repo = Repo.init_memory()
    assert repo.get(MISSING) is None
    assert repo.get_many([MISSING]) == [None]
    assert repo.nodes() == []
    assert repo.edges(MISSING) == []
    assert repo.neighbors(MISSING) == []


def test_file_repository_keeps_the_graph(tmp_path):
    path = str(tmp_path / "keep.vesk")
    repo = Repo.open(path)
    a = repo.commit_node("x", "m", "Person", "a")
    b = repo.commit_node("x", "m", "Person", "b")
    e = repo.commit_edge("x", "m", a, b, "knows")
    del repo
    again = Repo.open(path)
    assert [r["summary"] for r in again.neighbors(a)] == ["b"]
    assert again.edges(b, direction="in")[0]["edge_id"] == e
    assert again.get(a)["ntype"] == "Person"


def test_repeated_gets_follow_every_change(tmp_path):
    """Point reads keep decoded tree chunks between calls; whatever they keep, every read
    answers for the handle's own operation: after updates, deletes and new embeddings,
    on a handle pinned to the past, through a transaction, and after a reopen."""
    path = str(tmp_path / "reads.vesk")
    repo = Repo.open(path)
    # Several hundred nodes, so the node map and the embedding sidecar span many chunks.
    with repo.transaction("a", "seed") as tx:
        ids = []
        for i in range(600):
            ids.append(tx.add_node("Note", f"note {i}", {"i": i}))
            if i % 2 == 0:
                tx.add_embedding_f32("m", [float(i), 1.0])
    assert [r["summary"] for r in repo.get_many(ids)] == [f"note {i}" for i in range(600)]
    seeded = repo.op_id()

    repo.update_node("a", "edit", ids[10], summary="note ten")
    assert repo.delete_node("a", "drop", ids[11])
    with repo.transaction("a", "embed") as tx:
        tx.add_embedding_f32("n", [0.5, 0.5], node=ids[13])
    assert repo.get(ids[10])["summary"] == "note ten"
    assert repo.get(ids[11]) is None
    assert repo.get(ids[12])["embeddings"] == ["m"]
    assert repo.get(ids[13])["embeddings"] == ["n"]
    assert repo.get_many(ids[10:14]) == [repo.get(i) for i in ids[10:14]]

    past = repo.at(seeded)
    for _ in range(2):  # interleaved: the pinned handle and the live one share what they keep
        assert past.get(ids[10])["summary"] == "note 10"
        assert past.get(ids[11])["summary"] == "note 11"
        assert past.get(ids[13])["embeddings"] == []
        assert repo.get(ids[10])["summary"] == "note ten"
        assert repo.get(ids[11]) is None

    with repo.transaction("b", "edit") as tx:
        tx.update_node(ids[500], summary="changed in a transaction")
    assert repo.get(ids[500])["summary"] == "changed in a transaction"
    assert past.get(ids[500])["summary"] == "note 500"

    del repo, past, tx
    again = Repo.open(path)
    assert again.get(ids[10])["summary"] == "note ten"
    assert again.get(ids[11]) is None
    assert again.get(ids[500])["summary"] == "changed in a transaction"
    assert [r and r["props"]["i"] for r in again.get_many(ids)] == [
        None if i == 11 else i for i in range(600)]
