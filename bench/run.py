"""Runs every benchmark module under bench/ (files named bench_*.py).

Each benchmark prints one line: its name, the time of gralven, the time of the
reference measured in the same run, and their ratio.
"""

import importlib.util
import os
import pathlib
import sys


def main(argv):
    here = pathlib.Path(__file__).parent
    sys.path.insert(0, str(here))
    selected = argv[1:]
    for path in sorted(here.glob("bench_*.py")):
        if selected and not any(s in path.stem for s in selected):
            continue
        spec = importlib.util.spec_from_file_location(path.stem, path)
        module = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(module)
        module.main()


if __name__ == "__main__":
    main(sys.argv)
