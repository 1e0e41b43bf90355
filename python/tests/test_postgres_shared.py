"""One PostgreSQL repository shared by several processes: concurrent writers, a server
that stops in the middle of a run of commits, and copies between a file and the
server with `python -m pyvesk copy`."""

import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import textwrap

import pytest

import pyvesk
from pg_server import fsck_clean, head_count, pg_server, repo_uri, server_uri

WRITERS = 4
COMMITS_PER_WRITER = 25

# A writer process: commits one node per call, prints "ok <summary>" for each commit
# that returned and "failed <summary> <error>" for each that raised.
WRITER = textwrap.dedent("""
    import sys, time
    import pyvesk
    uri, name, count, pause = sys.argv[1], sys.argv[2], int(sys.argv[3]), float(sys.argv[4])
    repo = pyvesk.Repo.open(uri)
    for i in range(count):
        summary = f"{name}-{i}"
        try:
            repo.commit_node(name, summary, "Memory", summary=summary, props={"i": i})
            print("ok", summary, flush=True)
        except pyvesk.VeskError as error:
            print("failed", summary, str(error).replace("\\n", " "), flush=True)
        time.sleep(pause)
""")


def start_writer(uri, name, count, pause=0.0):
    return subprocess.Popen([sys.executable, "-c", WRITER, uri, name, str(count), str(pause)],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)


def outcomes(process):
    out, err = process.communicate(timeout=600)
    assert process.returncode == 0, err
    ok, failed = [], []
    for line in out.splitlines():
        kind, summary, *rest = line.split(" ", 2)
        (ok if kind == "ok" else failed).append((summary, *rest))
    return [s for s, in ok], failed


def summaries(repo):
    return sorted(row["summary"] for row in repo.query(label="Memory", limit=1_000_000))


def test_concurrent_writer_processes_all_become_visible():
    uri = repo_uri()
    pyvesk.Repo.open(uri)  # initialised once, as a deployment would
    writers = [start_writer(uri, f"w{n}", COMMITS_PER_WRITER) for n in range(WRITERS)]
    committed = []
    for process in writers:
        ok, failed = outcomes(process)
        assert failed == []
        committed += ok
    assert len(committed) == WRITERS * COMMITS_PER_WRITER

    repo = pyvesk.Repo.open(uri)
    repo.refresh()
    assert summaries(repo) == sorted(committed)
    assert head_count(uri) == 1
    assert fsck_clean(uri)


def test_concurrent_first_opens_make_one_root():
    uri = repo_uri()
    writers = [start_writer(uri, f"w{n}", 3) for n in range(WRITERS)]
    committed = [s for p in writers for s in outcomes(p)[0]]
    repo = pyvesk.Repo.open(uri)
    assert summaries(repo) == sorted(committed)
    assert head_count(uri) == 1


@pytest.fixture
def own_server_dir():
    """A directory for a server of the test's own, reachable by the server's user."""
    server_uri()  # skips without a configured server
    parent = pathlib.Path(tempfile.mkdtemp())
    os.chmod(parent, 0o711)
    yield parent / "pg"
    shutil.rmtree(parent, ignore_errors=True)


def test_server_stopped_mid_run(own_server_dir):
    directory = own_server_dir
    uri = repo_uri(pg_server("start", directory))
    try:
        pyvesk.Repo.open(uri)
        writer = start_writer(uri, "w", 60, pause=0.05)
        # Let some commits land, stop the server under the writer, start it again.
        line = writer.stdout.readline()
        assert line.startswith("ok "), line
        first = [line.split()[1]]
        for _ in range(5):
            first.append(writer.stdout.readline().split()[1])
        pg_server("stop", directory)
        pg_server("start", directory)
        rest_ok, failed = outcomes(writer)
    finally:
        pg_server("stop", directory)
    # Restarted for the checks below.
    pg_server("start", directory)
    try:
        committed = first + rest_ok
        assert failed, "the stop was not noticed by any commit"
        for _summary, error in failed:
            assert error.startswith("store: io: postgres: "), error
        assert len(committed) + len(failed) == 60
        repo = pyvesk.Repo.open(uri)
        present = set(summaries(repo))
        assert set(committed) <= present
        assert fsck_clean(uri)
    finally:
        pg_server("stop", directory)


def run_cli(*args):
    return subprocess.run([sys.executable, "-m", "pyvesk", *map(str, args)],
                          capture_output=True, text=True, timeout=300)


def test_copy_file_to_postgres_and_back(tmp_path):
    source = tmp_path / "source.vesk"
    repo = pyvesk.Repo.open(str(source))
    for i in range(20):
        repo.commit_node("ann", f"c{i}", "Memory", summary=f"m{i}")
    with repo.transaction("ann", "vectors") as tx:
        tx.add_node("Memory", summary="vector")
        tx.add_embedding_f32("m", [0.5, 0.25, 0.125])
    op_id, expected = repo.op_id(), summaries(repo)
    del repo, tx

    uri = repo_uri()
    there = run_cli("copy", source, uri)
    assert there.returncode == 0, there.stderr
    back_path = tmp_path / "back.vesk"
    back = run_cli("copy", uri, back_path)
    assert back.returncode == 0, back.stderr
    assert there.stdout == back.stdout
    assert there.stdout.startswith("copied ") and there.stdout.endswith(" heads\n")
    assert ", 1 heads" in there.stdout
    assert there.stderr == ""  # no progress line off a terminal

    for target in (uri, str(back_path)):
        copied = pyvesk.Repo.open(target)
        assert copied.op_id() == op_id
        assert summaries(copied) == expected
        del copied
        check = run_cli("fsck", target)
        assert check.returncode == 0, check.stdout + check.stderr

    # Copying again is allowed (same repository); into another repository it is not.
    assert run_cli("copy", source, uri).returncode == 0
    other = tmp_path / "other.vesk"
    pyvesk.Repo.open(str(other)).commit_node("bob", "x", "Memory", summary="x")
    refused = run_cli("copy", other, uri)
    assert refused.returncode == 3
    assert "destination already holds another repository" in refused.stderr
    missing = run_cli("copy", tmp_path / "absent.vesk", uri)
    assert missing.returncode == 3
    assert "not a repository file: no such file" in missing.stderr
