"""Processes that commit before they retrieve, in turn, on one repository file: the size
of the stored dense copies and the first retrieval of each process.

    python bench/dense_commit_bench.py                       # 50,000 x 64, 10 processes
    python bench/dense_commit_bench.py --nodes 100000 --dim 384 --processes 5

It ingests NODES random vectors of DIM float32 (fixed seed, batches of 1,000 nodes) into a
new repository file and retrieves once (the dense index is built and its copy written).
Then PROCESSES fresh interpreters, one after the other, each open the file, commit one
node with its embedding and time their first `retrieve` (the new head's index is derived
from the copy the process before left, and its changed records written). Between them it
reads the derived table (`vesk_derived`): records, bytes of their values, indexes and
unused records. For reference, as many processes then retrieve without committing (the
head's copy is scanned where it lies), and one more commits and retrieves after every
copy was dropped: the first retrieval that has to build the index from the embeddings.

Prints the derived table before and after, and the median and range of the first
retrievals, in milliseconds on whatever machine runs it. Not run by CI.
"""

import argparse
import gc
import os
import random
import statistics
import subprocess
import sys
import tempfile

from pyvesk import Repo
from pyvesk._vesk import _fsck_dense

# A fresh interpreter: open, commit one node, time the first retrieval (milliseconds).
TURN = """
import random, sys, time
from pyvesk import Repo
path, dim, seed, commit = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), sys.argv[4] == "1"
rng = random.Random(seed)
repo = Repo.open(path)
if commit:
    with repo.transaction("bench", "one more") as tx:
        tx.add_node("Memory", summary=f"memory of turn {seed}")
        tx.add_embedding_f32("m", [rng.gauss(0, 1) for _ in range(dim)])
query = [rng.gauss(0, 1) for _ in range(dim)]
start = time.perf_counter()
repo.retrieve(vector=query, model="m", limit=10)
print((time.perf_counter() - start) * 1000)
"""


def turn(path, dim, seed, commit=True):
    run = subprocess.run([sys.executable, "-c", TURN, path, str(dim), str(seed), str(int(commit))],
                         capture_output=True, text=True, check=True)
    return float(run.stdout)


def table(path):
    r = _fsck_dense(path)
    return (f"{r['records']} records, {r['bytes'] / 1e6:.1f} MB, {r['indexes']} indexes, "
            f"{r['unused']} unused ({r['unused_bytes'] / 1e6:.1f} MB), "
            f"{len(r['problems'])} problems")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--nodes", type=int, default=50000)
    parser.add_argument("--dim", type=int, default=64)
    parser.add_argument("--processes", type=int, default=10)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "repo.vesk")
        rng = random.Random(1)
        repo = Repo.open(path)
        for first in range(0, args.nodes, 1000):
            with repo.transaction("bench", "batch") as tx:
                for i in range(first, min(args.nodes, first + 1000)):
                    tx.add_node("Memory", summary=f"memory {i}")
                    tx.add_embedding_f32("m", [rng.gauss(0, 1) for _ in range(args.dim)])
            del tx
        repo.retrieve(vector=[1.0] * args.dim, model="m", limit=10)
        del repo
        gc.collect()
        print(f"{args.nodes} nodes x {args.dim}, {args.processes} processes in turn")
        print(f"derived table before: {table(path)}")
        times = [turn(path, args.dim, 100 + p) for p in range(args.processes)]
        print(f"derived table after:  {table(path)}")
        print(f"first retrieval after a commit: median {statistics.median(times):.1f} ms "
              f"(min {min(times):.1f}, max {max(times):.1f})")
        plain = [turn(path, args.dim, 200 + p, commit=False) for p in range(args.processes)]
        print(f"first retrieval without a commit (the head's copy): median "
              f"{statistics.median(plain):.1f} ms (min {min(plain):.1f}, max {max(plain):.1f})")
        _fsck_dense(path, drop=True)
        built = turn(path, args.dim, 99)
        print(f"the same without any copy (a build): {built:.1f} ms")


if __name__ == "__main__":
    main()
