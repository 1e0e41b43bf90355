# Type stub for the extension module pyvesk._vesk.

from collections.abc import Iterator, Sequence
from types import TracebackType
from typing import Literal, SupportsFloat, SupportsIndex, final

__version__: str

# Property values a node can be given (and that query rows give back).
PropValue = str | int | float | bool | None

@final
class Repo:
    """A vesk repository, pinned at the current head operation."""

    @staticmethod
    def init_memory() -> Repo: ...
    @staticmethod
    def open_or_init(path: str) -> Repo: ...
    @staticmethod
    def open(target: str, *, typed: bool | None = True) -> Repo: ...
    def op_id(self) -> str: ...
    def head_commit_cid(self) -> str | None: ...
    def commit_node(
        self,
        author: str,
        message: str,
        ntype: str,
        summary: str | None = None,
        props: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
        content: bytes | None = None,
    ) -> str: ...
    def delete_node(self, author: str, message: str, id: str) -> bool: ...
    def update_node(
        self,
        author: str,
        message: str,
        id: str,
        *,
        summary: str | None = None,
        props: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
    ) -> str: ...
    def transaction(self, author: str, message: str) -> Transaction: ...
    def query(
        self,
        label: str | None = None,
        where_eq: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
        limit: int | None = None,
    ) -> list[dict[str, object]]: ...
    def retrieve(
        self,
        text: str | None = None,
        label: str | None = None,
        vector: Sequence[SupportsFloat | SupportsIndex] | None = None,
        model: str | None = None,
        token_budget: int | None = None,
        limit: int | None = None,
        vector_weight: float | None = None,
    ) -> RetrievalResult: ...
    # History: the log, reads pinned at an earlier operation, diffs, one node's
    # versions, revert. Op ids are the text `op_id()` gives.
    def log(self, limit: int | None = None) -> list[dict[str, object]]: ...
    def at(self, op_id: str | None = None, *, time: int | None = None) -> Repo: ...
    def diff(self, from_op: str, to_op: str | None = None) -> dict[str, object]: ...
    def history(self, node_id: str, limit: int | None = None) -> list[dict[str, object]]: ...
    def revert(self, author: str, message: str, op_id: str) -> str: ...

@final
class Transaction:
    """A write transaction returned by `Repo.transaction(...)`."""

    def add_node(
        self,
        ntype: str,
        summary: str | None = None,
        props: dict[str, PropValue | SupportsFloat | SupportsIndex] | None = None,
        content: bytes | None = None,
    ) -> str: ...
    def add_embedding_f32(
        self, model: str, values: Sequence[SupportsFloat | SupportsIndex]
    ) -> None: ...
    def commit(self) -> str: ...
    def pending_count(self) -> int: ...
    def __enter__(self) -> Transaction: ...
    def __exit__(
        self,
        exc_type: type[BaseException] | None = None,
        exc_value: BaseException | None = None,
        traceback: TracebackType | None = None,
    ) -> Literal[False]: ...

@final
class RetrievedItem:
    """One packed retrieval hit. All fields are plain Python types."""

    @property
    def node_id(self) -> str: ...
    @property
    def ntype(self) -> str: ...
    @property
    def summary(self) -> str | None: ...
    @property
    def rendered(self) -> str: ...
    @property
    def tokens(self) -> int: ...
    @property
    def score(self) -> float: ...

@final
class RetrievalResult:
    """A complete retrieval result plus cost metadata."""

    @property
    def items(self) -> list[RetrievedItem]: ...
    @property
    def tokens_used(self) -> int: ...
    @property
    def tokens_budget(self) -> int: ...
    @property
    def dropped(self) -> int: ...
    @property
    def candidates_seen(self) -> int: ...
    def __len__(self) -> int: ...
    def __iter__(self) -> Iterator[RetrievedItem]: ...

# Private: the repository file check behind `python -m pyvesk fsck`.
def _fsck(path: str) -> tuple[int, str, str]: ...

class VeskError(RuntimeError):
    """Base class for all vesk-originated exceptions raised from Python."""
