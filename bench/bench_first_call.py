"""The first ``Tesra.parse`` of a small file in a fresh interpreter.

What a short script pays before its first unit: importing the package, the
facade, the import dispatcher and the route of the file's format (only that
one), then reading the file. Each run is a fresh child process; the fastest
and the median of the rounds are shown for the packaged sample PO and TMX
files, with the number of modules loaded and the import routes among them.

    bench_first_call.py [ROUNDS]
"""

from __future__ import annotations

import importlib.resources
import json
import statistics
import subprocess
import sys

CHILD = r"""
import json, sys, time
start = time.perf_counter()
import tesra
facade = tesra.Tesra
imported = time.perf_counter()
facade.parse(sys.argv[1])
parsed = time.perf_counter()
routes = sorted(name.rsplit(".", 1)[1] for name in sys.modules if name.startswith("tesra._routes."))
print(json.dumps({"import": imported - start, "parse": parsed - imported, "modules": len(sys.modules),
                  "routes": routes}))
"""


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    data = importlib.resources.files("tesra._data")
    for name in ("sample.po", "sample.tmx"):
        with importlib.resources.as_file(data / name) as path:
            runs = []
            for _ in range(rounds):
                result = subprocess.run([sys.executable, "-c", CHILD, str(path)], capture_output=True, text=True,
                                        check=True)
                runs.append(json.loads(result.stdout.strip().splitlines()[-1]))
        first = [run["parse"] * 1000 for run in runs]
        imports = [run["import"] * 1000 for run in runs]
        print(f"{name:11} import tesra + Tesra {min(imports):6.1f} ms (median {statistics.median(imports):6.1f}), "
              f"first parse {min(first):6.1f} ms (median {statistics.median(first):6.1f}), "
              f"{runs[0]['modules']} modules, routes: {', '.join(runs[0]['routes'])}")


if __name__ == "__main__":
    main()
