"""Retrieval and bulk-ingest benchmark of pyvesk against numpy and sqlite3 baselines.

    python bench/retrieve_bench.py [--sizes 10000 100000] [--dim 384] [--repeats 5]

For each size N it makes N random unit vectors of DIM float32 (fixed seed) and:

1. ingests them into a fresh repository file through `Repo.transaction()` in batches of
   1,000 nodes (label, summary, two properties, the embedding), and stores the same rows
   in a stdlib `sqlite3` file (properties as JSON, the embedding as a float32 blob, one
   transaction per batch, default settings); prints rows per second of both, and of the
   same ingest into an in-memory repository (what the file's storage costs on top);
2. times `retrieve` with a query vector and a token budget of 2,000:
   - the first retrieval after `Repo.open_or_init` of the file (the dense index is built),
   - in rounds of one `commit_node`, the retrieval right after it and a warm retrieval
     (the dense index cached), medians over the rounds;
3. times numpy's exact brute-force top-k over the same (normalised) vectors: one
   matrix-vector product and an `argpartition` + sort of the best k, k being the
   retrieval's lane size (256).

Every figure is printed with its ratio to its baseline. Wall-clock times, in
milliseconds, on whatever machine runs it; the module must be importable (scripts/demo.sh
or scripts/test.sh installs it into build/venv).
"""

import argparse
import json
import os
import sqlite3
import statistics
import tempfile
import time

import numpy as np

from pyvesk import Repo

from bench_util import ms, numpy_top_k, unit_rows

MODEL = "bench-random-384"
BATCH = 1000
TOKEN_BUDGET = 2000
LANE_TOP_K = 256  # the retriever's default number of hits per lane


def props_of(i: int) -> dict:
    return {"topic": f"t{i % 50}", "importance": i % 5}


def ingest_vesk(path: str | None, rows: np.ndarray) -> float:
    """Seconds to store every row in a new repository file (in memory when `path` is
    None), 1,000 per transaction."""
    start = time.perf_counter()
    repo = Repo.open_or_init(path) if path is not None else Repo.init_memory()
    for first in range(0, len(rows), BATCH):
        with repo.transaction("bench", f"batch {first // BATCH}") as tx:
            for i in range(first, min(first + BATCH, len(rows))):
                tx.add_node("memory", f"memory number {i}", props_of(i))
                tx.add_embedding_f32(MODEL, rows[i])
    del repo
    return time.perf_counter() - start


def ingest_sqlite(path: str, rows: np.ndarray) -> float:
    """Seconds to store the same rows in sqlite3, one transaction per batch of 1,000."""
    start = time.perf_counter()
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE memory (id INTEGER PRIMARY KEY, ntype TEXT, summary TEXT, "
               "props TEXT, embedding BLOB)")
    db.commit()
    for first in range(0, len(rows), BATCH):
        batch = [(i, "memory", f"memory number {i}", json.dumps(props_of(i)),
                  rows[i].tobytes()) for i in range(first, min(first + BATCH, len(rows)))]
        with db:
            db.executemany("INSERT INTO memory VALUES (?, ?, ?, ?, ?)", batch)
    db.close()
    return time.perf_counter() - start


def median_time(fn, repeats: int) -> float:
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def run(n: int, dim: int, repeats: int, workdir: str) -> None:
    print(f"== {n} nodes x {dim} float32")
    rows = unit_rows(n, dim, seed=n)
    query = unit_rows(1, dim, seed=7)[0]
    query_list = query.tolist()

    path = os.path.join(workdir, f"bench-{n}.vesk")
    vesk_s = ingest_vesk(path, rows)
    sqlite_s = ingest_sqlite(os.path.join(workdir, f"bench-{n}.sqlite"), rows)
    memory_s = ingest_vesk(None, rows)
    vesk_rate, sqlite_rate, memory_rate = n / vesk_s, n / sqlite_s, n / memory_s
    print(f"bulk ingest, batches of {BATCH}: pyvesk {vesk_rate:10.0f} rows/s, "
          f"sqlite3 {sqlite_rate:10.0f} rows/s, ratio {vesk_rate / sqlite_rate:.2f}")
    print(f"  (the same ingest into an in-memory repository: {memory_rate:10.0f} rows/s, "
          f"the file's rate is {vesk_rate / memory_rate:.2f} of it)")

    def retrieve(repo):
        return repo.retrieve(vector=query_list, model=MODEL, token_budget=TOKEN_BUDGET)

    start = time.perf_counter()
    repo = Repo.open_or_init(path)
    result = retrieve(repo)
    first_s = time.perf_counter() - start
    assert len(result) > 0

    # Each round: one commit_node, the retrieval right after it, then a warm one on the
    # same index; medians over the rounds.
    after_commit, warm = [], []
    for i in range(4 * repeats):
        repo.commit_node("bench", "one more", "memory", f"late memory {i}", {"topic": "late"})
        for times in (after_commit, warm):
            start = time.perf_counter()
            retrieve(repo)
            times.append(time.perf_counter() - start)
    after_commit_s, warm_s = statistics.median(after_commit), statistics.median(warm)

    numpy_top_k(rows, query, LANE_TOP_K)  # warm the pages and the BLAS code
    numpy_s = median_time(lambda: numpy_top_k(rows, query, LANE_TOP_K), 4 * repeats)

    print(f"numpy exact top-{LANE_TOP_K}:          {ms(numpy_s, 2)}")
    print(f"retrieve, warm:                   {ms(warm_s, 2)}  ratio to numpy {warm_s / numpy_s:.2f}")
    print(f"retrieve after one commit_node:   {ms(after_commit_s, 2)}  "
          f"ratio to warm {after_commit_s / warm_s:.2f}")
    print(f"open_or_init + first retrieve:    {ms(first_s, 2)}  ratio to warm {first_s / warm_s:.2f}")
    del repo


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[10_000, 100_000])
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="vesk-bench-") as workdir:
        for n in args.sizes:
            run(n, args.dim, args.repeats, workdir)


if __name__ == "__main__":
    main()
