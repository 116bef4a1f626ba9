"""Runs every benchmark module under bench/ (files named bench_*.py).

Each benchmark prints one line per case: its name, the time of gralven, the
time of the reference measured in the same run, and their ratio. Every module
runs in its own process, so one that fails or runs out of memory does not stop
the others; the run fails at the end if any did.

    python bench/run.py [name ...]   # only modules whose name contains one of these
"""

import pathlib
import subprocess
import sys


def main(argv):
    here = pathlib.Path(__file__).parent
    selected = argv[1:]
    failed = []
    for path in sorted(here.glob("bench_*.py")):
        if selected and not any(s in path.stem for s in selected):
            continue
        code = (f"import sys; sys.path.insert(0, {str(here)!r}); "
                f"import runpy; runpy.run_path({str(path)!r}, run_name='bench').get('main')()")
        result = subprocess.run([sys.executable, "-c", code])
        if result.returncode != 0:
            failed.append(path.stem)
            print(f"{path.stem}: failed with exit code {result.returncode}", flush=True)
    if failed:
        print("failed:", ", ".join(failed))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
