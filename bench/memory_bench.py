"""Memory benchmark: what the `pyvesk.Memory` front end costs over the Repo calls it
makes, on one in-memory store with the lexical lane, warm, ratios from one run.

    python bench/memory_bench.py [--memories 100000] [--adds 300] [--repeats 15]

The store is filled through transactions of 10,000 nodes laid out as `Memory.add`
writes them: a summary of eight words from a 5,000-word vocabulary and a "user_id"
spreading the memories over 100 users (1% each). Then, timed (median wall and CPU ms):

- add:     Memory.add(text, user_id=u) one at a time, against
           Repo.commit_node(author, "add", "Memory", text, {"user_id": u})   target <= 1.3x
- search:  Memory.search("two words", user_id=u, limit=10), against
           Repo.search("two words", where={"user_id": u}, limit=10)          target <= 1.3x
- get_all: Memory.get_all(user_id=u) for a user holding 1% and one holding 0.1% of the
           memories: the cost follows the scope, not the store (ratio ~ 0.1).

Not part of CI; the module must be importable (scripts/test.sh installs it into
build/venv).
"""

import argparse
import statistics
import time

import numpy as np

from pyvesk import Memory

BATCH = 10_000
USERS = 100
VOCAB = 5_000


def make_words(rng, n):
    letters = np.array(list("abcdefghijklmnopqrstuvwxyz"))
    return ["".join(rng.choice(letters, size=int(rng.integers(4, 9)))) for _ in range(n)]


def fill(repo, memories, rng, words):
    weights = 1.0 / np.arange(1, VOCAB + 1)
    weights /= weights.sum()
    for start in range(0, memories, BATCH):
        count = min(BATCH, memories - start)
        picks = rng.choice(VOCAB, size=(count, 8), p=weights)
        with repo.transaction("bench", f"batch {start}") as tx:
            for i in range(count):
                user = f"u{(start + i) % USERS}"
                tx.add_node("Memory", " ".join(words[w] for w in picks[i]), {"user_id": user})


def timed(fn):
    wall, cpu = time.perf_counter(), time.thread_time()
    fn()
    return (time.perf_counter() - wall) * 1e3, (time.thread_time() - cpu) * 1e3


def medians(kinds, repeats):
    """Median wall / CPU ms per kind, the kinds run in alternating rounds."""
    samples = {name: ([], []) for name in kinds}
    for _ in range(repeats):
        for name, fn in kinds.items():
            w, c = timed(fn)
            samples[name][0].append(w)
            samples[name][1].append(c)
    return {name: (statistics.median(w), statistics.median(c)) for name, (w, c) in samples.items()}


def report(title, kinds, base, results):
    print(title)
    bw, bc = results[base]
    for name in kinds:
        w, c = results[name]
        print(f"  {name:28s} wall {w:9.3f} ms  cpu {c:9.3f} ms  ratio {w / bw:5.2f}x wall, "
              f"{c / bc:5.2f}x cpu")


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--memories", type=int, default=100_000)
    ap.add_argument("--adds", type=int, default=300)
    ap.add_argument("--repeats", type=int, default=15)
    args = ap.parse_args()
    rng = np.random.default_rng(7)
    words = make_words(rng, VOCAB)
    mem = Memory()
    repo = mem.repo
    t0 = time.perf_counter()
    fill(repo, args.memories, rng, words)
    print(f"filled {args.memories} memories in {time.perf_counter() - t0:.1f} s")

    texts = [" ".join(rng.choice(words[:500], size=8)) for _ in range(args.adds)]
    add_kinds = {
        "Repo.commit_node": lambda: [repo.commit_node("bench", "add", "Memory", t,
                                                      {"user_id": "u1"}) for t in texts],
        "Memory.add": lambda: [mem.add(t, user_id="u1") for t in texts],
    }
    add = medians(add_kinds, max(3, args.repeats // 5))
    report(f"add, {args.adds} one at a time (per batch)", add_kinds, "Repo.commit_node", add)

    query = f"{words[3]} {words[10]}"
    search_kinds = {
        "Repo.search(where=...)": lambda: repo.search(query, where={"user_id": "u7"}, limit=10),
        "Memory.search(user_id=...)": lambda: mem.search(query, user_id="u7", limit=10),
    }
    for fn in search_kinds.values():
        fn()
    report("scoped search (1% scope), limit 10", search_kinds, "Repo.search(where=...)",
           medians(search_kinds, args.repeats))

    small = max(1, args.memories // 1000)
    with repo.transaction("bench", "small scope") as tx:
        for i in range(small):
            tx.add_node("Memory", f"rare note {i}", {"user_id": "rare"})
    all_kinds = {
        "get_all(user 1%)": lambda: mem.get_all(user_id="u7", limit=None),
        "get_all(user 0.1%)": lambda: mem.get_all(user_id="rare", limit=None),
    }
    report("get_all by scope size", all_kinds, "get_all(user 1%)",
           medians(all_kinds, args.repeats))


if __name__ == "__main__":
    main()
