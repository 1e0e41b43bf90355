"""Command line of the pyvesk package.

    python -m pyvesk fsck PATH [--dense] [--drop-dense]
    python -m pyvesk copy SRC DST
    python -m pyvesk mcp TARGET [--lexical LANGUAGE] [--readonly]
    python -m pyvesk gc TARGET
    python -m pyvesk purge TARGET NODE_ID... --author A --message M [--reason R]
    python -m pyvesk compact TARGET (BEFORE | --keep-last N)

A PATH, SRC or DST is a repository file or a PostgreSQL connection URI
("postgresql://...", the schema in its ``vesk_schema`` option, default "vesk").

``fsck`` checks the repository at PATH without changing it (the same front end
as the compiled ``vesk_fsck``): it walks every block
reachable from the operation heads, re-hashes each one against its content identifier,
decodes it strictly and checks that every link it holds resolves. It prints one line
per problem, ``<cid> <message>``, then a summary line
``<N> blocks checked, <M> problems``.

With ``--dense`` it also checks the persisted dense indexes kept beside the repository's
tables (derived data, rebuilt whenever missing or damaged, so never needed for
correctness): one line per damaged record, ``derived <key>: <message>``, then
``dense index copies: <R> records, <I> indexes, <U> unused, <P> problems``, and when
some records are unused (no index lists them; the next write of an index removes them)
``unused dense records: <U>, <B> bytes to reclaim``. These do not change the exit status. ``--drop-dense`` removes them all after the checks (the next
retrieval writes them again) and prints ``dropped <R> derived records``.

Exit status: 0 when there is no problem, 1 when there are problems, 2 on a usage
error, 3 when the file cannot be checked (absent, not a repository file, open in
another process, or its heads cannot be read); the reason goes to standard error.

``copy`` copies the repository at SRC to DST (created when absent): every block
reachable from its operation heads, byte for byte, then the heads. DST may already
hold the same repository (a copy run again, or resumed) but no other. On a terminal
it shows a progress line on standard error; it ends with the summary line
``copied <N> blocks (<B> bytes), <H> heads``. Exit status: 0 when copied, 3 when it
cannot copy (the reason goes to standard error).

``mcp`` serves the repository at TARGET (a file, ":memory:" or a PostgreSQL URI) as a
Model Context Protocol server on standard input and output: the knowledge-graph tools
(entities, observations, relations, ranked search) and history tools (log, reads as of
a time, changes since, one entity's history, undo). ``--lexical`` names the Snowball
language of the ranked search (default english); ``--readonly`` refuses every tool that
writes. It runs until standard input ends, then exits 0 (3 when TARGET cannot be opened).

``gc`` removes the blocks of the repository at TARGET that no operation reaches (left
by refused commits and interrupted writes) and prints ``removed <N> blocks (<B> bytes),
kept <K> blocks``. Everything any operation reaches stays. Other writers wait while it
runs. Exit status: 0 when done, 3 when it cannot run (TARGET cannot be opened, or a
reachable block is missing or unreadable: nothing is removed then; run fsck).

``purge`` erases the nodes NODE_ID... from the whole history of TARGET, as
``Repo.purge(author, message, node_ids, reason=reason)`` does, and prints ``purged <N>
nodes: operation <op id>``. ``compact`` drops the states older than BEFORE (an operation
id, a time in microseconds since the Unix epoch, or an ISO 8601 time with its zone such
as 2026-12-01T00:00:00Z), or everything but the newest N operations with
``--keep-last N``, as ``Repo.compact`` does, and prints ``removed <O> operations, <C>
commits, <B> blocks (<S> bytes); storage <X> -> <Y> bytes`` (and why the storage was
left as it was, when it was). Both report on standard error what they are doing while
they work (reading the history, rewriting it, clearing or compacting the storage) and
how long it took. Other writers wait while they run. Exit status: 0 when done, 2 when an
argument is wrong (an unknown node or operation, a dropped operation, a malformed id or
time: nothing is written), 3 when they cannot run (TARGET cannot be opened, or the
repository is damaged).
"""

from __future__ import annotations

import argparse
import datetime
import sys
import time

from ._vesk import VeskError, _copy, _fsck, _fsck_dense

EXIT_USAGE = 2
EXIT_UNREADABLE = 3
PROGRAM = "python -m pyvesk fsck"


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m pyvesk")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    fsck = commands.add_parser(
        "fsck", help="check a repository file without changing it")
    fsck.add_argument("path", metavar="PATH",
                      help="the repository file or postgresql:// URI")
    fsck.add_argument("--dense", action="store_true",
                      help="also check the persisted dense indexes (derived data)")
    fsck.add_argument("--drop-dense", action="store_true",
                      help="remove the persisted dense indexes after the checks")
    copy = commands.add_parser(
        "copy", help="copy a repository between files and PostgreSQL")
    copy.add_argument("source", metavar="SRC", help="the repository to copy")
    copy.add_argument("dest", metavar="DST", help="where to copy it")
    mcp = commands.add_parser("mcp", help="serve a repository as an MCP server on stdio")
    mcp.add_argument("target", metavar="TARGET", help="file, :memory: or postgresql:// URI")
    mcp.add_argument("--lexical", metavar="LANGUAGE", default="english",
                     help="language of the ranked search's stemmer (default english)")
    mcp.add_argument("--readonly", action="store_true", help="refuse every tool that writes")
    gc = commands.add_parser("gc", help="remove the blocks no operation reaches")
    gc.add_argument("target", metavar="TARGET", help="the repository file or postgresql:// URI")
    purge = commands.add_parser("purge", help="erase nodes from the whole history")
    purge.add_argument("target", metavar="TARGET", help="the repository file or postgresql:// URI")
    purge.add_argument("node_ids", metavar="NODE_ID", nargs="+", help="the nodes to erase")
    purge.add_argument("--author", required=True, help="who asks for the erasure")
    purge.add_argument("--message", required=True, help="why, as the log shows it")
    purge.add_argument("--reason", default=None, help="the reason history shows")
    compact = commands.add_parser("compact", help="drop the states older than an operation")
    compact.add_argument("target", metavar="TARGET", help="the repository file or postgresql:// URI")
    keep = compact.add_mutually_exclusive_group(required=True)
    keep.add_argument("before", metavar="BEFORE", nargs="?",
                      help="an operation id, microseconds since the epoch or an ISO 8601 time")
    keep.add_argument("--keep-last", metavar="N", type=int,
                      help="keep the newest N operations and drop the rest")
    return parser


def _shown(path: str) -> str:
    """`path` as messages name it: a PostgreSQL URI that could not be read as text (so
    its password could not be found and masked) is not shown at all."""
    if path.startswith(("postgresql://", "postgres://")):
        return "postgresql://..."
    return path


def dense(path: str, check: bool, drop: bool) -> int | None:
    """The persisted dense indexes' report (and drop); EXIT_UNREADABLE on failure."""
    if path.startswith(("postgresql://", "postgres://")):
        print("dense index copies: none (a PostgreSQL repository keeps no derived data)")
        return None
    try:
        derived = _fsck_dense(path, drop=drop)
    except (VeskError, UnicodeError) as error:
        print(f"{PROGRAM}: {path}: {error}", file=sys.stderr)
        return EXIT_UNREADABLE
    if check:
        for line in derived["problems"]:
            print(f"derived {line}")
        print(f"dense index copies: {derived['records']} records, "
              f"{derived['indexes']} indexes, {derived['unused']} unused, "
              f"{len(derived['problems'])} problems")
        if derived["unused"]:
            print(f"unused dense records: {derived['unused']}, "
                  f"{derived['unused_bytes']} bytes to reclaim")
    if drop:
        print(f"dropped {derived['dropped']} derived records")
    return None


def fsck(path: str, check_dense: bool = False, drop_dense: bool = False) -> int:
    try:
        status, out, err = _fsck(path)
    except UnicodeError as error:  # a path that is not valid text
        print(f"{PROGRAM}: {_shown(path)}: {error}", file=sys.stderr)
        return EXIT_UNREADABLE
    sys.stdout.write(out)
    sys.stderr.write(err)
    if status != EXIT_UNREADABLE and (check_dense or drop_dense):
        sys.stdout.flush()
        failed = dense(path, check_dense, drop_dense)
        if failed is not None:
            return failed
    return status


def _progress_line(blocks: int, size: int) -> None:
    print(f"\rcopying: {blocks} blocks, {size / 1e6:.1f} MB", end="", file=sys.stderr,
          flush=True)


def copy(source: str, dest: str) -> int:
    on_terminal = sys.stderr.isatty()
    try:
        summary = _copy(source, dest, _progress_line if on_terminal else None)
    except (VeskError, UnicodeError) as error:
        if on_terminal:
            print(file=sys.stderr)
        print(f"python -m pyvesk copy: {error}", file=sys.stderr)
        return EXIT_UNREADABLE
    if on_terminal:
        print(file=sys.stderr)
    print(f"copied {summary['blocks']} blocks ({summary['bytes']} bytes), "
          f"{summary['heads']} heads")
    return 0


def gc(target: str) -> int:
    from ._vesk import Repo
    try:
        with Repo.open(target) as repo:
            report = repo.gc()
    except (VeskError, UnicodeError, OSError) as error:
        print(f"python -m pyvesk gc: {_shown(target)}: {error}", file=sys.stderr)
        return EXIT_UNREADABLE
    print(f"removed {report['blocks_removed']} blocks ({report['bytes_removed']} bytes), "
          f"kept {report['blocks_kept']} blocks")
    return 0


def _stage(text: str) -> None:
    print(text, file=sys.stderr, flush=True)


def _timed(start: float) -> str:
    return f"{time.monotonic() - start:.1f} s"


def _maintain(command: str, target: str, work):
    """Opens TARGET and runs `work(repo, stage)`, where `stage(text)` says on standard
    error what it does now; then says how long it took. Returns (0, its result); (2,
    None) when an argument was wrong (KeyError, ValueError, TypeError: nothing written),
    (3, None) when the repository cannot be opened or worked on, the reason going to
    standard error."""
    from ._vesk import Repo
    name = f"python -m pyvesk {command}"
    start = time.monotonic()
    try:
        with Repo.open(target) as repo:
            result = work(repo, lambda what: _stage(f"{name}: {what}"))
    except (KeyError, ValueError, TypeError) as error:
        print(f"{name}: {error}", file=sys.stderr)
        return EXIT_USAGE, None
    except (VeskError, UnicodeError, OSError) as error:
        print(f"{name}: {_shown(target)}: {error}", file=sys.stderr)
        return EXIT_UNREADABLE, None
    _stage(f"{name}: done in {_timed(start)}")
    return 0, result


def purge(target: str, node_ids: list[str], author: str, message: str,
          reason: str | None) -> int:
    def work(repo, stage):
        stage(f"rewriting the history without {len(node_ids)} nodes, then removing their "
              "blocks and clearing the freed storage")
        return repo.purge(author, message, node_ids, reason=reason)

    status, op_id = _maintain("purge", target, work)
    if status == 0:
        print(f"purged {len(node_ids)} nodes: operation {op_id}")
    return status


def _before(text: str) -> str | int | datetime.datetime:
    """BEFORE as Repo.compact takes it: digits are microseconds, a text with a date is
    an ISO 8601 time (its zone required, as for at()), anything else an operation id."""
    if text.isdigit():
        return int(text)
    if len(text) >= 10 and text[4] == "-" and text[7] == "-":
        return datetime.datetime.fromisoformat(text.replace("Z", "+00:00"))
    return text


def compact(target: str, before: str | None, keep_last: int | None) -> int:
    def work(repo, stage):
        if keep_last is not None:
            if keep_last < 1:
                raise ValueError(f"--keep-last: expected at least 1, got {keep_last}")
            stage("reading the log")
            point: str | int | datetime.datetime = repo.log(limit=keep_last)[-1]["op_id"]
        else:
            point = _before(before)
        stage(f"rewriting the history from {point}, removing the blocks only older states "
              "used, compacting the storage")
        return repo.compact(point)

    status, report = _maintain("compact", target, work)
    if status != 0:
        return status
    print(f"removed {report['operations_removed']} operations, "
          f"{report['commits_removed']} commits, {report['blocks_removed']} blocks "
          f"({report['bytes_removed']} bytes); storage {report['storage_bytes_before']} -> "
          f"{report['storage_bytes_after']} bytes")
    if report["storage_skipped"]:
        print(f"storage left as it was: {report['storage_skipped']}")
    return 0


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "mcp":
        from .mcp import serve
        return serve(args.target, lexical=args.lexical, readonly=args.readonly)
    if args.command == "copy":
        return copy(args.source, args.dest)
    if args.command == "gc":
        return gc(args.target)
    if args.command == "purge":
        return purge(args.target, args.node_ids, args.author, args.message, args.reason)
    if args.command == "compact":
        return compact(args.target, args.before, args.keep_last)
    return fsck(args.path, args.dense, args.drop_dense)


if __name__ == "__main__":
    sys.exit(main())
