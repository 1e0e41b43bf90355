"""Command line of the pyvesk package.

    python -m pyvesk fsck PATH [--dense] [--drop-dense]

``fsck`` checks the repository file at PATH without changing it: it walks every block
reachable from the operation heads, re-hashes each one against its content identifier,
decodes it strictly and checks that every link it holds resolves. It prints one line
per problem, ``<cid> <message>``, then a summary line
``<N> blocks checked, <M> problems``.

With ``--dense`` it also checks the persisted dense indexes kept beside the repository's
tables (derived data, rebuilt whenever missing or damaged, so never needed for
correctness): one line per damaged record, ``derived <key>: <message>``, then
``dense index copies: <R> records, <I> indexes, <U> unused, <P> problems``. These do not
change the exit status. ``--drop-dense`` removes them all after the checks (the next
retrieval writes them again) and prints ``dropped <R> derived records``.

Exit status: 0 when there is no problem, 1 when there are problems, 2 on a usage
error, 3 when the file cannot be checked (absent, not a repository file, open in
another process, or its heads cannot be read); the reason goes to standard error.
"""

from __future__ import annotations

import argparse
import sys

from ._vesk import VeskError, _fsck, _fsck_dense

EXIT_CLEAN = 0
EXIT_PROBLEMS = 1
EXIT_UNREADABLE = 3


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m pyvesk")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")
    fsck = commands.add_parser(
        "fsck", help="check a repository file without changing it")
    fsck.add_argument("path", metavar="PATH", help="the repository file")
    fsck.add_argument("--dense", action="store_true",
                      help="also check the persisted dense indexes (derived data)")
    fsck.add_argument("--drop-dense", action="store_true",
                      help="remove the persisted dense indexes after the checks")
    return parser


def fsck(path: str, dense: bool = False, drop_dense: bool = False) -> int:
    try:
        report = _fsck(path)
    except (VeskError, UnicodeError) as error:
        print(f"python -m pyvesk fsck: {path}: {error}", file=sys.stderr)
        return EXIT_UNREADABLE
    for cid, message in report["problems"]:
        print(f"{cid} {message}")
    problems = len(report["problems"])
    print(f"{report['blocks_checked']} blocks checked, {problems} problems")
    if dense or drop_dense:
        try:
            derived = _fsck_dense(path, drop=drop_dense)
        except (VeskError, UnicodeError) as error:
            print(f"python -m pyvesk fsck: {path}: {error}", file=sys.stderr)
            return EXIT_UNREADABLE
        if dense:
            for line in derived["problems"]:
                print(f"derived {line}")
            print(f"dense index copies: {derived['records']} records, "
                  f"{derived['indexes']} indexes, {derived['unused']} unused, "
                  f"{len(derived['problems'])} problems")
        if drop_dense:
            print(f"dropped {derived['dropped']} derived records")
    return EXIT_PROBLEMS if problems else EXIT_CLEAN


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)  # "fsck" is the only command
    return fsck(args.path, args.dense, args.drop_dense)


if __name__ == "__main__":
    sys.exit(main())
