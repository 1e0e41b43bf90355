"""One server's open memory: the repository handle, its name index, the client's name
(author of every write) and whether writes are refused.

Before each tool call the handle is refreshed (other processes may write a PostgreSQL
memory) and the name index brought to the new head from the diff.
"""

from __future__ import annotations

import pyvesk

from . import history
from .graph import GraphReader, NameIndex, ToolError
from .writes import Writer

DEFAULT_AUTHOR = "mcp-client"


class Session:
    def __init__(self, repo: pyvesk.Repo, readonly: bool = False):
        self._repo = repo
        self._index = NameIndex(repo)
        self.readonly = readonly
        self.author = DEFAULT_AUTHOR

    def begin_call(self) -> None:
        self._repo.refresh()
        self._index.sync(self._repo)

    def repo(self) -> pyvesk.Repo:
        return self._repo

    def index(self) -> NameIndex:
        return self._index

    def reader(self) -> GraphReader:
        return GraphReader(self._repo, self._index.by_name.get)

    def writer(self) -> Writer:
        self._refuse_if_readonly()
        return Writer(self._repo, self._index, self.author)

    def undo(self, count: int) -> dict:
        self._refuse_if_readonly()
        result = history.undo(self._repo, self.author, count)
        self._index.sync(self._repo)
        return result

    def _refuse_if_readonly(self) -> None:
        if self.readonly:
            raise ToolError("this memory is served read-only (--readonly): nothing was written")
