"""The PostgreSQL server of the test run: VESK_PG_URI, set by scripts/test.sh (which
starts one server for the whole run). Tests that need it are skipped, saying so, only
when it is unset. Each test gets a schema of its own."""

import os
import pathlib
import subprocess
import uuid

import pytest

SERVER_SCRIPT = pathlib.Path(__file__).resolve().parents[2] / "scripts" / "pg-server.sh"


def server_uri() -> str:
    uri = os.environ.get("VESK_PG_URI", "")
    if not uri:
        pytest.skip("VESK_PG_URI is not set: no PostgreSQL server to test against "
                    "(scripts/test.sh starts one)")
    return uri


def with_option(uri: str, option: str) -> str:
    return uri + ("&" if "?" in uri else "?") + option


def fresh_schema() -> str:
    return "py_" + uuid.uuid4().hex[:16]


def repo_uri(base: str | None = None) -> str:
    """A URI of a new, empty repository on the test server (or on `base`)."""
    return with_option(base or server_uri(), "vesk_schema=" + fresh_schema())


def pg_server(command: str, directory) -> str:
    """Runs scripts/pg-server.sh; returns what it printed (the URI for "start")."""
    run = subprocess.run(["bash", str(SERVER_SCRIPT), command, str(directory)],
                         capture_output=True, text=True, timeout=180)
    assert run.returncode == 0, run.stderr
    return run.stdout.strip()


def head_count(uri: str) -> int:
    """The number of operation heads of the repository `uri` names, read with psql."""
    base, _, query = uri.partition("?")
    options = [p for p in query.split("&") if p and not p.startswith("vesk_schema=")]
    schema = next(p.split("=", 1)[1] for p in query.split("&") if p.startswith("vesk_schema="))
    plain = base + ("?" + "&".join(options) if options else "")
    run = subprocess.run(["psql", plain, "-tAc", f'SELECT count(*) FROM "{schema}".op_heads'],
                         capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    return int(run.stdout)


def fsck_clean(target: str) -> bool:
    """Whether `python -m pyvesk fsck` finds the repository at `target` clean."""
    import pyvesk
    status, out, err = pyvesk._vesk._fsck(target)
    assert err == "", err
    return status == 0 and out.endswith(" blocks checked, 0 problems\n")
