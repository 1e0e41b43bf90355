"""Many Python threads on one Repo, in memory and in a repository file: writes of every
kind mixed with queries and retrievals. Afterwards every write a thread saw succeed is
visible, the history holds exactly one operation per write, the stores check clean,
and no thread failed or hung.

Each thread owns the nodes it creates (their props carry its number), so the expected
final state of every node is the last write its owner saw return, and a thread's own
query must show exactly its live nodes at any time.
"""

import os
import random
import threading
import time
import traceback

import pytest

import _vesk_testing

import pyvesk

THREADS = 8
RUN_SECONDS = 1.5   # per repository kind; bounds the work, asserts nothing
JOIN_SECONDS = 120  # a thread still alive after this is taken as deadlocked
MODEL = "m"
ABSENT_ID = "00000000-0000-7000-8000-000000000000"


class Worker:
    def __init__(self, repo, number, deadline):
        self.repo = repo
        self.number = number
        self.deadline = deadline
        self.rng = random.Random(number)
        self.live = {}  # node id -> (summary, props) as last written
        self.deleted = set()
        self.operations = 0
        self.writes = 0
        self.op_ids = []
        self.failures = []

    def props(self):
        return {"owner": self.number, "k": self.rng.randrange(1000), "x": self.rng.random()}

    def vector(self):
        return [self.rng.uniform(-1, 1) for _ in range(4)]

    def expect_own_rows(self):
        rows = self.repo.query(where_eq={"owner": self.number})
        got = {r["node_id"]: (r["summary"], r["props"]) for r in rows}
        assert got == self.live, f"thread {self.number}: query differs from its writes"
        assert all(r["ntype"] == "Node" for r in rows)

    def step(self):
        roll = self.rng.random()
        n = self.number
        if roll < 0.2 or not self.live:
            summary, props = f"t{n} node {self.operations}", self.props()
            node = self.repo.commit_node(f"t{n}", "commit", "Memory", summary, props)
            self.live[node] = (summary, props)
            self.writes += 1
        elif roll < 0.35:
            node = self.rng.choice(sorted(self.live))
            summary, props = f"t{n} update {self.operations}", self.props()
            if self.rng.random() < 0.5:
                summary = self.live[node][0]
                assert self.repo.update_node(f"t{n}", "update", node.upper(),
                                             props=props) == node
            else:
                assert self.repo.update_node(f"t{n}", "update", node, summary=summary,
                                             props=props) == node
            self.live[node] = (summary, props)
            self.writes += 1
        elif roll < 0.45:
            node = self.rng.choice(sorted(self.live))
            assert self.repo.delete_node(f"t{n}", "delete", node) is True
            del self.live[node]
            self.deleted.add(node)
            self.writes += 1
        elif roll < 0.48:
            assert self.repo.delete_node(f"t{n}", "delete absent", ABSENT_ID) is False
            self.writes += 1
        elif roll < 0.6:
            staged = {}
            with self.repo.transaction(f"t{n}", "batch") as tx:
                for i in range(self.rng.randrange(1, 4)):
                    summary, props = f"t{n} batch {self.operations}.{i}", self.props()
                    staged[tx.add_node("Memory", summary=summary, props=props)] = (
                        summary, props)
                    tx.add_embedding_f32(MODEL, self.vector())
                assert tx.pending_count() == len(staged)
                self.op_ids.append(tx.commit())
            self.live.update(staged)
            self.writes += 1
        elif roll < 0.8:
            self.expect_own_rows()
        else:
            limit = self.rng.randrange(1, 6)
            result = self.repo.retrieve(vector=self.vector(), model=MODEL, limit=limit)
            assert len(result) <= limit
            assert all(len(item.node_id) == 36 for item in result)
        self.operations += 1

    def run(self):
        try:
            while time.monotonic() < self.deadline:
                self.step()
        except BaseException:  # noqa: BLE001 - every failure is reported by the test
            self.failures.append(traceback.format_exc())


def stress(repo):
    before = _vesk_testing.repo_fsck(repo)["kinds"].get("operation", 0)
    deadline = time.monotonic() + RUN_SECONDS
    workers = [Worker(repo, n, deadline) for n in range(THREADS)]
    threads = [threading.Thread(target=w.run, name=f"stress-{w.number}") for w in workers]
    for t in threads:
        t.start()
    for t in threads:
        t.join(JOIN_SECONDS)
    hung = [t.name for t in threads if t.is_alive()]
    assert not hung, f"threads still running (deadlocked?): {hung}"
    return before, workers


@pytest.fixture(params=["memory", "file"])
def any_repo(request, tmp_path):
    if request.param == "memory":
        return request.param, pyvesk.Repo.init_memory()
    return request.param, pyvesk.Repo.open_or_init(os.fspath(tmp_path / "stress.vesk"))


def test_thread_stress(any_repo):
    kind, repo = any_repo
    before, workers = stress(repo)
    operations = sum(w.operations for w in workers)
    failures = [f for w in workers for f in w.failures]
    print(f"thread stress ({kind}): {operations} operations, {len(failures)} failures")
    assert not failures, failures[0]
    writes = sum(w.writes for w in workers)
    assert writes > 0

    for w in workers:
        w.expect_own_rows()
        for node, (summary, props) in w.live.items():
            fields = _vesk_testing.node_fields(repo, node)
            assert (fields["summary"], fields["props"]) == (summary, props)
        assert all(_vesk_testing.node_fields(repo, node) is None for node in w.deleted)

    op_ids = [op for w in workers for op in w.op_ids]
    assert len(set(op_ids)) == len(op_ids)
    report = _vesk_testing.repo_fsck(repo)
    assert report["problems"] == []
    assert report["heads"] == 1
    # Exactly one new operation per write that returned, and none for anything else.
    assert report["kinds"]["operation"] == before + writes
