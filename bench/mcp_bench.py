"""Per-call latency of the MCP server (`python -m pyvesk mcp FILE`) at several sizes.

For each size N it fills a new repository file with N entities of 5 observations each
(create_entities calls of 1,000 entities), restarts the server on the file (timing the
handshake and the first call, which waits until every entity's name was read once),
then times single calls of search_nodes
(one or two words), open_nodes (one name) and add_observations (one new text on one
entity) through the stdio transport, as a client sees them: median and 95th percentile.

    python bench/mcp_bench.py                      # sizes 1,000 and 10,000
    python bench/mcp_bench.py --sizes 1000 10000 100000 --calls 300

Run it with the interpreter that has pyvesk installed (the venv's).
"""

from __future__ import annotations

import argparse
import json
import random
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

BATCH = 1000


class StdioClient:
    """A minimal client: one request line out, one answer line back."""

    def __init__(self, path: Path):
        self.proc = subprocess.Popen(
            [sys.executable, "-m", "pyvesk", "mcp", str(path)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, cwd=path.parent)
        self.next_id = 0
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "bench", "version": "1"}})

    def request(self, method: str, params: dict) -> dict:
        self.next_id += 1
        line = json.dumps({"jsonrpc": "2.0", "id": self.next_id, "method": method,
                           "params": params})
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()
        answer = json.loads(self.proc.stdout.readline())
        if "error" in answer or answer["result"].get("isError"):
            raise RuntimeError(f"{method}: {answer}")
        return answer["result"]

    def call(self, tool: str, **arguments) -> dict:
        return self.request("tools/call", {"name": tool, "arguments": arguments})

    def close(self) -> None:
        self.proc.stdin.close()
        self.proc.wait(timeout=600)


def words(rng: random.Random, count: int) -> list[str]:
    consonants, vowels = "bcdfghklmnprstvz", "aeiou"
    out = set()
    while len(out) < count:
        out.add("".join(rng.choice(consonants) + rng.choice(vowels)
                        for _ in range(rng.randint(2, 4))))
    return sorted(out)


def fill(client: StdioClient, size: int, vocab: list[str], rng: random.Random) -> float:
    start = time.perf_counter()
    for base in range(0, size, BATCH):
        entities = [{"name": f"entity {i}", "entityType": rng.choice(("person", "place", "thing")),
                     "observations": [" ".join(rng.choices(vocab, k=6)) for _ in range(5)]}
                    for i in range(base, min(size, base + BATCH))]
        client.call("create_entities", entities=entities)
    return time.perf_counter() - start


def timed(fn, calls: int) -> tuple[float, float]:
    samples = []
    for _ in range(calls):
        start = time.perf_counter()
        fn()
        samples.append((time.perf_counter() - start) * 1000)
    samples.sort()
    return statistics.median(samples), samples[int(0.95 * (len(samples) - 1))]


def run(size: int, calls: int) -> None:
    rng = random.Random(size)
    vocab = words(rng, 5000)
    with tempfile.TemporaryDirectory(prefix="mcp-bench-") as tmp:
        path = Path(tmp) / "memory.vesk"
        client = StdioClient(path)
        fill_s = fill(client, size, vocab, rng)
        client.close()
        start = time.perf_counter()
        client = StdioClient(path)
        start_s = time.perf_counter() - start
        client.call("open_nodes", names=["entity 0"])
        first_s = time.perf_counter() - start
        counter = iter(range(10**9))
        results = {
            "search_nodes": timed(lambda: client.call(
                "search_nodes", query=" ".join(rng.choices(vocab, k=rng.randint(1, 2))),
                limit=10), calls),
            "open_nodes": timed(lambda: client.call(
                "open_nodes", names=[f"entity {rng.randrange(size)}"]), calls),
            "add_observations": timed(lambda: client.call(
                "add_observations", observations=[{
                    "entityName": f"entity {rng.randrange(size)}",
                    "contents": [f"{rng.choice(vocab)} note {next(counter)}"]}]), calls),
        }
        # A search right after each write (the lexical index moves to the new head).
        results["add_obs. + search_nodes"] = timed(lambda: (client.call(
            "add_observations", observations=[{
                "entityName": f"entity {rng.randrange(size)}",
                "contents": [f"{rng.choice(vocab)} extra {next(counter)}"]}]),
            client.call("search_nodes", query=rng.choice(vocab), limit=10)), calls // 3)
        client.close()
    print(f"{size:>7} entities x 5 observations: filled in {fill_s:.1f} s, "
          f"server start {start_s * 1000:.0f} ms, first call answered after "
          f"{first_s * 1000:.0f} ms")
    for name, (median, p95) in results.items():
        print(f"    {name:<22} median {median:7.2f} ms   p95 {p95:7.2f} ms")
    sys.stdout.flush()


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sizes", type=int, nargs="+", default=[1000, 10000])
    parser.add_argument("--calls", type=int, default=200)
    args = parser.parse_args()
    for size in args.sizes:
        run(size, args.calls)


if __name__ == "__main__":
    main()
