"""pyvesk: a versioned, content-addressed graph memory for language-model agents.

The repository classes live in the extension module ``pyvesk._vesk`` and are
re-exported here; ``Memory`` and ``AsyncMemory`` (the agent-memory front end) are pure
Python over them.
"""

from ._vesk import (
    Repo,
    RetrievalResult,
    RetrievedItem,
    Transaction,
    VeskError,
    __version__,
)
from .async_memory import AsyncMemory
from .memory import Memory

__all__ = [
    "Repo",
    "Transaction",
    "RetrievedItem",
    "RetrievalResult",
    "VeskError",
    "__version__",
]
