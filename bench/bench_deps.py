"""Import time and installed size of each heavy dependency, and whether a
lighter distribution of MLflow would do.

    python bench/bench_deps.py [--rounds 3]                 # this interpreter's environment
    python bench/bench_deps.py --scratch DIR [--rounds 3]   # also: full mlflow, and mlflow-tracing under the tests

Import time: a fresh interpreter per import (`python -P -c "import X"`), timed
inside it from before to after the import statement; the median of
`--rounds`. Each figure includes the modules that dependency pulls in, so the
figures overlap and do not add up.

Installed size: the files of the distribution itself, and of its whole
dependency closure (its requirements, recursively, with markers evaluated
for this interpreter and no extras).

With `--scratch DIR` (this part installs from the package registry, so it
needs the network, unlike the tests):
- DIR/mlflow-full: a venv with the full `mlflow` of the same version as the
  `mlflow-skinny` in use: size of its closure and its import time, beside
  mlflow-skinny's;
- DIR/mlflow-tracing: a venv with the project, its tests' needs and
  `mlflow-tracing` (the tracing-only distribution) in place of
  `mlflow-skinny`; then the tests that use MLflow run there, as it installs
  and again with `sqlparse` added (MLflow's file store needs it).
litellm, pandas and the Snowflake connector have no lighter distribution of
the same package.
"""

from __future__ import annotations

import argparse
import importlib.metadata as metadata
import json
import pathlib
import re
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parents[1]
HEAVY = (  # (import name, distribution)
    ("litellm", "litellm"), ("instructor", "instructor"), ("mlflow", "mlflow-skinny"), ("mcp", "mcp"),
    ("pandas", "pandas"), ("snowflake.connector", "snowflake-connector-python"), ("tiktoken", "tiktoken"),
    ("pydantic", "pydantic"), ("yaml", "PyYAML"), ("loguru", "loguru"), ("requests", "requests"),
    ("nexorum.sdk.main_client", "nexorum"),
)
MLFLOW_TESTS = ["tests/test_generate_llm.py", "tests/test_e2e.py", "localstack/tests/test_mlflow_store.py"]


def import_seconds(python: str, module: str, rounds: int) -> float:
    code = f"import time; t = time.perf_counter(); import {module}; print(time.perf_counter() - t)"
    env_code = ("import os; os.environ.setdefault('LITELLM_LOCAL_MODEL_COST_MAP', 'True'); "
                "os.environ.setdefault('MLFLOW_DISABLE_TELEMETRY', 'true'); ")
    values = []
    for _ in range(rounds):
        out = subprocess.run([python, "-P", "-c", env_code + code], capture_output=True, text=True, check=True,
                             stdin=subprocess.DEVNULL).stdout
        values.append(float(out.strip().splitlines()[-1]))
    return statistics.median(values)


# -- sizes, computed inside the interpreter whose environment is measured ----
SIZES = r'''
import importlib.metadata as md, json, re, sys
from packaging.requirements import Requirement
def norm(name): return re.sub(r"[-_.]+", "-", name).lower()
def size(dist): return sum(f.size or 0 for f in dist.files or () if f.size)
def closure(name):
    seen, todo = {}, [name]
    while todo:
        n = norm(todo.pop())
        if n in seen: continue
        try: dist = md.distribution(n)
        except md.PackageNotFoundError: continue
        seen[n] = size(dist)
        for text in dist.requires or ():
            req = Requirement(text)
            if req.marker is None or req.marker.evaluate({"extra": ""}):
                todo.append(req.name)
    return seen
out = {}
for name in sys.argv[1:]:
    c = closure(name)
    out[name] = {"own": c.get(norm(name), 0), "closure": sum(c.values()), "closure_count": len(c)}
print(json.dumps(out))
'''


def sizes(python: str, distributions: list[str]) -> dict:
    out = subprocess.run([python, "-P", "-c", SIZES, *distributions], capture_output=True, text=True, check=True)
    return json.loads(out.stdout)


def mib(n: int) -> str:
    return f"{n / 2**20:7.1f}"


def venv(path: pathlib.Path, *requirements: str, no_deps: tuple[str, ...] = ()) -> str:
    python = path / "bin" / "python"
    if not python.exists():
        subprocess.run([sys.executable, "-m", "venv", str(path)], check=True)
    pip = [str(python), "-m", "pip", "install", "-q", "--disable-pip-version-check"]
    subprocess.run([*pip, *requirements], check=True)
    if no_deps:
        subprocess.run([*pip, "--no-deps", *no_deps], check=True)
    return str(python)


def project_requirements(without: str) -> list[str]:
    import tomllib

    project = tomllib.loads((ROOT / "pyproject.toml").read_text())["project"]
    wanted = project["dependencies"] + project["optional-dependencies"]["test"]
    return [r for r in wanted if not re.match(re.escape(without) + r"\b", r)]


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--scratch", help="folder for the scratch venvs (installs from the registry)")
    args = parser.parse_args()

    print(f"Python {sys.version.split()[0]} at {sys.executable}; import times: median of {args.rounds}")
    found = sizes(sys.executable, [dist for _, dist in HEAVY])
    print(f"  {'import':28} {'distribution':28} {'version':>10} {'import s':>9} {'own MiB':>8} "
          f"{'closure MiB':>12} {'dists':>6}")
    for module, dist in HEAVY:
        seconds = import_seconds(sys.executable, module, args.rounds)
        size = found[dist]
        print(f"  {module:28} {dist:28} {metadata.version(dist):>10} {seconds:9.2f} {mib(size['own']):>8} "
              f"{mib(size['closure']):>12} {size['closure_count']:6d}")
    everything = sizes(sys.executable, ["nexorum-semantic-agent"])["nexorum-semantic-agent"]
    print(f"  the system with all its run-time dependencies: {mib(everything['closure']).strip()} MiB in "
          f"{everything['closure_count']} distributions")

    if not args.scratch:
        return 0
    scratch = pathlib.Path(args.scratch).resolve()
    version = metadata.version("mlflow-skinny")

    print(f"\nmlflow {version}: full distribution vs mlflow-skinny (in use)")
    full = venv(scratch / "mlflow-full", f"mlflow=={version}")
    full_size = sizes(full, ["mlflow"])["mlflow"]
    skinny_size = found["mlflow-skinny"]
    print(f"  {'mlflow-skinny (this venv)':28} closure {mib(skinny_size['closure'])} MiB in "
          f"{skinny_size['closure_count']:3d} dists, import mlflow {import_seconds(sys.executable, 'mlflow', args.rounds):.2f} s")
    print(f"  {'mlflow (full, scratch venv)':28} closure {mib(full_size['closure'])} MiB in "
          f"{full_size['closure_count']:3d} dists, import mlflow {import_seconds(full, 'mlflow', args.rounds):.2f} s")

    print(f"\nmlflow-tracing {version} in place of mlflow-skinny, under the tests that use MLflow")
    tracing = venv(scratch / "mlflow-tracing", *project_requirements("mlflow-skinny"), f"mlflow-tracing=={version}",
                   str(ROOT / "platform" / "nexorum"),
                   no_deps=(str(ROOT / "localstack"), str(ROOT)))
    present = subprocess.run([tracing, "-m", "pip", "list", "--format=freeze"], capture_output=True, text=True).stdout
    print("  mlflow distributions installed: " + ", ".join(
        line for line in present.splitlines() if line.lower().startswith("mlflow")))
    tracing_size = sizes(tracing, ["mlflow-tracing"])["mlflow-tracing"]
    print(f"  mlflow-tracing closure {mib(tracing_size['closure']).strip()} MiB in {tracing_size['closure_count']} dists")
    print(f"  import mlflow {import_seconds(tracing, 'mlflow', args.rounds):.2f} s")
    # MLflow's file store imports sqlparse, which mlflow-tracing does not install
    subprocess.run([tracing, "-m", "pip", "uninstall", "-q", "-y", "sqlparse"], capture_output=True)
    for extra in ((), ("sqlparse",)):
        if extra:
            subprocess.run([tracing, "-m", "pip", "install", "-q", "--disable-pip-version-check", *extra], check=True)
        run = subprocess.run([tracing, "-P", "-m", "pytest", "-p", "no:cacheprovider", "-q", "-rfp", *MLFLOW_TESTS],
                             cwd=ROOT, capture_output=True, text=True)
        errors = sorted({line.strip() for line in run.stdout.splitlines() if line.strip().startswith("E  ")})
        passed = [line.split()[1] for line in run.stdout.splitlines() if line.startswith("PASSED ")]
        summary = [line for line in run.stdout.splitlines() if re.search(r"\d+ (passed|failed|error)", line)]
        print(f"  {'with ' + ' '.join(extra) if extra else 'as it installs'}: pytest exit {run.returncode}, "
              f"{summary[-1].strip('= ') if summary else 'no summary'}")
        for line in errors[:6]:
            print("    " + line[:200])
        for name in passed:
            print("    passed: " + name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
