"""pyvesk.AsyncMemory: `pyvesk.Memory` for asyncio programs.

The same methods as coroutines. Each call runs the Memory method in a worker thread
(`asyncio.to_thread`), so the event loop keeps running while the core works (it
releases the interpreter lock for its work). The embedder may be a coroutine function:
it is then run on the event loop the calls come from.
"""

from __future__ import annotations

import asyncio
import datetime as _dt
import inspect
from collections.abc import Callable, Mapping
from typing import Any

from ._vesk import Repo
from .memory import Memory

__all__ = ["AsyncMemory"]


class AsyncMemory:
    """`pyvesk.Memory` with coroutine methods (see `help(pyvesk.Memory)` for each)."""

    def __init__(self, target: str = ":memory:", *, embedder: Any = None,
                 lexical: bool | str = True, author: str = "pyvesk") -> None:
        self._loop: asyncio.AbstractEventLoop | None = None
        self._memory = Memory(target, embedder=self._bridge(embedder), lexical=lexical,
                              author=author)

    @classmethod
    def _wrap(cls, memory: Memory) -> AsyncMemory:
        out = cls.__new__(cls)
        out._loop = None
        out._memory = memory
        return out

    def _bridge(self, embedder: Any) -> Any:
        """`embedder` with a coroutine function replaced by a plain function that runs
        it on the event loop of the calls (the core calls it from a worker thread)."""
        model, fn = (embedder if isinstance(embedder, tuple) and len(embedder) == 2
                     else (None, embedder))
        if fn is None or not inspect.iscoroutinefunction(fn):
            return embedder

        def run_on_loop(texts: list[str]) -> Any:
            if self._loop is None:
                raise RuntimeError("an async embedder runs only inside AsyncMemory calls")
            return asyncio.run_coroutine_threadsafe(fn(texts), self._loop).result()

        return run_on_loop if model is None else (model, run_on_loop)

    async def _call(self, method: Callable, *args: Any, **kwargs: Any) -> Any:
        self._loop = asyncio.get_running_loop()
        return await asyncio.to_thread(method, *args, **kwargs)

    @property
    def repo(self) -> Repo:
        """The Repo underneath."""
        return self._memory.repo

    @property
    def memory(self) -> Memory:
        """The synchronous Memory this one runs."""
        return self._memory

    async def add(self, text: str, **kwargs: Any) -> str:
        return await self._call(self._memory.add, text, **kwargs)

    async def get(self, mid: str) -> dict | None:
        return await self._call(self._memory.get, mid)

    async def get_all(self, **kwargs: Any) -> list[dict]:
        return await self._call(self._memory.get_all, **kwargs)

    async def search(self, query: str, **kwargs: Any) -> list[dict]:
        return await self._call(self._memory.search, query, **kwargs)

    async def update(self, mid: str, text: str | None = None, *,
                     metadata: Mapping[str, Any] | None = None) -> dict:
        return await self._call(self._memory.update, mid, text, metadata=metadata)

    async def delete(self, mid: str) -> bool:
        return await self._call(self._memory.delete, mid)

    async def delete_all(self, **kwargs: Any) -> int:
        return await self._call(self._memory.delete_all, **kwargs)

    async def history(self, mid: str) -> list[dict]:
        return await self._call(self._memory.history, mid)

    async def undo(self, mid: str) -> dict | None:
        return await self._call(self._memory.undo, mid)

    async def reembed(self, embedder: Any, *, batch: int = 1000,
                      progress: Callable[[int, int], None] | None = None) -> int:
        return await self._call(self._memory.reembed, self._bridge(embedder), batch=batch,
                                progress=progress)

    async def as_of(self, when: _dt.datetime | str) -> AsyncMemory:
        view = await self._call(self._memory.as_of, when)
        return AsyncMemory._wrap(view)

    async def close(self) -> None:
        await self._call(self._memory.close)

    async def __aenter__(self) -> AsyncMemory:
        return self

    async def __aexit__(self, *exc: object) -> bool:
        await self.close()
        return False


for _name in ("add", "get", "get_all", "search", "update", "delete", "delete_all",
              "history", "undo", "reembed", "as_of", "close"):
    getattr(AsyncMemory, _name).__doc__ = (
        f"Coroutine form of Memory.{_name}:\n\n{getattr(Memory, _name).__doc__}")
del _name
