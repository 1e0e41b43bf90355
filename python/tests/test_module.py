"""The module's attributes, its exception class, and that the tests see the installed
package rather than the source tree."""

import importlib.metadata
import pathlib
import subprocess
import sys

import pyvesk
from pyvesk import _vesk

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_runs_against_the_installed_package():
    package_dir = pathlib.Path(pyvesk.__file__).resolve().parent
    assert SOURCE_ROOT / "python" not in package_dir.parents
    assert {p.name for p in package_dir.iterdir()} >= {
        "__init__.py", "_vesk.abi3.so", "_vesk.pyi", "py.typed"}
    assert pathlib.Path(_vesk.__file__).name == "_vesk.abi3.so"


def test_public_attributes_and_version():
    public = [name for name in vars(_vesk) if not name.startswith("_")]
    assert public == ["Repo", "Transaction", "RetrievedItem", "RetrievalResult", "VeskError"]
    assert [n for n in vars(_vesk) if n in ("VeskError", "__version__")] == [
        "VeskError", "__version__"]
    assert not hasattr(_vesk, "RetrievalIter")
    assert _vesk.__version__ == "0.1.3"
    assert importlib.metadata.version("pyvesk") == _vesk.__version__


def test_module_attributes_are_exactly_the_public_ones():
    # The test functions live in _vesk_testing, which the package does not install.
    own = [n for n in vars(_vesk)
           if n not in ("__name__", "__doc__", "__package__", "__loader__", "__spec__",
                        "__file__")]
    assert own == ["Repo", "Transaction", "RetrievedItem", "RetrievalResult", "VeskError",
                   "__version__", "_fsck", "_copy"]
    package_dir = pathlib.Path(pyvesk.__file__).resolve().parent
    assert not [p.name for p in package_dir.iterdir() if "testing" in p.name]


def test_package_reexports_the_module():
    for name in pyvesk.__all__:
        assert getattr(pyvesk, name) is getattr(_vesk, name)
    assert pyvesk.__all__ == [
        "Repo", "Transaction", "RetrievedItem", "RetrievalResult", "VeskError", "__version__"]


def test_vesk_error_class():
    err = pyvesk.VeskError
    assert err.__mro__[1] is RuntimeError
    assert err.__name__ == "VeskError"
    assert err.__module__ == "pyvesk"
    assert err.__doc__ == "Base class for all vesk-originated exceptions raised from Python."
    assert isinstance(err("x"), RuntimeError)


def test_vesk_error_is_created_once_per_process(tmp_path):
    # A second import of the extension makes a new module object whose exec slot
    # runs again; the exception class must stay the same object.
    code = (
        "import gc, importlib, sys\n"
        "import pyvesk._vesk as first\n"
        "del sys.modules['pyvesk._vesk']\n"
        "second = importlib.import_module('pyvesk._vesk')\n"
        "assert second is not first\n"
        "assert second.VeskError is first.VeskError\n"
        "del first; gc.collect()\n"
        "assert second.__version__ == '0.1.3'\n"
    )
    subprocess.run([sys.executable, "-c", code], check=True, cwd=tmp_path)
