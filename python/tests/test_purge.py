"""Repo.purge: a memory written, updated, linked, embedded and deleted across history is
gone from every read at every operation and from the stored bytes (a file's free pages,
a PostgreSQL table's files), while every old operation id keeps working."""

import pathlib
import struct
import subprocess

import pytest

import pyvesk
from pg_server import fsck_clean

SECRETS = [b"zanzibarsummary", b"zanzibarupdated", b"zanzibarcontent", b"zanzibarprop",
           b"zanzibaredge"]
VECTOR = [0.123456789, -0.987654321, 0.5550001]
VECTOR_BYTES = struct.pack("<3f", *VECTOR)


def stored_files(target: str) -> list[pathlib.Path]:
    """The files that hold the repository's bytes: the repository file, or the blocks
    table of a PostgreSQL schema and its TOAST table."""
    if not target.startswith("postgresql://"):
        return [pathlib.Path(target)]
    base, _, query = target.partition("?")
    options = [p for p in query.split("&") if p and not p.startswith("vesk_schema=")]
    schema = next(p.split("=", 1)[1] for p in query.split("&") if p.startswith("vesk_schema="))
    plain = base + ("?" + "&".join(options) if options else "")
    sql = (f"SELECT current_setting('data_directory') || '/' || pg_relation_filepath(c.oid) "
           f"FROM pg_class c WHERE c.oid = '\"{schema}\".blocks'::regclass "
           f"OR c.oid = (SELECT reltoastrelid FROM pg_class WHERE oid = '\"{schema}\".blocks'::regclass)")
    run = subprocess.run(["psql", plain, "-tAc", sql], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    paths = [pathlib.Path(line) for line in run.stdout.split()]
    assert len(paths) == 2
    return paths


def secret_history(repo: pyvesk.Repo) -> tuple[str, str, list[str]]:
    """The node to purge and one to keep, across five operations; returns their ids and
    the operation ids, oldest first."""
    ops = [repo.op_id()]
    tx = repo.transaction("ann", "add")
    secret = tx.add_node("Person", "zanzibarsummary of ada", {"addr": "zanzibarprop street"},
                         b"zanzibarcontent bytes")
    tx.add_embedding_f32("m", VECTOR)
    kept = tx.add_node("Place", "bath spa town")
    tx.add_edge(secret, kept, "LIVES_IN", {"note": "zanzibaredge"})
    tx.commit()
    ops.append(repo.op_id())
    repo.update_node("ann", "move", secret, summary="zanzibarupdated of ada")
    ops.append(repo.op_id())
    repo.commit_node("ann", "other", "Thing", "a later thing")
    ops.append(repo.op_id())
    repo.delete_node("ann", "forget", secret)
    ops.append(repo.op_id())
    return secret, kept, ops


def test_purge_erases_from_every_read_and_every_stored_byte(target):
    repo = pyvesk.Repo.open(target, lexical=True)
    secret, kept, ops = secret_history(repo)
    # A retrieval of a past state that holds the memory: the copy of its dense index is
    # written after the retrieval, but never after the purge.
    assert repo.at(ops[1]).search(vector=VECTOR, model="m").items
    purge_op = repo.purge("ops", "erasure request", [secret], reason="gdpr")
    assert repo.op_id() == purge_op

    for op in ops:
        past = repo.at(op)
        assert past.get(secret) is None
        assert all(r["node_id"] != secret for r in past.nodes())
        assert past.search("zanzibarsummary zanzibarupdated").items == []
        assert past.search(vector=VECTOR, model="m").items == []
        if past.get(kept) is not None:
            assert past.edges(kept, direction="both") == []
        assert secret not in str(repo.diff(ops[0], op))
    assert repo.at(ops[1]).get(kept)["summary"] == "bath spa town"
    assert [h["event"] for h in repo.history(secret)] == ["purge"]
    event = repo.history(secret)[0]
    assert (event["author"], event["reason"]) == ("ops", "gdpr")
    assert repo.log(limit=1)[0]["description"].startswith("purge: ")
    repo.close()

    if target != ":memory:":
        assert fsck_clean(target)
        if not target.startswith("postgresql://"):
            # The past state's dense copy (its rows are laid out in blocks of floats, not
            # as the vector's bytes) was not written after the purge emptied the table:
            # at most the new head's copy is there.
            assert pyvesk._vesk._fsck_dense(target)["indexes"] <= 1
        for path in stored_files(target):
            data = path.read_bytes()
            for secret_bytes in SECRETS + [VECTOR_BYTES]:
                assert secret_bytes not in data, (secret_bytes, path)


@pytest.mark.parametrize("ids, error", [
    (["0191b3c4-0000-7000-8000-000000000000"], KeyError),
    ([], ValueError),
    ("0191b3c4-0000-7000-8000-000000000000", TypeError),
    (["not a uuid"], ValueError),
])
def test_purge_refuses_bad_ids_and_writes_nothing(repo, ids, error):
    repo.commit_node("ann", "add", "Thing", "kept")
    before = repo.op_id()
    with pytest.raises(error):
        repo.purge("ops", "erase", ids)
    assert repo.op_id() == before


def test_a_write_staged_before_a_purge_lands_on_the_purged_history_on_postgres():
    """A transaction staged by another handle before the purge commits after it on top
    of the rewritten history: its node is there and the purged one stays gone."""
    from pg_server import repo_uri
    uri = repo_uri()
    writer = pyvesk.Repo.open(uri)
    secret = writer.commit_node("ann", "add", "Person", "zanzibarsummary")
    tx = writer.transaction("ann", "late write")
    late = tx.add_node("Thing", "written meanwhile")
    other = pyvesk.Repo.open(uri)
    other.purge("ops", "erase", [secret])
    tx.commit()
    for handle in (writer, other):
        handle.refresh()
        assert handle.get(secret) is None
        assert handle.get(late)["summary"] == "written meanwhile"
    writer.close()
    other.close()
    assert fsck_clean(uri)
