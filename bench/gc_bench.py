"""Repo.gc throughput: a repository file with N memories written in batches, then a
history of single-memory commits, updates and deletes; loose blocks (what refused
commits leave) are added, and gc is timed: blocks walked (kept) and removed per second.

    python bench/gc_bench.py [--memories 100000] [--history 1000] [--orphans 10000]

Run it with the interpreter that has pyvesk installed (the venv's), with the build's
test-only module on the path (it adds the loose blocks):
PYTHONPATH=build/release/python build/venv/bin/python bench/gc_bench.py
"""

from __future__ import annotations

import argparse
import tempfile
import time
from pathlib import Path

import _vesk_testing
import pyvesk

BATCH = 1000


def build(path: Path, memories: int, history: int) -> list[str]:
    repo = pyvesk.Repo.open(str(path), lexical=True)
    ids: list[str] = []
    for base in range(0, memories, BATCH):
        with repo.transaction("bench", "fill") as tx:
            ids += [tx.add_node("Memory", f"memory {i} about topic {i % 97}", {"user": f"u{i % 50}"})
                    for i in range(base, min(memories, base + BATCH))]
    for step in range(history):
        kind = step % 3
        if kind == 0:
            ids.append(repo.commit_node("bench", "add", "Memory", f"later memory {step}"))
        elif kind == 1:
            repo.update_node("bench", "edit", ids[step % len(ids)], summary=f"edited {step}")
        else:
            repo.delete_node("bench", "forget", ids.pop(step % len(ids)))
    repo.close()
    return ids


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--memories", type=int, default=100000)
    parser.add_argument("--history", type=int, default=1000)
    parser.add_argument("--orphans", type=int, default=10000)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="gc-bench-") as tmp:
        path = Path(tmp) / "memory.vesk"
        start = time.perf_counter()
        build(path, args.memories, args.history)
        print(f"{args.memories} memories + {args.history} operations written in "
              f"{time.perf_counter() - start:.1f} s")
        with pyvesk.Repo.open(str(path)) as repo:
            _vesk_testing.store_orphans(repo, args.orphans)
            start = time.perf_counter()
            report = repo.gc()
            took = time.perf_counter() - start
        print(f"gc: {took:.2f} s; kept {report['blocks_kept']} blocks "
              f"({report['blocks_kept'] / took:,.0f} walked/s), removed "
              f"{report['blocks_removed']} ({report['bytes_removed']} bytes)")
        with pyvesk.Repo.open(str(path)) as repo:
            start = time.perf_counter()
            report = repo.gc()
            print(f"gc again (nothing to remove): {time.perf_counter() - start:.2f} s")


if __name__ == "__main__":
    main()
