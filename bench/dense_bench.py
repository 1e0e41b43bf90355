"""Dense retrieval at scale: ingest, warm, after one commit and cold retrievals of pyvesk
against numpy on the same vectors, with the peak memory of a cold process, in one run.

    python bench/dense_bench.py                 # 20,000 nodes: quick
    python bench/dense_bench.py --sizes 100000 1000000
    python bench/dense_bench.py --million       # the same as --sizes 1000000

For each size N it makes N random unit vectors of DIM float32 (fixed seed) and:

1. ingests them into a new repository file through `Repo.transaction()` in batches of
   1,000 nodes (label, summary, two properties, the embedding): rows per second;
2. in the same process: the first `retrieve` (the dense index is built and its copy
   written beside the repository's tables), then the median of warm retrievals, and the
   median of retrievals right after one `commit_node`;
3. in a fresh process each (the file is in the page cache, nothing is in the process):
   `Repo.open` + the first `retrieve` (the persisted copy is scanned where it lies), with
   that process's peak resident memory; and numpy memory-mapping the same vectors from
   an .npy file and computing the same top-k (its cold scan); REPEATS processes of each
   kind (REPEATS is --repeats), alternating, and their medians;
4. numpy's exact top-k over the vectors in memory (a matrix-vector product and an
   argpartition + sort of the best k, k being the retrieval's lane size, 256).

Printed ratios and their targets: cold retrieve / numpy memory-mapped cold scan (<= 1.5),
warm retrieve / numpy exact top-k (<= 1.0 at 1M), peak resident memory of the cold
process / the raw vector bytes (<= 1.3). Wall-clock milliseconds on whatever machine runs
it; the module must be importable (scripts/test.sh installs it into build/venv).
"""

import argparse
import gc
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

import numpy as np

from pyvesk import Repo

from bench_util import ms, numpy_top_k, unit_rows

MODEL = "bench-random-384"
BATCH = 1000
TOKEN_BUDGET = 2000
LANE_TOP_K = 256

# The peak resident set of the running process in KiB (VmHWM: unlike ru_maxrss it is
# not inherited from the parent across fork and exec).
PEAK = """
def peak_kib():
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
    return 0
"""

# Run in a fresh interpreter: open the repository, retrieve once, report the time and
# the peak resident set. Imports nothing heavy on purpose.
COLD_VESK = PEAK + """
import json, sys, time
from pyvesk import Repo
path, query_path, model, budget = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
query = json.load(open(query_path))
base = peak_kib()
start = time.perf_counter()
repo = Repo.open(path)
result = repo.retrieve(vector=query, model=model, token_budget=budget)
seconds = time.perf_counter() - start
assert len(result) > 0
print(json.dumps({"seconds": seconds, "peak_kib": peak_kib(), "base_kib": base}))
"""

COLD_NUMPY = PEAK + """
import json, sys, time
import numpy as np
path, query_path, k = sys.argv[1], sys.argv[2], int(sys.argv[3])
query = np.asarray(json.load(open(query_path)), dtype=np.float32)
start = time.perf_counter()
rows = np.load(path, mmap_mode="r")
scores = rows @ query
best = np.argpartition(-scores, k)[:k]
best = best[np.argsort(-scores[best], kind="stable")]
seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "peak_kib": peak_kib()}))
"""


def fresh_process(code: str, *args: str) -> dict:
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True)
    if out.returncode != 0:
        raise SystemExit(f"fresh process failed:\n{out.stderr}")
    return json.loads(out.stdout.strip().splitlines()[-1])


def run(n: int, dim: int, repeats: int, workdir: str) -> None:
    print(f"== {n} nodes x {dim} float32 ({n * dim * 4 / 2**20:.0f} MiB of vectors)")
    rows = unit_rows(n, dim, seed=n)
    query = unit_rows(1, dim, seed=7)[0]
    query_list = query.tolist()
    query_path = os.path.join(workdir, "query.json")
    with open(query_path, "w") as f:
        json.dump(query_list, f)
    npy_path = os.path.join(workdir, f"vectors-{n}.npy")
    np.save(npy_path, rows)
    path = os.path.join(workdir, f"bench-{n}.vesk")

    start = time.perf_counter()
    repo = Repo.open(path)
    for first in range(0, n, BATCH):
        with repo.transaction("bench", f"batch {first // BATCH}") as tx:
            for i in range(first, min(first + BATCH, n)):
                tx.add_node("memory", f"memory number {i}", {"topic": f"t{i % 50}", "n": i % 5})
                tx.add_embedding_f32(MODEL, rows[i])
    ingest_s = time.perf_counter() - start
    print(f"ingest, batches of {BATCH}:            {n / ingest_s:9.0f} rows/s")

    def retrieve():
        return repo.retrieve(vector=query_list, model=MODEL, token_budget=TOKEN_BUDGET)

    start = time.perf_counter()
    assert len(retrieve()) > 0
    first_s = time.perf_counter() - start
    warm = []
    for _ in range(repeats):
        start = time.perf_counter()
        retrieve()
        warm.append(time.perf_counter() - start)
    after_commit = []
    for i in range(repeats):
        repo.commit_node("bench", "one more", "memory", f"late memory {i}", {"topic": "late"})
        start = time.perf_counter()
        retrieve()
        after_commit.append(time.perf_counter() - start)
    warm_s, after_s = statistics.median(warm), statistics.median(after_commit)
    del repo, tx
    gc.collect()  # the file is exclusively locked while open

    numpy_top_k(rows, query, LANE_TOP_K)  # warm the pages and the BLAS code
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        numpy_top_k(rows, query, LANE_TOP_K)
        times.append(time.perf_counter() - start)
    numpy_s = statistics.median(times)
    raw_bytes = rows.nbytes
    del rows

    # Fresh processes, the two kinds alternating; the medians (one cold process is at the
    # mercy of whatever else the machine does at that moment).
    colds, cold_numpys = [], []
    for _ in range(repeats):
        colds.append(fresh_process(COLD_VESK, path, query_path, MODEL, str(TOKEN_BUDGET)))
        cold_numpys.append(fresh_process(COLD_NUMPY, npy_path, query_path, str(LANE_TOP_K)))
    cold = {key: statistics.median(c[key] for c in colds) for key in colds[0]}
    cold_numpy = {key: statistics.median(c[key] for c in cold_numpys) for key in cold_numpys[0]}
    peak = cold["peak_kib"] * 1024

    print(f"first retrieve (builds, writes copy): {ms(first_s)}")
    print(f"numpy exact top-{LANE_TOP_K}:               {ms(numpy_s)}")
    print(f"retrieve, warm:                       {ms(warm_s)}  ratio to numpy top-k "
          f"{warm_s / numpy_s:.2f} (target <= 1.0 at 1M)")
    print(f"retrieve after one commit_node:       {ms(after_s)}  ratio to warm {after_s / warm_s:.2f}")
    print(f"numpy mmap cold scan (fresh process): {ms(cold_numpy['seconds'])}")
    print(f"open + first retrieve (fresh process):{ms(cold['seconds'])}  ratio to numpy mmap "
          f"{cold['seconds'] / cold_numpy['seconds']:.2f} (target <= 1.5)")
    print(f"peak RSS of that process:             {peak / 2**20:9.0f} MiB  ratio to raw vectors "
          f"{peak / raw_bytes:.2f} (target <= 1.3; interpreter alone {cold['base_kib'] / 1024:.0f} MiB; "
          f"the numpy process: {cold_numpy['peak_kib'] / 1024:.0f} MiB)")


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[20_000])
    parser.add_argument("--million", action="store_true", help="run at 1,000,000 nodes")
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--repeats", type=int, default=5)
    args = parser.parse_args()
    sizes = [1_000_000] if args.million else args.sizes
    with tempfile.TemporaryDirectory(prefix="vesk-dense-bench-") as workdir:
        for n in sizes:
            run(n, args.dim, args.repeats, workdir)


if __name__ == "__main__":
    main()
