"""Command line of the pyvesk package.

    python -m pyvesk fsck PATH [--dense] [--drop-dense]
    python -m pyvesk copy SRC DST
    python -m pyvesk mcp TARGET [--lexical LANGUAGE] [--readonly]
    python -m pyvesk gc TARGET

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
"""

from __future__ import annotations

import argparse
import sys

from ._vesk import VeskError, _copy, _fsck, _fsck_dense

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


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)
    if args.command == "mcp":
        from .mcp import serve
        return serve(args.target, lexical=args.lexical, readonly=args.readonly)
    if args.command == "copy":
        return copy(args.source, args.dest)
    if args.command == "gc":
        return gc(args.target)
    return fsck(args.path, args.dense, args.drop_dense)


if __name__ == "__main__":
    sys.exit(main())
