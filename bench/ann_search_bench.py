"""Approximate vector search through `Repo.open(ann_threshold=...)` against the exact scan
of the same repository, in one process:

    python bench/ann_search_bench.py                      # 50,000 x 384: quick
    python bench/ann_search_bench.py --size 1000000 --dim 384

For N unit vectors of DIM float32 (fixed seed), ingested into a new repository file in
batches of 1,000 (one property, "shard", i % 100, so that a scope of 1% exists). The
vectors are made like text embeddings: points of a 32-dimensional latent space mapped
into DIM dimensions, plus noise, so that near neighbours exist. `--isotropic` draws them
from a DIM-dimensional gaussian instead: the worst case for every graph index (all
points nearly equidistant), where the recall of the same settings is far lower.

1. the ingest rate, and the time `wait_for_indexes()` then takes (the background build of
   the approximate index, after the dense index and its stored copy);
2. over QUERIES random queries, top 10: the median latency of `search(..., exact=True)`
   and of `search(...)` from the approximate index, and its recall@10 against the exact;
3. the same scoped to one shard (1% of the rows: `where={"shard": 3}`);
4. after a one-memory commit: how long `wait_for_indexes()` takes (the update), and
   whether the new memory is found by its own vector.

Wall-clock milliseconds on whatever machine runs it; the module must be importable
(scripts/test.sh installs it into build/venv).
"""

import argparse
import os
import statistics
import sys
import tempfile
import time

import numpy as np

import pyvesk


LATENT = 32


def unit_rows(n, dim, seed, isotropic=False):
    rng = np.random.default_rng(seed)
    if isotropic:
        rows = rng.standard_normal((n, dim), dtype=np.float32)
    else:
        # One projection for every call (seed 0), so rows and queries share the space.
        projection = np.random.default_rng(0).standard_normal((LATENT, dim), dtype=np.float32)
        rows = rng.standard_normal((n, LATENT), dtype=np.float32) @ projection
        rows += 0.3 * rng.standard_normal((n, dim), dtype=np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def timed(fn):
    start = time.perf_counter()
    out = fn()
    return out, (time.perf_counter() - start) * 1000.0


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--size", type=int, default=50_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=50)
    parser.add_argument("--isotropic", action="store_true")
    args = parser.parse_args()
    n, dim = args.size, args.dim

    rows = unit_rows(n, dim, 1, args.isotropic)
    with tempfile.TemporaryDirectory() as folder:
        repo = pyvesk.Repo.open(os.path.join(folder, "ann.vesk"), ann_threshold=min(n, 1000))
        start = time.perf_counter()
        for first in range(0, n, 1000):
            with repo.transaction("bench", "ingest") as tx:
                for i in range(first, min(n, first + 1000)):
                    tx.add_node("Memory", summary=f"memory {i}", props={"shard": i % 100})
                    tx.add_embedding_f32("m", rows[i].tolist())
        ingest_s = time.perf_counter() - start
        status, build_ms = timed(repo.wait_for_indexes)
        assert status == {"approximate": ["m"]}, status
        print(f"{n} x {dim}{' isotropic' if args.isotropic else ''}: ingest {n / ingest_s:,.0f} rows/s; approximate index ready "
              f"{build_ms / 1000:.1f} s after the ingest")

        queries = unit_rows(args.queries, dim, 2, args.isotropic)
        for label, where in (("all rows", None), ("scope of 1%", {"shard": 3})):
            exact_ms, approx_ms, found = [], [], 0
            for q in queries:
                q = q.tolist()
                exact, ms = timed(lambda: repo.search(vector=q, model="m", where=where,
                                                      lane_top_k=10, limit=10, exact=True))
                exact_ms.append(ms)
                approx, ms = timed(lambda: repo.search(vector=q, model="m", where=where,
                                                       lane_top_k=10, limit=10))
                approx_ms.append(ms)
                found += len({i.node_id for i in exact.items} & {i.node_id for i in approx.items})
            print(f"  {label}: exact {statistics.median(exact_ms):.2f} ms, approximate "
                  f"{statistics.median(approx_ms):.2f} ms, recall@10 "
                  f"{found / (10 * len(queries)):.3f}")

        new = unit_rows(1, dim, 3, args.isotropic)[0].tolist()
        with repo.transaction("bench", "one") as tx:
            node_id = tx.add_node("Memory", summary="new", props={"shard": 0})
            tx.add_embedding_f32("m", new)
        _, update_ms = timed(repo.wait_for_indexes)
        hits, ms = timed(lambda: repo.search(vector=new, model="m", lane_top_k=10, limit=1))
        print(f"  after a one-memory commit: up to date in {update_ms:.0f} ms; the new memory "
              f"found first: {[i.node_id for i in hits.items] == [node_id]} ({ms:.2f} ms)")
        repo.close()


if __name__ == "__main__":
    sys.exit(main())
