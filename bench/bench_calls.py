"""What a call into the native modules costs, side by side with the same
logic written in plain Python in this file.

    python bench/bench_calls.py [--number 200000] [--repeat 15]

Cases, each timed as `timeit` loops of `--number` calls, `--repeat` times;
the two sides run in alternating loops, and the figures are the median
time per call and the median of the per-loop ratios:

- function call: a native function called as a plain function,
  `SemanticModelGenerator._has_next_candidate(gen)` (the package has no
  module-level function with a trivial body; this is the same path a module
  function takes), against a Python function with the same body;
- method call: `gen._has_next_candidate()`, against a Python method;
- bound method: the attribute access `gen.get_tables` that binds a method;
- memo hit: `gen.build_logical_table(urn)` once its table is built, against
  a method under `functools.cache`;
- get_tables(): `gen.get_tables()` on 30 registered tables.

Goals: function and method calls cost no more than Python's (ratio <= 1.0);
a memo hit costs at most 1.5 times functools.cache's.
"""

from __future__ import annotations

import argparse
import functools
import os
import pathlib
import statistics
import sys
import tempfile
import timeit

ROOT = pathlib.Path(__file__).resolve().parents[1]


def setup_environment() -> None:
    sys.path.insert(0, str(ROOT / "localstack"))
    from localstack import offline_env
    from localstack.mlflow_store import mlflow_env

    os.environ.update(offline_env())
    os.environ.update(mlflow_env(tempfile.mkdtemp(prefix="bench-mlflow-")))


def catalogue(tables: int):
    from nexorum.sdk.main_client import NexorumClient

    datasets = [{
        "urn": f"urn:qz:dataset:(urn:qz:dataPlatform:snowflake,bench.public.t{i:03d},PROD)",
        "qualified_name": f"bench.public.t{i:03d}", "display_name": f"t{i:03d}",
        "schema": [{"field_path": "id", "native_type": "NUMBER(38,0)", "key": True},
                   {"field_path": "label", "native_type": "VARCHAR(20)"}],
    } for i in range(tables)]
    return NexorumClient.from_data({"datasets": datasets, "queries": []}, source="<bench>"), [d["urn"] for d in datasets]


class PythonGenerator:
    """The same state and the same method bodies, in Python."""

    def __init__(self, client):
        self.client = client
        self._registered_tables = {}
        self._candidate_tables = {}

    def _has_next_candidate(self) -> bool:
        return len(self._candidate_tables) > 0

    def get_tables(self):
        return list(self._registered_tables.values())

    @functools.cache
    def build_logical_table(self, urn):
        return self.client.entities.get(urn)


def python_has_next(self) -> bool:
    return len(self._candidate_tables) > 0


def measure(stmt: str, native_ns: dict, python_ns: dict, number: int, repeat: int):
    """Median time per call of each side and median ratio, the two sides timed in
    alternating loops so that a change in machine load hits both alike."""
    native, python = timeit.Timer(stmt, globals=native_ns), timeit.Timer(stmt, globals=python_ns)
    n_times, p_times, ratios = [], [], []
    for _ in range(repeat):
        n, p = native.timeit(number) / number, python.timeit(number) / number
        n_times.append(n)
        p_times.append(p)
        ratios.append(n / p)
    return statistics.median(n_times), statistics.median(p_times), statistics.median(ratios)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--number", type=int, default=200_000, help="calls per timing loop")
    parser.add_argument("--repeat", type=int, default=15, help="timing loops per case")
    args = parser.parse_args()

    setup_environment()
    from loguru import logger

    logger.remove()
    import nexorum_semantic_agent.generate as generate
    from nexorum.metadata.urns import DatasetUrn

    client, urns = catalogue(30)
    urns = [DatasetUrn.from_string(u) for u in urns]
    native = generate.SemanticModelGenerator(client=client)
    plain = PythonGenerator(client)
    for gen in (native, plain):
        for u in urns:
            gen.build_logical_table(u)
            gen._registered_tables[u] = native.build_logical_table(u)  # the same objects on both sides
        gen._candidate_tables[urns[0]] = 100

    Native = generate.SemanticModelGenerator
    cases = [
        ("function call", "f(gen)", {"f": Native._has_next_candidate, "gen": native},
         {"f": python_has_next, "gen": plain}, 1.0),
        ("method call", "gen._has_next_candidate()", {"gen": native}, {"gen": plain}, 1.0),
        ("bound method", "gen.get_tables", {"gen": native}, {"gen": plain}, None),
        ("memo hit", "gen.build_logical_table(urn)", {"gen": native, "urn": urns[3]},
         {"gen": plain, "urn": urns[3]}, 1.5),
        ("get_tables()", "gen.get_tables()", {"gen": native}, {"gen": plain}, None),
    ]
    print(f"Python {sys.version.split()[0]}; median of {args.repeat} loops of {args.number} calls")
    print(f"{'case':<16}{'native':>12}{'python':>12}{'ratio':>8}  goal")
    failed = False
    for name, stmt, native_ns, python_ns, goal in cases:
        n, p, ratio = measure(stmt, native_ns, python_ns, args.number, args.repeat)
        verdict = "" if goal is None else (f"<= {goal}: " + ("met" if ratio <= goal else "MISSED"))
        failed |= goal is not None and ratio > goal
        print(f"{name:<16}{n * 1e9:>10.1f}ns{p * 1e9:>10.1f}ns{ratio:>8.2f}  {verdict}")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
