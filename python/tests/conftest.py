"""Shared fixtures: a fresh in-memory repository, a repository target of each kind, and
control of the VESK_BENCH switch (the module reads the variable at every use, so
changing os.environ is enough).

The test module _vesk_testing is never installed: it is imported from the build folder,
$VESK_BUILD_DIR/python (build/release/python of the checkout when that is unset)."""

import os
import pathlib
import sys

import pytest

_BUILD_DIR = pathlib.Path(os.environ.get(
    "VESK_BUILD_DIR", pathlib.Path(__file__).resolve().parents[2] / "build" / "release"))
sys.path.insert(0, str(_BUILD_DIR / "python"))

import pyvesk
from pg_server import repo_uri


@pytest.fixture
def repo():
    return pyvesk.Repo.init_memory()


@pytest.fixture(params=["memory", "file", "postgres"])
def target(request, tmp_path):
    """A new repository target of each kind: ":memory:", a file path, a PostgreSQL URI."""
    if request.param == "memory":
        return ":memory:"
    if request.param == "file":
        return str(tmp_path / "repo.vesk")
    return repo_uri()


@pytest.fixture
def bench(monkeypatch):
    """Sets VESK_BENCH: bench(True) / bench(False) / bench("raw value")."""
    monkeypatch.delenv("VESK_BENCH", raising=False)

    def set_switch(value):
        if value is True:
            value = "1"
        if value is False or value is None:
            monkeypatch.delenv("VESK_BENCH", raising=False)
        else:
            monkeypatch.setenv("VESK_BENCH", value)

    return set_switch


@pytest.fixture(autouse=True)
def bench_off(monkeypatch):
    """Every test starts with the switch off, whatever the environment says."""
    monkeypatch.delenv("VESK_BENCH", raising=False)
