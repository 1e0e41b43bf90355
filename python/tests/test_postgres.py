"""Repositories in PostgreSQL through Repo.open("postgresql://..."): opening and
initialising, sharing one repository between handles, refresh and stale writes, the
errors of bad targets, and fsck on a PostgreSQL target."""

import subprocess
import sys

import pytest

import pyvesk
from pg_server import fsck_clean, head_count, repo_uri, server_uri, with_option


def memories(repo):
    return sorted(row["summary"] for row in repo.query(label="Memory", limit=1_000_000))


def test_open_initialises_then_reopens():
    uri = repo_uri()
    first = pyvesk.Repo.open(uri)
    assert first.head_commit_cid() is None
    first.commit_node("ann", "one", "Memory", summary="kept")
    second = pyvesk.Repo.open(uri)
    assert second.op_id() == first.op_id()
    assert memories(second) == ["kept"]
    assert fsck_clean(uri)


# sync="manual": only refresh() moves these handles (sync="auto" follows other processes
# at every call; test_concurrent_writers.py).
def test_refresh_shows_other_handles_commits():
    uri = repo_uri()
    writer = pyvesk.Repo.open(uri, sync="manual")
    reader = pyvesk.Repo.open(uri, sync="manual")
    assert reader.refresh() is False
    writer.commit_node("ann", "one", "Memory", summary="from writer")
    assert reader.head_commit_cid() is None
    assert reader.refresh() is True
    assert memories(reader) == ["from writer"]
    assert reader.op_id() == writer.op_id()
    assert reader.refresh() is False


def test_write_on_stale_handle_leaves_two_heads_that_refresh_merges():
    uri = repo_uri()
    a = pyvesk.Repo.open(uri, sync="manual")
    b = pyvesk.Repo.open(uri, sync="manual")
    a.commit_node("ann", "a", "Memory", summary="a")
    b.commit_node("bob", "b", "Memory", summary="b")  # stale: not an error
    assert head_count(uri) == 2
    assert b.refresh() is True
    assert memories(b) == ["a", "b"]
    assert head_count(uri) == 1
    assert a.refresh() is True
    assert a.op_id() == b.op_id()


@pytest.mark.parametrize("target", [":memory:", "file"])
def test_refresh_on_other_targets(tmp_path, target):
    repo = pyvesk.Repo.open(str(tmp_path / "r.vesk") if target == "file" else target)
    repo.commit_node("ann", "one", "Memory", summary="x")
    before = repo.op_id()
    assert repo.refresh() is False
    assert repo.op_id() == before


def test_schema_option_separates_repositories():
    server = server_uri()
    one, two = repo_uri(server), repo_uri(server)
    pyvesk.Repo.open(one).commit_node("ann", "one", "Memory", summary="one")
    pyvesk.Repo.open(two).commit_node("ann", "two", "Memory", summary="two")
    assert memories(pyvesk.Repo.open(two)) == ["two"]
    assert memories(pyvesk.Repo.open(one)) == ["one"]


def test_bad_targets_raise_vesk_error_with_password_masked(tmp_path):
    missing_socket = tmp_path / "no-server"
    cases = [
        (f"postgresql://vesk:s3cret@/postgres?host={missing_socket}",
         "No such file or directory"),
        (f"postgresql://vesk:s3cret%zz@/postgres?host={missing_socket}",
         "invalid percent-encoded token"),
        (f"postgresql://vesk:s3cret@/postgres?host={missing_socket}&bogus=1",
         'invalid URI query parameter: "bogus"'),
        (with_option(server_uri(), "vesk_schema=Bad-Name&password=s3cret"),
         'vesk_schema must match [a-z_][a-z0-9_]{0,62}, got "Bad-Name"'),
        (with_option(server_uri(), "dbname=no_such_db&password=s3cret"),
         'database "no_such_db" does not exist'),
    ]
    for uri, reason in cases:
        with pytest.raises(pyvesk.VeskError) as raised:
            pyvesk.Repo.open(uri)
        text = str(raised.value)
        assert text.startswith("store: io: postgres: "), text
        assert reason in text, text
        assert "s3cret" not in text, text


@pytest.mark.parametrize("password", ["Q9zz/TopSecret", "Q9zz?TopSecret", "Q9zz@Top/Secret"])
def test_password_with_uri_delimiters_is_masked_everywhere(tmp_path, password):
    uri = f"postgresql://vesk:{password}@/postgres?host={tmp_path / 'no-server'}"
    with pytest.raises(pyvesk.VeskError) as raised:
        pyvesk.Repo.open(uri)
    run = run_cli("fsck", uri)
    assert run.returncode == 3
    assert "vesk:****@" in run.stderr
    for text in (str(raised.value), run.stdout + run.stderr):
        assert not any(piece in text for piece in ("Q9zz", "TopSecret", "Top", "Secret")), text


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "pyvesk", *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def test_fsck_command_on_postgres():
    uri = repo_uri()
    repo = pyvesk.Repo.open(uri)
    with repo.transaction("ann", "batch") as tx:
        tx.add_node("Memory", summary="with vector")
        tx.add_embedding_f32("m", [0.5, 0.25])
    run = run_cli("fsck", uri)
    assert run.returncode == 0, run.stdout + run.stderr
    assert run.stdout.endswith(" blocks checked, 0 problems\n")

    empty = with_option(repo_uri(), "password=s3cret")
    run = run_cli("fsck", empty)
    assert run.returncode == 3
    assert "store: io: postgres: no repository in schema" in run.stderr
    assert "password=****" in run.stderr
    assert "s3cret" not in run.stderr


def test_refresh_refuses_a_pinned_handle():
    repo = pyvesk.Repo.open(":memory:")
    repo.commit_node("ann", "one", "Memory", summary="x")
    pinned = repo.at(repo.op_id())
    with pytest.raises(pyvesk.VeskError):
        pinned.refresh()
