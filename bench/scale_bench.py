"""Vector search at scale: pyvesk beside numpy, FAISS (flat and HNSW) and hnswlib on the
same vectors, in one run.

    python bench/scale_bench.py                          # 200,000 x 384: about 5 minutes
    python bench/scale_bench.py --sizes 1000000          # about 40 minutes on 2 cores
    python bench/scale_bench.py --sizes 10000000 --dim 96   # 3.8 GB of floats

For each size N: N unit vectors of DIM float32 (fixed seed), made like text embeddings
(points of a 32-dimensional latent space mapped into DIM dimensions, plus noise, so near
neighbours exist; `--isotropic` draws them from a DIM-dimensional gaussian instead, the
worst case of every graph index), each memory with one property "shard" = i % 100.

pyvesk, on a new repository file (`Repo.open`, the default `ann_threshold` unless given):
1. ingest in batches of 1,000 through `Repo.transaction()`: rows per second;
2. the first `search` after the ingest, and the time until `wait_for_indexes()` returns
   (the background build of the approximate index);
3. over QUERIES queries, top 10: median latency of `search(exact=True)` and of `search()`
   with its recall@10 against the exact; the same scoped to one shard (1%);
4. the peak resident memory of that process (VmHWM), over the raw vector bytes;
5. a cold worker: a new process opens the file and searches (first search, then the
   time until its approximate index is restored, then a search), with its peak memory.
Peers, on the same vectors and queries, each in a process of its own for its peak memory:
numpy (exact top 10 in memory; and memory-mapping an .npy file in a fresh process), FAISS
IndexFlatIP, FAISS IndexHNSWFlat and hnswlib (M 16, ef_construction 64, ef 256, the
graph settings pyvesk uses; built with every core).

Wall-clock milliseconds on whatever machine runs it; needs numpy, faiss and hnswlib
(scripts/install-deps.sh installs them) and the module (scripts/test.sh installs it into
build/venv).
"""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

LATENT = 32
K = 10
SETTINGS = {"m": 16, "ef_construction": 64, "ef": 256}


def unit_rows(n, dim, seed, isotropic):
    rng = np.random.default_rng(seed)
    if isotropic:
        rows = rng.standard_normal((n, dim), dtype=np.float32)
    else:
        projection = np.random.default_rng(0).standard_normal((LATENT, dim), dtype=np.float32)
        rows = np.empty((n, dim), dtype=np.float32)
        for first in range(0, n, 100_000):  # in slices: no second N x DIM temporary
            last = min(n, first + 100_000)
            rows[first:last] = rng.standard_normal((last - first, LATENT), dtype=np.float32) @ projection
            rows[first:last] += 0.3 * rng.standard_normal((last - first, dim), dtype=np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def peak_mb():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024.0
    return float("nan")


def median_ms(fn, queries):
    times, out = [], []
    for q in queries:
        start = time.perf_counter()
        out.append(fn(q))
        times.append((time.perf_counter() - start) * 1000.0)
    return statistics.median(times), out


def recall(found, exact):
    hit = sum(len(set(map(int, f)) & set(map(int, e))) for f, e in zip(found, exact))
    return hit / float(sum(len(e) for e in exact))


def exact_top(rows, queries, allowed=None):
    out = []
    for q in queries:
        scores = rows @ q
        if allowed is not None:
            masked = np.full(scores.shape, -np.inf, dtype=np.float32)
            masked[allowed] = scores[allowed]
            scores = masked
        best = np.argpartition(-scores, K)[:K]
        out.append(best[np.argsort(-scores[best])])
    return out


# ---- The child processes: each measures one system and prints one JSON line.

def child_numpy(work, dim):
    start = time.perf_counter()
    rows = np.load(os.path.join(work, "rows.npy"), mmap_mode="r")
    queries = np.load(os.path.join(work, "queries.npy"))
    q = queries[0]
    scores = rows @ q
    best = np.argpartition(-scores, K)[:K]
    cold = (time.perf_counter() - start) * 1000.0
    rows = np.array(rows)
    warm, _ = median_ms(lambda q: np.argpartition(-(rows @ q), K)[:K], queries)
    return {"cold_ms": cold, "warm_ms": warm, "peak_mb": peak_mb()}


def child_faiss(work, kind):
    import faiss
    rows = np.load(os.path.join(work, "rows.npy"))
    queries = np.load(os.path.join(work, "queries.npy"))
    exact = np.load(os.path.join(work, "exact.npy"))
    faiss.omp_set_num_threads(os.cpu_count() or 1)
    start = time.perf_counter()
    if kind == "flat":
        index = faiss.IndexFlatIP(rows.shape[1])
    else:
        index = faiss.IndexHNSWFlat(rows.shape[1], SETTINGS["m"], faiss.METRIC_INNER_PRODUCT)
        index.hnsw.efConstruction = SETTINGS["ef_construction"]
    index.add(rows)
    build = time.perf_counter() - start
    if kind != "flat":
        index.hnsw.efSearch = SETTINGS["ef"]
    faiss.omp_set_num_threads(1)  # queries one at a time, one thread, as an agent asks
    warm, found = median_ms(lambda q: index.search(q.reshape(1, -1), K)[1][0], queries)
    return {"build_s": build, "warm_ms": warm, "recall": recall(found, exact),
            "peak_mb": peak_mb()}


def child_hnswlib(work):
    import hnswlib
    rows = np.load(os.path.join(work, "rows.npy"))
    queries = np.load(os.path.join(work, "queries.npy"))
    exact = np.load(os.path.join(work, "exact.npy"))
    start = time.perf_counter()
    index = hnswlib.Index(space="ip", dim=rows.shape[1])
    index.init_index(max_elements=len(rows), M=SETTINGS["m"],
                     ef_construction=SETTINGS["ef_construction"], random_seed=1)
    index.add_items(rows, np.arange(len(rows)), num_threads=os.cpu_count() or 1)
    build = time.perf_counter() - start
    index.set_ef(SETTINGS["ef"])
    index.set_num_threads(1)
    warm, found = median_ms(lambda q: index.knn_query(q, k=K)[0][0], queries)
    return {"build_s": build, "warm_ms": warm, "recall": recall(found, exact),
            "peak_mb": peak_mb()}


def child_cold_worker(work):
    import pyvesk
    queries = np.load(os.path.join(work, "queries.npy"))
    start = time.perf_counter()
    repo = pyvesk.Repo.open(os.path.join(work, "scale.vesk"), ann_threshold=int(os.environ["ANN"]))
    repo.search(vector=queries[0].tolist(), model="m", lane_top_k=K, limit=K)
    first = (time.perf_counter() - start) * 1000.0
    start = time.perf_counter()
    status = repo.wait_for_indexes()
    ready = time.perf_counter() - start
    warm, _ = median_ms(lambda q: repo.search(vector=q.tolist(), model="m", lane_top_k=K,
                                              limit=K), queries)
    repo.close()
    return {"first_ms": first, "ann_ready_s": ready, "approximate": status["approximate"],
            "warm_ms": warm, "peak_mb": peak_mb()}


def run_child(work, *args, env=None):
    done = subprocess.run([sys.executable, __file__, "--child", work, *map(str, args)],
                          capture_output=True, text=True, env=env, timeout=7200)
    if done.returncode != 0:
        raise RuntimeError(f"child {args} failed:\n{done.stderr}")
    return json.loads(done.stdout.strip().splitlines()[-1])


# ---- pyvesk in this process.

def run_pyvesk(work, rows, queries, exact, exact_scoped, shard, ann_threshold):
    import pyvesk
    n = len(rows)
    repo = pyvesk.Repo.open(os.path.join(work, "scale.vesk"), ann_threshold=ann_threshold)
    ids = {}  # node id -> row
    start = time.perf_counter()
    for first in range(0, n, 1000):
        with repo.transaction("bench", "ingest") as tx:
            for i in range(first, min(n, first + 1000)):
                ids[tx.add_node("Memory", summary=f"memory {i}", props={"shard": i % 100})] = i
                tx.add_embedding_f32("m", rows[i].tolist())
    rate = n / (time.perf_counter() - start)
    start = time.perf_counter()
    repo.search(vector=queries[0].tolist(), model="m", lane_top_k=K, limit=K, exact=True)
    first_ms = (time.perf_counter() - start) * 1000.0
    start = time.perf_counter()
    status = repo.wait_for_indexes()
    ann_ready = time.perf_counter() - start
    def search(q, exact_flag, where=None):
        got = repo.search(vector=q.tolist(), model="m", lane_top_k=K, limit=K, where=where,
                          exact=exact_flag)
        return [ids.get(item.node_id, -1) for item in got.items]

    out = {"ingest_rows_s": rate, "first_ms": first_ms, "ann_ready_s": ann_ready,
           "approximate": status["approximate"]}
    out["exact_ms"], _ = median_ms(lambda q: search(q, True), queries)
    out["approx_ms"], found = median_ms(lambda q: search(q, False), queries)
    out["recall"] = recall(found, exact)
    where = {"shard": shard}
    out["scoped_exact_ms"], _ = median_ms(lambda q: search(q, True, where), queries)
    out["scoped_ms"], scoped = median_ms(lambda q: search(q, False, where), queries)
    out["scoped_recall"] = recall(scoped, exact_scoped)
    out["peak_mb"] = peak_mb()
    repo.close()
    return out


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[200_000])
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--queries", type=int, default=50)
    parser.add_argument("--ann-threshold", type=int, default=200_000)
    parser.add_argument("--isotropic", action="store_true")
    parser.add_argument("--child", nargs="+", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        work, kind = args.child[0], args.child[1]
        result = {"numpy": lambda: child_numpy(work, args.dim),
                  "faiss_flat": lambda: child_faiss(work, "flat"),
                  "faiss_hnsw": lambda: child_faiss(work, "hnsw"),
                  "hnswlib": lambda: child_hnswlib(work),
                  "cold": lambda: child_cold_worker(work)}[kind]()
        print(json.dumps(result))
        return 0

    for n in args.sizes:
        with tempfile.TemporaryDirectory() as work:
            rows = unit_rows(n, args.dim, 1, args.isotropic)
            queries = unit_rows(args.queries, args.dim, 2, args.isotropic)
            shard = 3
            exact = exact_top(rows, queries)
            scope = np.arange(shard, n, 100)
            exact_scoped = exact_top(rows, queries, scope)
            np.save(os.path.join(work, "rows.npy"), rows)
            np.save(os.path.join(work, "queries.npy"), queries)
            np.save(os.path.join(work, "exact.npy"), np.array(exact))
            raw_mb = rows.nbytes / 2**20
            mine = run_pyvesk(work, rows, queries, exact, exact_scoped, shard, args.ann_threshold)
            del rows
            env = dict(os.environ, ANN=str(args.ann_threshold))
            cold = run_child(work, "cold", env=env)
            peers = {kind: run_child(work, kind)
                     for kind in ("numpy", "faiss_flat", "faiss_hnsw", "hnswlib")}
            kind = "isotropic" if args.isotropic else "embedding-like"
            print(f"\n{n:,} x {args.dim} ({kind}, raw vectors {raw_mb:,.0f} MB), top {K}, "
                  f"medians over {args.queries} queries, one thread per query:")
            print(f"  pyvesk ingest {mine['ingest_rows_s']:,.0f} rows/s; first search after it "
                  f"{mine['first_ms']:.1f} ms; approximate index ready "
                  f"{mine['ann_ready_s']:.1f} s later ({mine['approximate']}); peak "
                  f"{mine['peak_mb']:,.0f} MB = {mine['peak_mb'] / raw_mb:.2f}x raw")
            print(f"  pyvesk exact {mine['exact_ms']:.2f} ms; approximate {mine['approx_ms']:.2f} ms, "
                  f"recall@10 {mine['recall']:.3f}; scoped to 1%: exact "
                  f"{mine['scoped_exact_ms']:.2f} ms, default {mine['scoped_ms']:.2f} ms, "
                  f"recall@10 {mine['scoped_recall']:.3f}")
            print(f"  pyvesk cold worker (file): open + first search {cold['first_ms']:.1f} ms; "
                  f"approximate index restored {cold['ann_ready_s']:.1f} s later; then "
                  f"{cold['warm_ms']:.2f} ms; peak {cold['peak_mb']:,.0f} MB = "
                  f"{cold['peak_mb'] / raw_mb:.2f}x raw")
            p = peers["numpy"]
            print(f"  numpy: exact in memory {p['warm_ms']:.2f} ms; fresh process mapping the "
                  f".npy file + first scan {p['cold_ms']:.1f} ms; peak {p['peak_mb']:,.0f} MB")
            for name in ("faiss_flat", "faiss_hnsw", "hnswlib"):
                p = peers[name]
                print(f"  {name}: build {p['build_s']:.1f} s, {p['warm_ms']:.2f} ms, recall@10 "
                      f"{p['recall']:.3f}, peak {p['peak_mb']:,.0f} MB = "
                      f"{p['peak_mb'] / raw_mb:.2f}x raw")
    return 0


if __name__ == "__main__":
    sys.exit(main())
