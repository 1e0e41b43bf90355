"""Graph-surface benchmark of pyvesk: get by id against a stdlib sqlite3 primary-key fetch,
listing by type at two repository sizes, and commit_edge at two repository sizes.

    python bench/graph_bench.py [--nodes 10000] [--full] [--dim 384] [--samples 2000]

`--full` sets 100,000 nodes. It builds, with a fixed seed:

- a repository file of N nodes through `Repo.open` (typed), 1,000 per transaction: N -
  1,000 of type "memory" and 1,000 of type "rare" spread among them, each with a
  summary, two properties and one DIM-float32 embedding; the same rows in a sqlite3
  file (props as JSON, the embedding as a blob, INTEGER PRIMARY KEY);
- a repository file of just the 1,000 "rare" nodes.

Then, each in one run, both sides warm (every timed call was made once before):

1. `get(id)` for SAMPLES random ids against `SELECT ... WHERE id = ?` plus `json.loads`
   of the props (what `get` hands back as a dict), mean microseconds per call;
2. `nodes(ntype="rare")`, 1,000 of N rows against 1,000 of 1,000, median over repeats;
3. `commit_edge` between random existing nodes, at N nodes against 1,000 nodes, median
   over rounds.

Every ratio is printed next to its figures. `get` is timed in wall-clock and in process
CPU time (the latter is what a loaded machine leaves comparable), `nodes` in CPU time,
`commit_edge` in wall-clock time (it waits on the file's syncs); on whatever machine runs it;
the module must be importable (scripts/demo.sh or scripts/test.sh installs it).
"""

import argparse
import json
import os
import random
import sqlite3
import statistics
import tempfile
import time

import numpy as np

from pyvesk import Repo

MODEL = "bench-random"
BATCH = 1000
RARE = 1000


def props_of(i: int) -> dict:
    return {"topic": f"t{i % 50}", "importance": i % 5}


def build_repo(path: str, types: list[str], vectors: np.ndarray) -> list[str]:
    repo = Repo.open(path)
    ids = []
    for first in range(0, len(types), BATCH):
        with repo.transaction("bench", f"batch {first // BATCH}") as tx:
            for i in range(first, min(first + BATCH, len(types))):
                ids.append(tx.add_node(types[i], f"memory number {i}", props_of(i)))
                tx.add_embedding_f32(MODEL, vectors[i])
    return ids


def build_sqlite(path: str, types: list[str], vectors: np.ndarray) -> None:
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE node (id INTEGER PRIMARY KEY, ntype TEXT, summary TEXT, "
               "props TEXT, embedding BLOB)")
    for first in range(0, len(types), BATCH):
        rows = [(i, types[i], f"memory number {i}", json.dumps(props_of(i)),
                 vectors[i].tobytes()) for i in range(first, min(first + BATCH, len(types)))]
        with db:
            db.executemany("INSERT INTO node VALUES (?, ?, ?, ?, ?)", rows)
    db.close()


def mean_us(fn, args, clock) -> float:
    for a in args:  # warm
        fn(a)
    start = clock()
    for a in args:
        fn(a)
    return (clock() - start) / len(args) * 1e6


def median_ms(fn, repeats: int, clock=time.perf_counter) -> float:
    fn()
    times = []
    for _ in range(repeats):
        start = clock()
        fn()
        times.append(clock() - start)
    return statistics.median(times) * 1e3


def edge_rounds_ms(repo: Repo, ids: list[str], rounds: int, rng: random.Random) -> float:
    def one():
        repo.commit_edge("bench", "edge", rng.choice(ids), rng.choice(ids), "related")
    return median_ms(one, rounds)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--nodes", type=int, default=10000)
    parser.add_argument("--full", action="store_true", help="100,000 nodes")
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--samples", type=int, default=2000)
    parser.add_argument("--rounds", type=int, default=30)
    args = parser.parse_args()
    n = 100000 if args.full else args.nodes
    if n < RARE:
        parser.error(f"--nodes must be at least {RARE}")
    every = n // RARE
    types = ["rare" if i % every == 0 and i // every < RARE else "memory" for i in range(n)]
    vectors = np.random.default_rng(7).standard_normal((n, args.dim), dtype=np.float32)
    rng = random.Random(7)

    with tempfile.TemporaryDirectory() as tmp:
        big_path = os.path.join(tmp, "big.vesk")
        small_path = os.path.join(tmp, "small.vesk")
        sql_path = os.path.join(tmp, "big.sqlite")
        start = time.perf_counter()
        ids = build_repo(big_path, types, vectors)
        build_sqlite(sql_path, types, vectors)
        small_ids = build_repo(small_path, ["rare"] * RARE, vectors[:RARE])
        print(f"built {n} nodes (dim {args.dim}) + sqlite3 + {RARE} nodes "
              f"in {time.perf_counter() - start:.1f} s")

        big = Repo.open(big_path)
        small = Repo.open(small_path)
        db = sqlite3.connect(sql_path)
        picks = [rng.randrange(n) for _ in range(args.samples)]

        def sql_get(i):
            row = db.execute("SELECT ntype, summary, props, embedding FROM node WHERE id = ?",
                             (i,)).fetchone()
            return row[0], row[1], json.loads(row[2]), row[3]

        print(f"\nget by id, {n} nodes, mean of {args.samples}:")
        for clock_name, clock in (("wall", time.perf_counter), ("cpu", time.process_time)):
            vesk_us = mean_us(big.get, [ids[i] for i in picks], clock)
            sql_us = mean_us(sql_get, picks, clock)
            print(f"  {clock_name:4} pyvesk get        {vesk_us:8.2f} us")
            print(f"  {clock_name:4} sqlite3 pk fetch  {sql_us:8.2f} us   ratio "
                  f"{vesk_us / sql_us:.2f}x (target <= 1.5x)")

        assert len(big.nodes(ntype="rare")) == RARE == len(small.nodes(ntype="rare"))
        big_ms = median_ms(lambda: big.nodes(ntype="rare"), 20, time.process_time)
        small_ms = median_ms(lambda: small.nodes(ntype="rare"), 20, time.process_time)
        print(f"\nnodes(ntype=...) returning {RARE} rows, median CPU time of 20:")
        print(f"  of {n:>7} nodes    {big_ms:8.2f} ms")
        print(f"  of {RARE:>7} nodes    {small_ms:8.2f} ms   ratio {big_ms / small_ms:.2f}x "
              f"(target <= 5x)")

        big_edge = edge_rounds_ms(big, ids, args.rounds, rng)
        small_edge = edge_rounds_ms(small, small_ids, args.rounds, rng)
        print(f"\ncommit_edge, median of {args.rounds} rounds:")
        print(f"  at {n:>7} nodes    {big_edge:8.2f} ms")
        print(f"  at {RARE:>7} nodes    {small_edge:8.2f} ms   ratio "
              f"{big_edge / small_edge:.2f}x (target <= 3x)")
        db.close()
        del big, small
    return 0


if __name__ == "__main__":
    raise SystemExit(main())
