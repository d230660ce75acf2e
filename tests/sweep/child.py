"""The child process of the sweep: runs the cases named on its standard input, one after the
other, and announces each on standard output before and after it runs, so that the parent
knows which case a signal or a hang belongs to.

    python -m tests.sweep.child <target module> <rows module>   (cases as JSON on stdin)
"""

import importlib
import json
import sys

from tests.sweep.table import derive

MARK = "@@sweep"


def announce(kind, *words):
    """One line for the parent: start/end of a case (function, case[, how it ended on one line])
    or finished."""
    print(MARK, kind, *words, flush=True)


def outcome(function, arguments):
    try:
        function(**arguments)
    except Exception as error:  # every Python exception is an acceptable end
        return f"raised {type(error).__name__}: {' '.join(str(error).split())[:200]}"
    return "returned"


def main():
    target = importlib.import_module(sys.argv[1])
    rows = {row.function: row for row in importlib.import_module(sys.argv[2]).ROWS}
    derived = {}
    for function_name, case_name in json.load(sys.stdin):
        if function_name not in derived:
            derived[function_name] = {c.name: c for c in derive(rows[function_name])}
        case = derived[function_name][case_name]
        announce("start", function_name, case_name)
        announce("end", function_name, case_name, outcome(getattr(target, function_name), case.build()))
    announce("finished")


if __name__ == "__main__":
    main()
