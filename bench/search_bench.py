"""Search benchmark: scoped, lexical and hybrid searches against the plain vector search,
on one in-memory repository, warm, ratios from one run.

    python bench/search_bench.py [--nodes 100000] [--dim 384] [--repeats 15]

The repository is opened with the built-in lexical lane (`Repo.open(":memory:",
lexical=True)`) and filled through transactions of 10,000 nodes; each node has a
summary of eight words drawn from a 5,000-word vocabulary (Zipf-like frequencies), a
"user" property spreading the nodes over 100 users (1% each) and a random unit vector of
DIM float32 under one model. Every search kind runs once to warm the caches (dense index,
sparse index, filter index), then the kinds run in REPEATS alternating rounds; each
median is printed with its ratio to the vector search:

- vector:  search(vector=q, model=m)
- scoped:  search(vector=q, model=m, where={"user": u})        target <= 1.0x vector
- lexical: search(text="two words")                           target <= 1.0x vector
- hybrid:  search(text=..., vector=q, model=m, fusion="rrf")    target <= 1.3x vector

Wall-clock and CPU milliseconds on whatever machine runs it; the module must be importable
(scripts/test.sh installs it into build/venv).
"""

import argparse
import statistics
import time

import numpy as np

from pyvesk import Repo

MODEL = "bench-random"
BATCH = 10_000
USERS = 100
VOCAB = 5_000


def make_words(rng, n):
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    return ["".join(rng.choice(letters, size=int(rng.integers(4, 9)))) for _ in range(n)]


def fill(repo, nodes, dim, rng, words):
    weights = 1.0 / np.arange(1, VOCAB + 1)
    weights /= weights.sum()
    for start in range(0, nodes, BATCH):
        count = min(BATCH, nodes - start)
        vecs = rng.standard_normal((count, dim), dtype=np.float32)
        vecs /= np.linalg.norm(vecs, axis=1, keepdims=True)
        picks = rng.choice(VOCAB, size=(count, 8), p=weights)
        with repo.transaction(author="bench", message=f"batch {start}") as tx:
            for i in range(count):
                n = start + i
                tx.add_node("Memory", " ".join(words[w] for w in picks[i]), {"user": f"u{n % USERS}"})
                tx.add_embedding_f32(MODEL, vecs[i])


def medians_ms(kinds, repeats):
    """Median wall and CPU time per kind; the kinds run in alternating rounds, so a change
    in the machine's load during the run touches every kind alike. The CPU time (of the
    calling thread, where the search runs) is what a loaded machine leaves comparable."""
    for fn in kinds.values():
        fn()  # warm
    wall = {name: [] for name in kinds}
    cpu = {name: [] for name in kinds}
    for _ in range(repeats):
        for name, fn in kinds.items():
            t, c = time.perf_counter(), time.thread_time()
            fn()
            cpu[name].append((time.thread_time() - c) * 1000.0)
            wall[name].append((time.perf_counter() - t) * 1000.0)
    return ({name: statistics.median(ts) for name, ts in wall.items()},
            {name: statistics.median(ts) for name, ts in cpu.items()})


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=100_000)
    ap.add_argument("--dim", type=int, default=384)
    ap.add_argument("--repeats", type=int, default=15)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    words = make_words(rng, VOCAB)
    repo = Repo.open(":memory:", lexical=True)
    t = time.perf_counter()
    fill(repo, args.nodes, args.dim, rng, words)
    print(f"ingest {args.nodes} nodes x {args.dim}: {time.perf_counter() - t:.1f} s")
    q = rng.standard_normal(args.dim, dtype=np.float32)
    text = f"{words[40]} {words[900]}"  # one common-ish and one rarer word
    kinds = {
        "vector": lambda: repo.search(vector=q, model=MODEL),
        "scoped": lambda: repo.search(vector=q, model=MODEL, where={"user": "u7"}),
        "lexical": lambda: repo.search(text),
        "hybrid": lambda: repo.search(text, vector=q, model=MODEL, fusion="rrf"),
    }
    wall, cpu = medians_ms(kinds, args.repeats)
    for name, fn in kinds.items():
        print(f"{name:8s} wall {wall[name]:8.2f} ms  {wall[name] / wall['vector']:5.2f}x vector"
              f"  cpu {cpu[name]:8.2f} ms  {cpu[name] / cpu['vector']:5.2f}x vector"
              f"  ({len(fn())} items)")


if __name__ == "__main__":
    main()
