"""Writers that committed from the same state: their histories merge against the state
they share, so nothing either of them wrote is lost, and what they changed differently
is listed by `Repo.conflicts()`.

The two writers are two handles on one repository that do not see each other's commits:
on memory and file repositories a second handle on the same stores (the test module's
`second_writer`), on PostgreSQL two connections opened with sync="manual"."""

import json
import random
import subprocess
import sys
import textwrap

import pytest

import _vesk_testing
import pyvesk
from pg_server import fsck_clean, head_count, repo_uri

WORDS = ("berlin", "paris", "ramen", "violin", "harbour", "glacier")


def embed(texts):
    return [[float(w in t.lower()) for w in WORDS] + [0.01] for t in texts]


OPTIONS = {"embedder": ("toy", embed), "lexical": True}


@pytest.fixture(params=["memory", "file", "postgresql"])
def open_writers(request, tmp_path):
    """open_writers(n) -> n handles on one new repository, each blind to the others."""
    def make(n):
        if request.param == "postgresql":
            uri = repo_uri()
            return [pyvesk.Repo.open(uri, sync="manual", **OPTIONS) for _ in range(n)]
        target = ":memory:" if request.param == "memory" else str(tmp_path / "r.vesk")
        first = pyvesk.Repo.open(target, **OPTIONS)
        return [first] + [_vesk_testing.second_writer(first) for _ in range(n - 1)]
    return make


def summaries(repo):
    return sorted(n["summary"] for n in repo.nodes())


def found_by_vector(repo, text):
    hits = repo.search(vector=embed([text])[0], model="toy", limit=3)
    return hits.items[0].summary if hits.items else None


def test_merge_keeps_every_sides_change(open_writers):
    a, b = open_writers(2)
    x = a.commit_node("a", "add", "Memory", "Alice lives in Berlin")
    y = a.commit_node("a", "add", "Memory", "Bob plays the violin")
    z = a.commit_node("a", "add", "Memory", "Carol likes ramen")
    kept = a.commit_edge("a", "link", y, z, "knows")
    gone = a.commit_edge("a", "link", x, z, "knows")
    b.refresh()

    # a deletes x, updates y and removes an edge; b adds w (embedded and indexed at
    # commit) and links it.
    assert a.delete_node("a", "forget", x)
    assert a.update_node("a", "edit", y, summary="Bob plays the violin in Paris")
    a.delete_edge("a", "unlink", gone)
    w = b.commit_node("b", "add", "Memory", "Dora sails the harbour")
    added = b.commit_edge("b", "link", w, z, "knows")

    assert a.refresh()
    assert a.get(x) is None
    assert a.get(y)["summary"] == "Bob plays the violin in Paris"
    assert a.get(w)["summary"] == "Dora sails the harbour"
    assert {e["edge_id"] for e in a.edges(z, direction="in")} == {kept, added}
    # Every side's vectors and lexical terms are searchable after the merge.
    for node in (y, z, w):
        assert a.get(node)["embeddings"] == ["toy"]
    assert found_by_vector(a, "harbour") == "Dora sails the harbour"
    assert found_by_vector(a, "ramen") == "Carol likes ramen"
    assert a.search("sails harbour").items[0].summary == "Dora sails the harbour"
    assert a.search("violin paris").items[0].summary == "Bob plays the violin in Paris"
    assert a.conflicts() == []


# Each case: what a does, then what b does (b commits later), and what holds after.
CASES = {
    "update against update: the later wins": (
        lambda r, x: r.update_node("a", "edit", x, summary="from a"),
        lambda r, x: r.update_node("b", "edit", x, summary="from b"),
        "from b", ["from a", "from b"]),
    "update against a later delete: the update stays": (
        lambda r, x: r.update_node("a", "edit", x, summary="from a"),
        lambda r, x: r.delete_node("b", "forget", x),
        "from a", ["from a", None]),
    "delete against a later update: the update stays": (
        lambda r, x: r.delete_node("a", "forget", x),
        lambda r, x: r.update_node("b", "edit", x, summary="from b"),
        "from b", [None, "from b"]),
    "the same delete on both sides: no conflict": (
        lambda r, x: r.delete_node("a", "forget", x),
        lambda r, x: r.delete_node("b", "forget", x),
        None, None),
    "the same update on both sides: no conflict": (
        lambda r, x: r.update_node("a", "edit", x, props={"k": 1}),
        lambda r, x: r.update_node("b", "edit", x, props={"k": 1}),
        "Alice lives in Berlin", None),
}


@pytest.mark.parametrize("case", CASES)
def test_one_memory_changed_on_both_sides(open_writers, case):
    on_a, on_b, expected, candidates = CASES[case]
    a, b = open_writers(2)
    x = a.commit_node("a", "add", "Memory", "Alice lives in Berlin")
    b.refresh()
    on_a(a, x)
    on_b(b, x)
    ops = {"a": a.op_id(), "b": b.op_id()}
    a.refresh()
    got = a.get(x)
    assert (got and got["summary"]) == expected
    conflicts = a.conflicts()
    if candidates is None:
        assert conflicts == []
        return
    [c] = conflicts
    assert c["kind"] == "node" and c["id"] == x and "model" not in c
    assert c["op_id"] == a.op_id()
    assert (c["chosen"] and c["chosen"]["summary"]) == expected
    # Candidates come in the order of the merge operation's parents.
    parents = a.log(limit=1)[0]["parents"]
    by_op = dict(zip([ops["a"], ops["b"]], candidates))
    assert [v and v["summary"] for v in c["candidates"]] == [by_op[p] for p in parents]
    # Only merges after `since` count.
    assert a.conflicts(since=a.op_id()) == []
    assert a.conflicts(since=ops["a"]) == conflicts


def test_vectors_of_one_memory_under_two_models_are_both_kept(open_writers):
    a, b = open_writers(2)
    x = a.commit_node("a", "add", "Memory", "Alice lives in Berlin")
    b.refresh()
    with a.transaction("a", "vector") as tx:
        tx.add_embedding_f32("left", [1.0, 0.0], node=x)
    with b.transaction("b", "vector") as tx:
        tx.add_embedding_f32("right", [0.0, 1.0], node=x)
    a.refresh()
    assert a.get(x)["embeddings"] == ["left", "right", "toy"]
    assert a.conflicts() == []
    assert a.search(vector=[0.0, 1.0], model="right").items[0].node_id == x


def test_one_models_vector_written_differently_is_a_conflict(open_writers):
    a, b = open_writers(2)
    x = a.commit_node("a", "add", "Memory", "Alice lives in Berlin")
    b.refresh()
    with a.transaction("a", "vector") as tx:
        tx.add_embedding_f32("m", [1.0, 0.0], node=x)
    with b.transaction("b", "vector") as tx:
        tx.add_embedding_f32("m", [0.0, 1.0], node=x)
    a.refresh()
    [c] = a.conflicts()
    assert (c["kind"], c["id"], c["model"]) == ("embedding", x, "m")
    assert c["chosen"] == [0.0, 1.0]
    assert sorted(c["candidates"]) == [[0.0, 1.0], [1.0, 0.0]]


def test_three_writers(open_writers):
    a, b, c = open_writers(3)
    x = a.commit_node("a", "add", "Memory", "Alice lives in Berlin")
    y = a.commit_node("a", "add", "Memory", "Bob plays the violin")
    b.refresh()
    c.refresh()
    a.update_node("a", "edit", x, summary="first")
    b.delete_node("b", "forget", y)
    b.update_node("b", "edit", x, summary="second")
    z = c.commit_node("c", "add", "Memory", "Carol crossed the glacier")
    c.update_node("c", "edit", x, summary="third")
    a.refresh()
    assert summaries(a) == ["Carol crossed the glacier", "third"]
    assert found_by_vector(a, "glacier") == "Carol crossed the glacier"
    [conflict] = a.conflicts()
    assert conflict["chosen"]["summary"] == "third"
    assert sorted(v["summary"] for v in conflict["candidates"]) == ["first", "second", "third"]
    assert a.get(z) is not None


def test_conflicts_argument_errors(repo):
    with pytest.raises(ValueError, match="malformed operation id"):
        repo.conflicts(since="not an id")
    with pytest.raises(TypeError):
        repo.conflicts(since=3)
    assert repo.conflicts() == []


@pytest.mark.parametrize("bad", ["sometimes", ""])
def test_sync_argument_is_checked(bad):
    with pytest.raises(ValueError, match="argument 'sync'"):
        pyvesk.Repo.open(":memory:", sync=bad)


def test_sync_auto_reads_and_writes_what_other_processes_committed():
    uri = repo_uri()
    reader = pyvesk.Repo.open(uri, lexical=True)
    manual = pyvesk.Repo.open(uri, lexical=True, sync="manual")
    writer = pyvesk.Repo.open(uri, lexical=True)
    x = writer.commit_node("w", "add", "Memory", "Alice lives in Berlin")
    assert reader.get(x)["summary"] == "Alice lives in Berlin"
    assert [h.node_id for h in reader.search("berlin")] == [x]
    assert manual.get(x) is None  # only refresh() moves a manual handle
    # A write lands on top of the other process's commit: no fork to merge.
    reader.update_node("r", "edit", x, summary="Alice lives in Paris")
    assert head_count(uri) == 1
    assert writer.get(x)["summary"] == "Alice lives in Paris"
    # A handle pinned in the past stays there.
    past = writer.at(writer.log()[-1]["op_id"])
    writer.commit_node("w", "add", "Memory", "later")
    assert past.get(x) is None


# A writer process: adds, updates, deletes and links memories of its own, seeded, then
# prints what it expects of them: {"nodes": {id: summary}, "edges": {id: [src, dst]}}.
WRITER = textwrap.dedent("""
    import json, random, sys
    import pyvesk
    uri, name, steps, sync = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
    rng = random.Random(name)
    repo = pyvesk.Repo.open(uri, lexical=True, sync=sync)
    nodes, edges = {}, {}
    for step in range(steps):
        if sync == "manual" and step % 5 == 0:
            repo.refresh()
        kind = rng.choice(["add", "add", "update", "delete", "link"]) if nodes else "add"
        if kind == "add":
            summary = f"{name} memory {step}"
            nodes[repo.commit_node(name, "add", "Memory", summary)] = summary
        elif kind == "update":
            node = rng.choice(sorted(nodes))
            nodes[node] = f"{name} memory {step} (edited)"
            repo.update_node(name, "edit", node, summary=nodes[node])
        elif kind == "delete":
            node = rng.choice(sorted(nodes))
            del nodes[node]
            repo.delete_node(name, "forget", node)
        elif len(nodes) >= 2:
            src, dst = rng.sample(sorted(nodes), 2)
            edges[repo.commit_edge(name, "link", src, dst, "knows")] = [src, dst]
    live = {e: ends for e, ends in edges.items() if ends[0] in nodes and ends[1] in nodes}
    print(json.dumps({"nodes": nodes, "edges": live}))
""")


def test_four_writer_processes_lose_nothing():
    uri = repo_uri()
    pyvesk.Repo.open(uri)
    procs = [subprocess.Popen([sys.executable, "-c", WRITER, uri, f"w{n}", "30",
                               "manual" if n % 2 else "auto"],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
             for n in range(4)]
    expected_nodes, expected_edges = {}, {}
    for p in procs:
        out, err = p.communicate(timeout=600)
        assert p.returncode == 0, err
        state = json.loads(out)
        expected_nodes.update(state["nodes"])
        expected_edges.update(state["edges"])

    repo = pyvesk.Repo.open(uri)
    assert {n["node_id"]: n["summary"] for n in repo.nodes()} == expected_nodes
    edges = {e["edge_id"]: [e["src"], e["dst"]]
             for node in expected_nodes for e in repo.edges(node)}
    assert edges == expected_edges
    assert head_count(uri) == 1
    assert fsck_clean(uri)
