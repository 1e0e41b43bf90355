"""pyvesk: a versioned, content-addressed graph memory for language-model agents.

Everything public lives in the extension module ``pyvesk._vesk`` and is re-exported
here.
"""

from ._vesk import (
    Repo,
    RetrievalResult,
    RetrievedItem,
    Transaction,
    VeskError,
    __version__,
)

__all__ = [
    "Repo",
    "Transaction",
    "RetrievedItem",
    "RetrievalResult",
    "VeskError",
    "__version__",
]
