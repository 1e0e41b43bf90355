"""Purge and compact on a repository file with a long history: N memories written in
batches, then H single-memory operations (adds, updates of a few memories, deletes).

    python bench/purge_compact_bench.py [--memories 100000] [--history 10000] [--keep 100]

1. purge of one memory that the history wrote, updated and linked: time, and the bytes
   the process wrote (/proc/self/io write_bytes: the rewritten blocks, the head move,
   gc's deletes and the zeroing of the freed pages);
2. compact down to the newest --keep operations: time, operations and blocks removed
   per second, the file's size before and after, beside a fresh repository file that
   holds the same final state written in batches, and beside the same final state in an
   SQLite table after VACUUM (the peer: a store with no history at all).

Run it with the interpreter that has pyvesk installed (the venv's):
build/venv/bin/python bench/purge_compact_bench.py
"""

from __future__ import annotations

import argparse
import os
import sqlite3
import tempfile
import time
from pathlib import Path

import pyvesk

BATCH = 1000


def written_bytes() -> int:
    with open("/proc/self/io") as io:
        for line in io:
            if line.startswith("write_bytes:"):
                return int(line.split()[1])
    return 0


def build(path: Path, memories: int, history: int) -> tuple[list[str], str]:
    """The repository; returns the live memory ids and the one memory to purge."""
    repo = pyvesk.Repo.open(str(path), lexical=True)
    ids: list[str] = []
    for base in range(0, memories, BATCH):
        with repo.transaction("bench", "fill") as tx:
            ids += [tx.add_node("Memory", f"memory {i} about topic {i % 97}", {"user": f"u{i % 50}"},
                                content=f"details of memory {i} ".encode() * 8)
                    for i in range(base, min(memories, base + BATCH))]
    target = repo.commit_node("bench", "add", "Person", "PURGE-ME lives at 12 Example Road",
                              {"phone": "PURGE-ME-PHONE"}, content=b"PURGE-ME private notes")
    repo.commit_edge("bench", "link", target, ids[0], "KNOWS", {"since": "PURGE-ME-EDGE"})
    for step in range(history - 2):
        kind = step % 4
        if kind == 0:
            ids.append(repo.commit_node("bench", "add", "Memory", f"later memory {step}"))
        elif kind == 1:
            repo.update_node("bench", "edit", ids[step % len(ids)], summary=f"edited {step}")
        elif kind == 2 and step % 1000 == 2:
            repo.update_node("bench", "edit", target, summary=f"PURGE-ME moved, step {step}")
        else:
            repo.delete_node("bench", "forget", ids.pop(step % len(ids)))
    repo.close()
    return ids, target


def fresh_copy(path: Path, source: Path) -> None:
    """A repository file holding `source`'s final state, written in batches."""
    with pyvesk.Repo.open(str(source), readonly=True) as old, \
            pyvesk.Repo.open(str(path), lexical=True) as new:
        ids = [row["node_id"] for row in old.nodes()]
        for base in range(0, len(ids), BATCH):
            with new.transaction("bench", "copy") as tx:
                for row in old.get_many(ids[base:base + BATCH]):
                    tx.add_node(row["ntype"], row["summary"], row["props"], content=row["content"])


def sqlite_peer(path: Path, source: Path) -> int:
    """The same final state as rows of one SQLite table, vacuumed; returns its size."""
    with pyvesk.Repo.open(str(source), readonly=True) as repo:
        rows = [(r["node_id"], r["ntype"], r["summary"], r["content"])
                for r in repo.get_many([n["node_id"] for n in repo.nodes()])]
    db = sqlite3.connect(path)
    db.execute("CREATE TABLE memory (id TEXT PRIMARY KEY, ntype TEXT, summary TEXT, content BLOB)")
    db.executemany("INSERT INTO memory VALUES (?, ?, ?, ?)", rows)
    db.commit()
    db.execute("VACUUM")
    db.close()
    return os.path.getsize(path)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--memories", type=int, default=100000)
    parser.add_argument("--history", type=int, default=10000)
    parser.add_argument("--keep", type=int, default=100)
    args = parser.parse_args()
    with tempfile.TemporaryDirectory(prefix="purge-bench-") as tmp:
        path = Path(tmp) / "memory.vesk"
        start = time.perf_counter()
        _, target = build(path, args.memories, args.history)
        print(f"{args.memories} memories + {args.history} operations written in "
              f"{time.perf_counter() - start:.1f} s; file {os.path.getsize(path) / 1e6:.1f} MB")

        with pyvesk.Repo.open(str(path)) as repo:
            wrote = written_bytes()
            start = time.perf_counter()
            repo.purge("bench", "erase", [target], reason="bench")
            took = time.perf_counter() - start
            wrote = written_bytes() - wrote
        print(f"purge of one memory: {took:.2f} s, {wrote / 1e6:.1f} MB written; "
              f"file {os.path.getsize(path) / 1e6:.1f} MB")
        assert b"PURGE-ME" not in path.read_bytes()

        with pyvesk.Repo.open(str(path)) as repo:
            before = repo.log(limit=args.keep)[-1]["op_id"]
            start = time.perf_counter()
            report = repo.compact(before)
            took = time.perf_counter() - start
        print(f"compact to the newest {args.keep} operations: {took:.2f} s; removed "
              f"{report['operations_removed']} operations ({report['operations_removed'] / took:,.0f}/s), "
              f"{report['blocks_removed']} blocks ({report['blocks_removed'] / took:,.0f}/s, "
              f"{report['bytes_removed'] / 1e6:.1f} MB); file "
              f"{report['storage_bytes_before'] / 1e6:.1f} -> {report['storage_bytes_after'] / 1e6:.1f} MB")

        fresh = Path(tmp) / "fresh.vesk"
        fresh_copy(fresh, path)
        peer = sqlite_peer(Path(tmp) / "peer.sqlite", path)
        size = os.path.getsize(path)
        print(f"fresh repository of the same state: {os.path.getsize(fresh) / 1e6:.1f} MB "
              f"(compacted file {size / os.path.getsize(fresh):.2f}x of it); "
              f"SQLite table after VACUUM: {peer / 1e6:.1f} MB ({size / peer:.2f}x)")


if __name__ == "__main__":
    main()
