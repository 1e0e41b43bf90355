"""Helpers shared by the Python benchmarks of this folder (each run as
`python bench/<name>.py`, which puts this folder on the import path)."""

import numpy as np


def unit_rows(n: int, dim: int, seed: int) -> np.ndarray:
    """`n` random unit vectors of `dim` float32 each, the same for the same seed."""
    rows = np.random.default_rng(seed).standard_normal((n, dim), dtype=np.float32)
    rows /= np.linalg.norm(rows, axis=1, keepdims=True)
    return rows


def numpy_top_k(rows: np.ndarray, query: np.ndarray, k: int) -> np.ndarray:
    """The row numbers of the `k` best dot products with `query`, best first (ties in
    row order): numpy's exact top-k, the peer of a dense retrieval."""
    scores = rows @ query
    best = np.argpartition(-scores, k)[:k]
    return best[np.argsort(-scores[best], kind="stable")]


def ms(seconds: float, decimals: int = 1) -> str:
    """`seconds` as milliseconds, right-aligned in 9 characters."""
    return f"{seconds * 1000:9.{decimals}f} ms"
