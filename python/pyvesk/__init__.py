"""pyvesk: a versioned, content-addressed graph memory for language-model agents.

Everything public lives in the extension module ``pyvesk._vesk`` and is re-exported
here.
"""

from ._vesk import VeskError, __version__

# The classes join these imports (and __all__) as the extension gains them:
# Repo, Transaction, RetrievedItem, RetrievalResult.

__all__ = ["VeskError", "__version__"]
