"""History benchmark: reads pinned at an earlier operation, diff cost against repository
size, and one node's history over a long log. Everything runs on repository files.

    python bench/history_bench.py [--nodes 20000] [--dim 64] [--ops 10000] [--repeats 7]

1. at(op) + warm vector search. A repository of NODES nodes with DIM-float embeddings
   gets one more node; then, in rounds, a retrieval on the current handle and
   `at(previous op)` followed by the same retrieval (both commits' dense indexes are
   warm after the first round). Prints both medians and their ratio (target <= 1.5).
2. diff cost follows the change. Repositories of 1,000 and 100,000 nodes each get ten
   more commits (one update or one new node each); `diff` across those ten commits is
   timed in both (median of REPEATS batches of 50 calls, the sizes alternating). Prints
   the medians and the ratio large / small (target <= 2). A handle reads the trees
   through its decoded-chunk cache, so repeated calls decode nothing again; the first
   call of each handle (its cache cold for those chunks) is printed beside them.
3. history(node) over a log of OPS operations (one commit_node each; every 100th
   operation updates one tracked node instead). Prints the time of one call (target < 1 s).

Wall-clock times in milliseconds, on whatever machine runs it; the module must be
importable (scripts/demo.sh or scripts/test.sh installs it into build/venv).
"""

import argparse
import os
import statistics
import tempfile
import time

from pyvesk import Repo

from bench_util import unit_rows

MODEL = "bench-history"
BATCH = 1000


def fill(repo, n, dim=None, seed=1):
    """n nodes in batches of BATCH, with embeddings when `dim` is given; their ids."""
    vectors = unit_rows(n, dim, seed) if dim else None
    ids = []
    for start in range(0, n, BATCH):
        with repo.transaction("bench", f"batch {start}") as tx:
            for i in range(start, min(n, start + BATCH)):
                ids.append(tx.add_node("Memory", f"memory {i}", {"i": i}))
                if dim:
                    tx.add_embedding_f32(MODEL, vectors[i])
    return ids


def timed(call):
    t0 = time.perf_counter()
    call()
    return (time.perf_counter() - t0) * 1000.0


def bench_at(folder, nodes, dim, repeats):
    repo = Repo.open(os.path.join(folder, "at.vesk"))
    fill(repo, nodes, dim)
    previous = repo.op_id()
    with repo.transaction("bench", "one more") as tx:
        tx.add_node("Memory", "one more", {"i": -1})
        tx.add_embedding_f32(MODEL, unit_rows(1, dim, 7)[0])
    query = unit_rows(1, dim, 9)[0]

    def search(handle):
        return handle.retrieve(vector=query, model=MODEL, token_budget=2000)

    current, pinned = [], []
    for _ in range(repeats + 1):  # the first round warms both indexes
        current.append(timed(lambda: search(repo)))
        pinned.append(timed(lambda: search(repo.at(previous))))
    cur, pin = statistics.median(current[1:]), statistics.median(pinned[1:])
    print(f"at(op) + search, {nodes} nodes x {dim}: current {cur:.2f} ms, "
          f"at(previous) + search {pin:.2f} ms, ratio {pin / cur:.2f} (target <= 1.5)")


def ten_commits_apart(folder, name, nodes):
    """A repository of `nodes` nodes and ten more commits (five updates spread over the
    key range, five new nodes); returns it and the operation before the ten."""
    repo = Repo.open(os.path.join(folder, name))
    ids = fill(repo, nodes)
    start = repo.op_id()
    for k in range(10):
        if k % 2:
            repo.commit_node("bench", f"new {k}", "Memory", f"new {k}")
        else:
            repo.update_node("bench", f"edit {k}", ids[(k * nodes) // 10], summary=f"edit {k}")
    first = time.perf_counter()
    changes = repo.diff(start)
    first = (time.perf_counter() - first) * 1000.0
    assert len(changes["added"]) == 5 and len(changes["changed"]) == 5, changes
    return repo, start, first


def bench_diff(folder, repeats):
    small = ten_commits_apart(folder, "diff-1k.vesk", 1_000)
    large = ten_commits_apart(folder, "diff-100k.vesk", 100_000)

    # Sub-millisecond calls: each sample is the mean of a batch of 50, and the two sizes
    # alternate so that the machine's load falls on both alike.
    def sample(case):
        repo, start, _ = case

        def batch():
            for _ in range(50):
                repo.diff(start)

        return timed(batch) / 50

    samples = [(sample(small), sample(large)) for _ in range(repeats)]
    s = statistics.median(a for a, _ in samples)
    l = statistics.median(b for _, b in samples)
    print(f"diff of 10 commits: 1k nodes {s:.3f} ms, 100k nodes {l:.3f} ms, "
          f"ratio {l / s:.2f} (target <= 2)")
    print(f"  first diff of each handle: 1k nodes {small[2]:.3f} ms, "
          f"100k nodes {large[2]:.3f} ms, ratio {large[2] / small[2]:.2f}")


def bench_history(folder, ops):
    repo = Repo.open(os.path.join(folder, "history.vesk"))
    tracked = repo.commit_node("bench", "tracked", "Memory", "tracked v0")
    for k in range(1, ops - 1):  # with init and the first commit: `ops` operations
        if k % 100 == 0:
            repo.update_node("bench", f"edit {k}", tracked, summary=f"tracked v{k}")
        else:
            repo.commit_node("bench", f"op {k}", "Memory", f"filler {k}")
    t0 = time.perf_counter()
    versions = repo.history(tracked)
    ms = (time.perf_counter() - t0) * 1000.0
    print(f"history(node) over {len(repo.log())} operations: {len(versions)} versions "
          f"in {ms:.1f} ms (target < 1000)")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=20000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--ops", type=int, default=10000)
    parser.add_argument("--repeats", type=int, default=7)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as folder:
        bench_at(folder, args.nodes, args.dim, args.repeats)
        bench_diff(folder, args.repeats)
        bench_history(folder, args.ops)


if __name__ == "__main__":
    main()
