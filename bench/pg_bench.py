"""PostgreSQL repository benchmark: the same work on a repository file and in
PostgreSQL, in one run, with the ratios.

    python bench/pg_bench.py [--rows 10000] [--dim 384] [--retrieves 30] [--seconds 10]
                             [--uri postgresql://...]

1. Bulk ingest: ROWS random unit vectors of DIM float32 (fixed seed), 1,000 nodes with
   their embeddings per transaction, into a new repository file and into a new
   PostgreSQL repository; rows per second of both and PostgreSQL / file.
2. Warm retrieve: on each repository just written, a fresh handle's first retrieval
   (token budget 2,000) warms it up; then RETRIEVES retrievals on each, alternating
   between them; the medians of wall and of process CPU time and the ratios
   PostgreSQL / file (reads come from the in-process block cache). PostgreSQL is timed
   with sync="auto" (the default: one check of the heads per call) and "manual".
3. Writers: one process, then four processes at once, each opening the PostgreSQL
   repository and committing one node per commit for SECONDS; commits per second of
   one writer and of the four together, and their ratio.

Without --uri the benchmark starts its own server (scripts/pg-server.sh, the server's
default durability settings) in a temporary directory and stops it at the end.
"""

import argparse
import multiprocessing
import os
import pathlib
import shutil
import statistics
import subprocess
import tempfile
import time
import uuid

import numpy as np

from pyvesk import Repo

from bench_util import unit_rows

MODEL = "bench-random-384"
BATCH = 1000
TOKEN_BUDGET = 2000
SERVER_SCRIPT = pathlib.Path(__file__).resolve().parents[1] / "scripts" / "pg-server.sh"


def ingest(target: str, rows: np.ndarray) -> float:
    start = time.perf_counter()
    repo = Repo.open(target)
    for first in range(0, len(rows), BATCH):
        with repo.transaction("bench", f"batch {first // BATCH}") as tx:
            for i in range(first, min(first + BATCH, len(rows))):
                tx.add_node("memory", f"memory number {i}", {"topic": f"t{i % 50}"})
                tx.add_embedding_f32(MODEL, rows[i])
    del repo, tx
    return time.perf_counter() - start


def warm_retrieve_ms(targets: list[tuple[str, str]], query: np.ndarray, repeats: int):
    """Median wall and CPU milliseconds of a warm retrieval on each (target, sync),
    measured in alternating rounds so that all see the same machine load."""
    repos = [Repo.open(t, sync=sync) for t, sync in targets]
    for repo in repos:
        repo.retrieve(vector=query, model=MODEL, token_budget=TOKEN_BUDGET)
    wall = [[] for _ in repos]
    cpu = [[] for _ in repos]
    for _ in range(repeats):
        for n, repo in enumerate(repos):
            start, start_cpu = time.perf_counter(), time.process_time()
            repo.retrieve(vector=query, model=MODEL, token_budget=TOKEN_BUDGET)
            wall[n].append(time.perf_counter() - start)
            cpu[n].append(time.process_time() - start_cpu)
    return ([statistics.median(w) * 1e3 for w in wall],
            [statistics.median(c) * 1e3 for c in cpu])


def writer(uri: str, seconds: float, name: str, start_at: float, out) -> None:
    repo = Repo.open(uri)
    while time.time() < start_at:
        time.sleep(0.001)
    done = 0
    stop = time.time() + seconds
    while time.time() < stop:
        repo.commit_node(name, "w", "memory", f"{name} {done}", {"i": done})
        done += 1
    out.put(done)


def commits_per_second(uri: str, processes: int, seconds: float) -> float:
    Repo.open(uri)  # initialised before the writers start
    queue = multiprocessing.Queue()
    start_at = time.time() + 2.0  # every writer connected before the clock starts
    workers = [multiprocessing.Process(target=writer, args=(uri, seconds, f"w{n}", start_at, queue))
               for n in range(processes)]
    for w in workers:
        w.start()
    total = sum(queue.get() for _ in workers)
    for w in workers:
        w.join()
    return total / seconds


def with_schema(uri: str) -> str:
    return uri + ("&" if "?" in uri else "?") + "vesk_schema=bench_" + uuid.uuid4().hex[:12]


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rows", type=int, default=10_000)
    parser.add_argument("--dim", type=int, default=384)
    parser.add_argument("--retrieves", type=int, default=30)
    parser.add_argument("--seconds", type=float, default=10.0)
    parser.add_argument("--uri", help="an existing server (default: start one)")
    args = parser.parse_args()

    scratch = pathlib.Path(tempfile.mkdtemp())
    os.chmod(scratch, 0o711)
    server_dir = scratch / "pg"
    uri = args.uri
    try:
        if uri is None:
            uri = subprocess.run(["bash", str(SERVER_SCRIPT), "start", str(server_dir)],
                                 check=True, capture_output=True, text=True).stdout.strip()
        rows = unit_rows(args.rows, args.dim, 7)
        query = unit_rows(1, args.dim, 8)[0]
        file_target = str(scratch / "bench.vesk")
        pg_target = with_schema(uri)

        file_s = ingest(file_target, rows)
        pg_s = ingest(pg_target, rows)
        print(f"bulk ingest, {args.rows} rows x {args.dim}-d in batches of {BATCH}:")
        print(f"  file        {args.rows / file_s:10.0f} rows/s")
        print(f"  postgres    {args.rows / pg_s:10.0f} rows/s")
        print(f"  postgres / file = {file_s / pg_s:.2f}  (goal >= 0.5)")

        (file_ms, pg_ms, manual_ms), (file_cpu, pg_cpu, manual_cpu) = warm_retrieve_ms(
            [(file_target, "auto"), (pg_target, "auto"), (pg_target, "manual")], query,
            args.retrieves)
        print(f"warm retrieve, median of {args.retrieves} (wall / process CPU):")
        print(f"  file        {file_ms:10.2f} ms  {file_cpu:8.2f} ms")
        print(f"  postgres    {pg_ms:10.2f} ms  {pg_cpu:8.2f} ms   sync=\"auto\"")
        print(f"  postgres    {manual_ms:10.2f} ms  {manual_cpu:8.2f} ms   sync=\"manual\"")
        print(f"  postgres / file = {pg_ms / file_ms:.2f} wall, {pg_cpu / file_cpu:.2f} CPU"
              "  (goal <= 1.2)")

        one = commits_per_second(with_schema(uri), 1, args.seconds)
        four = commits_per_second(with_schema(uri), 4, args.seconds)
        print(f"writers committing one node each, {args.seconds:.0f} s:")
        print(f"  1 process   {one:10.1f} commits/s")
        print(f"  4 processes {four:10.1f} commits/s")
        print(f"  4 / 1 = {four / one:.2f}  (goal >= 2)")
    finally:
        if args.uri is None and server_dir.exists():
            subprocess.run(["bash", str(SERVER_SCRIPT), "stop", str(server_dir)],
                           capture_output=True)
        shutil.rmtree(scratch, ignore_errors=True)


if __name__ == "__main__":
    main()
