"""Command line of the pyvesk package.

    python -m pyvesk fsck PATH [--dense] [--drop-dense]

``fsck`` checks the repository file at PATH without changing it (the same front end
as the compiled ``vesk_fsck``): it walks every block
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

EXIT_UNREADABLE = 3
PROGRAM = "python -m pyvesk fsck"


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


def dense(path: str, check: bool, drop: bool) -> int | None:
    """The persisted dense indexes' report (and drop); EXIT_UNREADABLE on failure."""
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
    if drop:
        print(f"dropped {derived['dropped']} derived records")
    return None


def fsck(path: str, check_dense: bool = False, drop_dense: bool = False) -> int:
    try:
        status, out, err = _fsck(path)
    except UnicodeError as error:  # a path that is not valid text
        print(f"{PROGRAM}: {path}: {error}", file=sys.stderr)
        return EXIT_UNREADABLE
    sys.stdout.write(out)
    sys.stderr.write(err)
    if status != EXIT_UNREADABLE and (check_dense or drop_dense):
        sys.stdout.flush()
        failed = dense(path, check_dense, drop_dense)
        if failed is not None:
            return failed
    return status


def main(argv: list[str] | None = None) -> int:
    args = _parser().parse_args(argv)  # "fsck" is the only command
    return fsck(args.path, args.dense, args.drop_dense)


if __name__ == "__main__":
    sys.exit(main())
