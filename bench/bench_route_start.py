"""What a user's script pays before its first unit, route by route.

Each public route runs on the packaged sample of its format in a fresh
interpreter, as a short script would: the import of the package, the loading
of what the route uses and the read or write of a few units. The modules
are read compiled, as an installed package has them (an unmeasured run of
each route compiles them into a folder of this bench's own first). Prints,
per route, the fastest and median wall time over the rounds, the median
peak resident set and the number of modules loaded, beside a bare
interpreter (``pass``).

    bench_route_start.py [ROUNDS]
"""

from __future__ import annotations

import importlib.resources
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

# Each route as the lines of a short script; S is the samples' folder, O an
# output folder.
ROUTES = {
    "pass": "",
    "import tesra": "import tesra",
    "parse.file(TMX)": "import tesra.parse\ntesra.parse.file(S + 'sample.tmx')",
    "Tesra.parse(TMX)": "from tesra import Tesra\nTesra.parse(S + 'sample.tmx')",
    "parse.tmx(progress=False)": "import tesra.parse\ntesra.parse.tmx(S + 'sample.tmx', progress=False)",
    "parse.po": "import tesra.parse\ntesra.parse.po(S + 'sample.po')",
    "parse.tesra": "import tesra.parse\ntesra.parse.tesra(S + 'sample.tesra')",
    "write.tesra": "import tesra.parse, tesra.write\n"
                   "tesra.write.tesra(tesra.parse.tesra(S + 'sample.tesra', progress=False), O + 'out.tesra')",
    "convert.tmx_to_xliff": "from tesra import convert\nconvert.tmx_to_xliff(S + 'sample.tmx', O + 'out.xlf')",
    "write.po(stream.file(TMX))": "import tesra.stream, tesra.write\n"
                                  "tesra.write.po(tesra.stream.file(S + 'sample.tmx'), O + 'out.po')",
    "write.tmx(stream.file(XLIFF))": "import tesra.stream, tesra.write\n"
                                     "tesra.write.tmx(tesra.stream.file(S + 'sample.xlf'), O + 'out.tmx')",
    **{f"regen.{kind}": "import tesra.parse\nfrom tesra.parse.write import regen\n"
                        f"regen.{kind}(tesra.parse.{kind}(S + 'sample.{ext}', progress=False), "
                        f"S + 'sample.{ext}', O + 'regen.{ext}')"
       for kind, ext in (("tmx", "tmx"), ("xliff", "xlf"), ("po", "po"))},
}

# The script's own high-water mark: the one the system reports for a child
# counts the parent's resident set at the fork too.
REPORT = ("\nimport sys\nhwm = [l.split()[1] for l in open('/proc/self/status') if l.startswith('VmHWM')][0]\n"
          "print(len(sys.modules), hwm, file=sys.stderr)\n")


def run(code: str, env: dict[str, str]) -> tuple[float, float, int]:
    """Wall seconds, peak MiB and modules of one fresh interpreter."""
    start = time.perf_counter()
    process = subprocess.Popen([sys.executable, "-c", code], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               env=env)
    _, status, _usage = os.wait4(process.pid, 0)
    seconds = time.perf_counter() - start
    errors = process.stderr.read().decode()
    process.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{code!r} failed:\n{errors[-2000:]}")
    modules, peak_kib = errors.strip().splitlines()[-1].split()
    return seconds, int(peak_kib) / 1024, int(modules)


def main() -> None:
    rounds = int(sys.argv[1]) if len(sys.argv) > 1 else 9
    with tempfile.TemporaryDirectory(prefix="tesra-bench-start-") as directory:
        samples = os.path.join(directory, "samples") + os.sep
        os.makedirs(samples)
        data = importlib.resources.files("tesra._data")
        for name in ("sample.tmx", "sample.po", "sample.tesra", "sample.xlf"):
            with importlib.resources.as_file(data / name) as path:
                shutil.copy(path, samples + name)
        env = dict(os.environ, PYTHONPYCACHEPREFIX=os.path.join(directory, "compiled"))
        env.pop("PYTHONDONTWRITEBYTECODE", None)
        scripts = {name: f"S, O = {samples!r}, {directory + os.sep!r}\n{body}{REPORT}"
                   for name, body in ROUTES.items()}
        for script in scripts.values():
            run(script, env)
        runs: dict[str, list[tuple[float, float, int]]] = {name: [] for name in scripts}
        for _ in range(rounds):  # interleaved, so a slow spell falls on every route
            for name, script in scripts.items():
                runs[name].append(run(script, env))
    print(f"{'route':32} {'fastest s':>9} {'median s':>9} {'peak MiB':>9} {'modules':>8}")
    for name, results in runs.items():
        seconds = [r[0] for r in results]
        print(f"{name:32} {min(seconds):9.3f} {statistics.median(seconds):9.3f} "
              f"{statistics.median(r[1] for r in results):9.1f} {results[0][2]:8d}")
    print(json.dumps({"rounds": rounds, "load_average": os.getloadavg()}))


if __name__ == "__main__":
    main()
