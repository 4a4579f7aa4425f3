"""Runs one case of a test script of named cases (functions case_NAME) and
exits as CTest expects: 0 when every check passed, 1 when one failed, 2 for
a wrong command line (77, a skip, comes from the case itself)."""
import sys

from harness import failures


def run_cases(namespace, script, arguments="BIN_DIR"):
    """`arguments` names what comes before the case on the command line."""
    cases = {name[5:]: fn for name, fn in namespace.items() if name.startswith("case_")}
    at = len(arguments.split()) + 1
    if len(sys.argv) != at + 1 or sys.argv[at] not in cases:
        print(f"usage: {script} {arguments} {{{','.join(cases)}}}", file=sys.stderr)
        sys.exit(2)
    cases[sys.argv[at]]()
    verdict()


def verdict():
    """Ends the script: 0 when every check passed, 1 when one failed."""
    if failures:
        print(f"{len(failures)} checks failed", file=sys.stderr)
        sys.exit(1)
    print("all checks passed")
