"""The persisted dense index beside a repository file: a reopened file retrieves the same
hits with the same scores, and `python -m pyvesk fsck --dense / --drop-dense` checks and
drops the copies (the next retrieval writes them again)."""

import gc
import random
import re
import subprocess
import sys

import pytest

import pyvesk
from pyvesk import _vesk

DIM = 16


def vectors(n, seed):
    rng = random.Random(seed)
    return [[rng.gauss(0, 1) for _ in range(DIM)] for _ in range(n)]


def make_repository(path, n=2500):
    repo = pyvesk.Repo.open(str(path))
    with repo.transaction("a", "bulk") as tx:
        for i, v in enumerate(vectors(n, 1)):
            tx.add_node("Memory", summary=f"memory {i}")
            tx.add_embedding_f32("m", v)
    del tx
    return repo


def hits(repo, query):
    result = repo.retrieve(vector=query, model="m", token_budget=100000, limit=50)
    return [(item.node_id, item.score) for item in result.items]


def hits_in_new_process_state(path, query, times=2):
    """Opens the file, retrieves `times` times, closes it; the hits of each retrieval."""
    repo = pyvesk.Repo.open(str(path))
    got = [hits(repo, query) for _ in range(times)]
    del repo
    gc.collect()  # the file is exclusively locked while open
    return got


def run_fsck(*args):
    return subprocess.run([sys.executable, "-m", "pyvesk", "fsck", *map(str, args)],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture
def persisted(tmp_path):
    """A repository file whose dense index was written by a first retrieval, and the
    hits of that retrieval."""
    path = tmp_path / "repo.vesk"
    repo = make_repository(path)
    query = vectors(1, 2)[0]
    want = hits(repo, query)
    assert len(want) == 50
    del repo
    gc.collect()
    return path, query, want


def test_a_reopened_file_gives_the_same_hits_and_scores(persisted):
    path, query, want = persisted
    for _ in range(2):  # cold then warm, and again after reopening
        assert hits_in_new_process_state(path, query) == [want, want]


def test_after_a_commit_the_hits_match_a_fresh_build(persisted, tmp_path):
    path, query, _ = persisted
    repo = pyvesk.Repo.open(str(path))
    hits(repo, query)
    with repo.transaction("a", "one more") as tx:
        tx.add_node("Memory", summary="close to the query")
        tx.add_embedding_f32("m", query)
    del tx
    got = hits(repo, query)
    del repo
    gc.collect()
    # The same content in a repository that never had a copy.
    fresh = pyvesk.Repo.init_memory()
    with fresh.transaction("a", "bulk") as tx:
        for i, v in enumerate(vectors(2500, 1)):
            tx.add_node("Memory", summary=f"memory {i}")
            tx.add_embedding_f32("m", v)
        tx.add_node("Memory", summary="close to the query")
        tx.add_embedding_f32("m", query)
    del tx
    assert [score for _, score in got] == [score for _, score in hits(fresh, query)]
    assert got[0][1] == pytest.approx(1.0)


def test_a_search_scoped_to_a_few_nodes_reads_the_copy(tmp_path):
    """Scoped to a few nodes, the dense lane ranks only those nodes; on a reopened file
    it runs over the copy read in place, with the hits of a repository without one."""
    def fill(repo):
        with repo.transaction("a", "bulk") as tx:
            for i, v in enumerate(vectors(2000, 3)):
                kind = "fact" if i % 50 == 0 else "memory"
                tx.add_node("Memory", summary=f"memory {i}", props={"kind": kind})
                tx.add_embedding_f32("m", v)
        del tx

    def scoped(repo):
        result = repo.search(vector=query, model="m", where={"kind": "fact"}, limit=100)
        return [(item.score, item.summary) for item in result.items]

    query = vectors(1, 4)[0]
    memory = pyvesk.Repo.init_memory()
    fill(memory)
    want = scoped(memory)
    assert len(want) == 40

    path = tmp_path / "scoped.vesk"
    repo = pyvesk.Repo.open(str(path))
    fill(repo)
    hits(repo, query)  # writes the copy
    del repo
    gc.collect()
    repo = pyvesk.Repo.open(str(path))
    assert scoped(repo) == want
    assert scoped(repo) == want


def test_fsck_checks_and_drops_the_copies(persisted):
    path, query, want = persisted
    report = _vesk._fsck_dense(str(path))
    assert report["indexes"] == 1 and report["problems"] == [] and report["unused"] == 0
    assert report["records"] >= 3 and report["dropped"] == 0

    run = run_fsck(path, "--dense")
    assert run.returncode == 0, run.stdout + run.stderr
    lines = run.stdout.splitlines()
    assert re.fullmatch(r"\d+ blocks checked, 0 problems", lines[0])
    assert lines[1] == f"dense index copies: {report['records']} records, 1 indexes, 0 unused, 0 problems"

    run = run_fsck(path, "--drop-dense")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[-1] == f"dropped {report['records']} derived records"
    assert _vesk._fsck_dense(str(path))["records"] == 0

    assert hits_in_new_process_state(path, query, 1) == [want]  # rebuilt, written again
    assert _vesk._fsck_dense(str(path))["indexes"] == 1


def test_two_models_sharing_records_give_no_false_alarms(tmp_path):
    """The copies of two models over the same nodes list the same origin records;
    replacing one model's copy after a commit keeps every record the other lists."""
    path = tmp_path / "two.vesk"
    rng = random.Random(5)

    def add(tx, count):
        for i in range(count):
            node = tx.add_node("Memory", summary=f"memory {i}")
            tx.add_embedding_f32("m", [rng.gauss(0, 1) for _ in range(DIM)], node=node)
            tx.add_embedding_f32("n", [rng.gauss(0, 1) for _ in range(4)], node=node)

    def retrieve(repo, model):
        dim = DIM if model == "m" else 4
        assert len(repo.retrieve(vector=[1.0] * dim, model=model, limit=5).items) == 5

    for commit in range(4):
        repo = pyvesk.Repo.open(str(path))
        if commit:
            retrieve(repo, "m")
            retrieve(repo, "n")
        with repo.transaction("a", f"commit {commit}") as tx:
            add(tx, 2500 if commit == 0 else 1)
        del tx
        retrieve(repo, "m")  # replaces the copy of "m" only
        del repo
        gc.collect()
        report = _vesk._fsck_dense(str(path))
        assert report["problems"] == [], commit
    run = run_fsck(path, "--dense")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[1].endswith(" 0 problems")


def test_fsck_dense_arguments(tmp_path):
    with pytest.raises(TypeError, match="argument 'drop'"):
        _vesk._fsck_dense(str(tmp_path / "x.vesk"), drop=1)
    with pytest.raises(pyvesk.VeskError, match="not a repository file: no such file"):
        _vesk._fsck_dense(str(tmp_path / "absent.vesk"))


def test_processes_that_commit_before_retrieving_keep_one_copy(tmp_path):
    """Each process opens the file, commits a memory and retrieves: the new index is
    derived from the copy the process before it left and replaces it, so the derived
    table holds one copy however many processes come in turn, and fsck finds it whole
    with nothing unused."""
    path = tmp_path / "turns.vesk"
    query = vectors(1, 6)[0]
    extra = vectors(5, 7)
    repo = make_repository(path, n=2000)
    hits(repo, query)
    del repo
    gc.collect()
    one_copy = _vesk._fsck_dense(str(path))
    for v in extra:
        repo = pyvesk.Repo.open(str(path))
        with repo.transaction("a", "one more") as tx:
            tx.add_node("Memory", summary="one more")
            tx.add_embedding_f32("m", v)
        del tx
        got = hits(repo, query)
        del repo
        gc.collect()
        report = _vesk._fsck_dense(str(path))
        assert report["problems"] == [] and report["indexes"] == 1
        assert report["unused"] == 0 and report["unused_bytes"] == 0
        assert report["records"] <= one_copy["records"] + 2
        assert report["bytes"] < one_copy["bytes"] * 1.1
    fresh = pyvesk.Repo.init_memory()
    with fresh.transaction("a", "bulk") as tx:
        for i, v in enumerate(vectors(2000, 1) + extra):
            tx.add_node("Memory", summary=f"memory {i}")
            tx.add_embedding_f32("m", v)
    del tx
    assert [score for _, score in got] == [score for _, score in hits(fresh, query)]
    run = run_fsck(path, "--dense")
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.splitlines()[1].endswith(" 1 indexes, 0 unused, 0 problems")


def test_a_process_that_only_writes_leaves_the_heads_copy(tmp_path):
    """A handle makes each new head's dense index after the write, in the background,
    for the models the write embedded: a process that ingests and never retrieves closes
    with the head's copy written (one copy, whole), and the next process's first
    retrieval reads it with the hits of a fresh build."""
    path = tmp_path / "ingest.vesk"
    rows = vectors(1500, 8)
    repo = pyvesk.Repo.open(str(path))
    for first in range(0, len(rows), 500):
        with repo.transaction("a", "batch") as tx:
            for i in range(first, first + 500):
                tx.add_node("Memory", summary=f"memory {i}")
                tx.add_embedding_f32("m", rows[i])
        del tx
    repo.close()  # lets the background work finish first
    report = _vesk._fsck_dense(str(path))
    assert report["indexes"] == 1 and report["problems"] == [] and report["unused"] == 0
    fresh = pyvesk.Repo.init_memory()
    with fresh.transaction("a", "bulk") as tx:
        for i, v in enumerate(rows):
            tx.add_node("Memory", summary=f"memory {i}")
            tx.add_embedding_f32("m", v)
    del tx
    query = vectors(1, 9)[0]
    want = [score for _, score in hits(fresh, query)]
    assert [[score for _, score in got] for got in hits_in_new_process_state(path, query)] \
        == [want, want]
