"""Runs one case of a test script of named cases (functions case_NAME) and
exits as CTest expects: 0 when every check passed, 1 when one failed, 2 for
a wrong command line (77, a skip, comes from the case itself)."""
import sys

from tap_test import failures


def run_cases(namespace, script):
    cases = {name[5:]: fn for name, fn in namespace.items() if name.startswith("case_")}
    if len(sys.argv) != 3 or sys.argv[2] not in cases:
        print(f"usage: {script} BIN_DIR {{{','.join(cases)}}}", file=sys.stderr)
        sys.exit(2)
    cases[sys.argv[2]]()
    verdict()


def verdict():
    """Ends the script: 0 when every check passed, 1 when one failed."""
    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        sys.exit(1)
    print("all checks passed")
