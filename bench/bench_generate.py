"""The generator on a synthetic catalogue: its own time per build, the whole
build, and resident memory over many consecutive builds.

    python bench/bench_generate.py [--tables 60] [--max-tables 30] [--timed 40] [--builds 500] [--tracing on|off]
    python bench/bench_generate.py --against OTHER_PYTHON [--rounds 5] [...]

The catalogue is the real stand-in client (`NexorumClient.from_data`) over a
generated snapshot: `--tables` tables in a ring of foreign keys with a few
chords, and a query history of two-table joins along them, so that a crawl
from two neighbouring tables reaches every table and stops at `--max-tables`.

The language model is an in-process double: `generate.instructor` is replaced
by an object whose `from_litellm(...).chat.completions.create(...)` answers at
once with the heuristics of `localstack.llm` (the key columns, or the
relationship, read from the prompt). So no litellm, no instructor and no HTTP
are in the loop; the MLflow `build` span still is, into a file store in a
temporary folder (`--tracing off` disables MLflow tracing instead). Loguru
writes to /dev/null at DEBUG, so its lines are formatted as in the server.

Two phases, in one process:

1. whole build: `--timed` builds with nothing wrapped, the median time of one
   build;
2. own time: `--timed` builds with a timer around every entry into what is not
   the generator's: the catalogue (client calls), the language-model double,
   pydantic (model construction and validation, class creation, TypeAdapter,
   dumps, attribute assignment), loguru (the module's `logger`), MLflow (the
   `build` span around the generator's body), the URN type (parsing, hashing,
   comparison, str) and tiktoken's encode. Time is charged to the innermost
   timer that is running, and back to the generator when MLflow calls its body,
   so nothing is counted twice. Own time per build = what is left, minus the
   timers' own cost (measured in the same process on a no-op and multiplied by
   the number of timed calls); the figure is the median over the builds.

`--against OTHER_PYTHON` runs this script under the current interpreter and
under OTHER_PYTHON (another build of the package in its own venv) in
alternating processes, `--rounds` times each, and prints the medians side by
side with their ratios.
"""

from __future__ import annotations

import argparse
import collections
import functools
import gc
import itertools
import json
import os
import pathlib
import random
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]


def setup_environment(tracing: bool) -> None:
    sys.path.insert(0, str(ROOT / "localstack"))  # localstack's heuristics, when not installed
    from localstack import offline_env
    from localstack.mlflow_store import mlflow_env

    os.environ.update(offline_env())
    os.environ.update(mlflow_env(tempfile.mkdtemp(prefix="bench-mlflow-")))


# ---------------------------------------------------------------------------
# The synthetic catalogue
# ---------------------------------------------------------------------------
def table_name(i: int) -> str:
    return f"t{i:03d}"


def dataset_urn(i: int) -> str:
    return f"urn:qz:dataset:(urn:qz:dataPlatform:snowflake,bench.public.{table_name(i)},PROD)"


def synthetic_snapshot(tables: int, seed: int = 7) -> dict:
    rng = random.Random(seed)
    neighbours = {i: {(i + 1) % tables} for i in range(tables)}
    for i in range(tables):  # a few chords across the ring
        if rng.random() < 0.3:
            neighbours[i].add(rng.randrange(tables))
    datasets, queries = [], []
    for i in range(tables):
        name = table_name(i)
        # keys: flagged on even tables, none on the odd ones (the model infers them); every
        # third table is keyed by its row and the next table's, so its relationship to
        # the next table passes the key checks
        composite = i % 3 == 0
        schema = [{"field_path": f"{name}_id", "native_type": "NUMBER(38,0)", "key": i % 2 == 0 or composite,
                   "description": f"Identifier of a {name} row."}]
        schema += [{"field_path": f"{table_name(j)}_id", "native_type": "NUMBER(38,0)",
                    "key": composite and j == (i + 1) % tables,
                    "description": f"Refers to {table_name(j)}."} for j in sorted(neighbours[i]) if j != i]
        schema += [
            {"field_path": "label", "native_type": "VARCHAR(200)", "description": "A label."},
            {"field_path": "status", "native_type": "VARCHAR(20)", "type": "enum"},
            {"field_path": "amount", "native_type": "NUMBER(12,2)", "description": "An amount."},
            {"field_path": "quantity", "native_type": "NUMBER(38,0)"},
            {"field_path": "created_at", "native_type": "TIMESTAMP_NTZ"},
            {"field_path": "valid_on", "native_type": "DATE"},
            {"field_path": "is_active", "native_type": "BOOLEAN"},
        ]
        datasets.append({
            "urn": dataset_urn(i), "qualified_name": f"bench.public.{name}", "display_name": name,
            "description": f"Synthetic table {name}.",
            "usage_features": {"queryCountPercentileLast30Days": rng.randint(0, 100)}, "schema": schema})
    serial = 0
    for i in range(tables):
        for j in sorted(neighbours[i]):
            if j == i:
                continue
            left, right = table_name(i), table_name(j)
            for variant in range(2):
                serial += 1
                queries.append({
                    "id": f"q{serial:05d}",
                    "statement": (f"SELECT a.label, b.status, SUM(a.amount) AS total_{variant} "
                                  f"FROM bench.public.{left} a JOIN bench.public.{right} b "
                                  f"ON a.{right}_id = b.{right}_id WHERE a.quantity > {variant} "
                                  f"GROUP BY a.label, b.status"),
                    "platform": "snowflake", "runsPercentileLast30days": rng.randint(1, 100),
                    "subjects": [{"dataset": dataset_urn(i)}, {"dataset": dataset_urn(j)}],
                })
    return {"datasets": datasets, "queries": queries}


# ---------------------------------------------------------------------------
# Timers around the parts that are not the generator's
# ---------------------------------------------------------------------------
OWN = "own"


class Split:
    """Charges wall-clock time to the generator's own code or to the outside
    part it is in.

    `wrap(category, f)` times a call of f from the generator's code as
    `category` (a call from outside code stays in that code's category);
    `reentry(f)` makes f the generator's own again (its body, when MLflow
    calls it). Between `start()` and `stop()`, every instant belongs to
    exactly one category.
    """

    def __init__(self):
        self.seconds = collections.defaultdict(float)
        self.calls = collections.Counter()
        self._state = [OWN, 0.0]  # the running category, since when

    def wrap(self, category, function):
        return self._switch(category, function, from_own_only=True)

    def reentry(self, function):
        return self._switch(OWN, function, from_own_only=False)

    def _switch(self, category, function, from_own_only):
        seconds, calls, state, clock = self.seconds, self.calls, self._state, time.perf_counter

        @functools.wraps(function)
        def timed(*args, **kwargs):
            outer = state[0]
            if from_own_only and outer is not OWN:  # called from outside code: already charged there
                return function(*args, **kwargs)
            now = clock()
            seconds[outer] += now - state[1]
            state[0], state[1] = category, now
            calls[category] += 1
            try:
                return function(*args, **kwargs)
            finally:
                now = clock()
                seconds[category] += now - state[1]
                state[0], state[1] = outer, now

        return timed

    def start(self):
        self.seconds.clear()
        self.calls.clear()
        self._state[0], self._state[1] = OWN, time.perf_counter()

    def stop(self) -> dict[str, float]:
        now = time.perf_counter()
        self.seconds[self._state[0]] += now - self._state[1]
        self._state[1] = now
        return dict(self.seconds)


def wrap_method(split, category, cls, name, kind=None):
    """Replaces cls.<name> (from its own __dict__) with a timed one."""
    original = cls.__dict__[name]
    if isinstance(original, classmethod):
        setattr(cls, name, classmethod(split.wrap(category, original.__func__)))
    elif isinstance(original, staticmethod):
        setattr(cls, name, staticmethod(split.wrap(category, original.__func__)))
    elif isinstance(original, property):
        setattr(cls, name, property(split.wrap(category, original.fget)))
    else:
        setattr(cls, name, split.wrap(category, original))


def timed_client(client, split: Split):
    client.entities.get = split.wrap("catalogue", client.entities.get)
    graph = client._graph
    for name in ("execute_graphql", "get_entity_semityped", "parse_sql_lineage", "get_aspect"):
        setattr(graph, name, split.wrap("catalogue", getattr(graph, name)))
    return client


class InstantModel:
    """Stands in for `instructor`: typed answers at once, from the prompt's content."""

    def __init__(self, split: Split | None = None):
        from types import SimpleNamespace

        create = self._create if split is None else split.wrap("model double", self._create)
        self._client = SimpleNamespace(chat=SimpleNamespace(completions=SimpleNamespace(create=create)))
        if split is not None:
            self.from_litellm = split.wrap("model double", self.from_litellm)

    def from_litellm(self, completion):
        return self._client

    @staticmethod
    def _create(*, model, response_model, messages):
        from localstack.llm import answer_for_prompt

        answer = answer_for_prompt(messages[-1]["content"])
        return response_model(**answer) if isinstance(answer, dict) else answer


class TimedLogger:
    """The module's `logger` with each level method timed. loguru names a
    record after the frame `depth` levels above its method: one more here,
    for the timer's own frame."""

    def __init__(self, logger, split: Split):
        shifted = logger.opt(depth=1)
        for level in ("trace", "debug", "info", "success", "warning", "error", "critical", "exception"):
            setattr(self, level, split.wrap("loguru", getattr(shifted, level)))


class TimedEncoding:
    def __init__(self, encoding, split: Split):
        self._encoding = encoding
        self.encode = split.wrap("tiktoken", encoding.encode)

    def __getattr__(self, name):
        return getattr(self._encoding, name)


def install_timers(split: Split, generate, client) -> None:
    """Timers around everything the generator calls that is not its own."""
    import pydantic
    from pydantic._internal._model_construction import ModelMetaclass
    from nexorum.metadata.urns import DatasetUrn, QueryUrn, Urn

    timed_client(client, split)
    generate.instructor = InstantModel(split)
    generate.logger = TimedLogger(generate.logger, split)
    generate._token_encoding = TimedEncoding(generate._token_encoding, split)

    for name in ("__init__", "__setattr__", "model_dump", "model_dump_json", "model_validate"):
        wrap_method(split, "pydantic", pydantic.BaseModel, name)
    wrap_method(split, "pydantic", ModelMetaclass, "__new__")
    for name in ("__init__", "dump_json", "dump_python", "validate_python"):
        wrap_method(split, "pydantic", pydantic.TypeAdapter, name)

    for name in ("from_string", "__hash__", "__eq__", "__lt__", "__str__", "__repr__"):
        wrap_method(split, "urn", Urn, name)
    for cls in (DatasetUrn, QueryUrn):
        wrap_method(split, "urn", cls, "from_string")
    for name in ("platform", "name", "env"):
        wrap_method(split, "urn", DatasetUrn, name)

    # MLflow's span wraps the generator's `build`: MLflow's wrapper is timed
    # where the bench calls it, and the body it calls counts as ours again.
    traced = generate.SemanticModelGenerator.__dict__["build"]
    body = traced.__wrapped__
    cells = [cell for cell in traced.__closure__ or () if cell.cell_contents is body]
    if len(cells) != 1:
        raise SystemExit("cannot find the body inside MLflow's wrapper of build")
    cells[0].cell_contents = split.reentry(body)
    generate.SemanticModelGenerator.build = split.wrap("mlflow", traced)


def timer_cost(split: Split, calls: int = 200_000) -> float:
    """Own-side seconds per timed call: a timed no-op called from C (map),
    as the generator's C++ calls what it calls."""

    def noop(_):
        return None

    timed = split.wrap("calibration", noop)
    costs = []
    for _ in range(5):
        split.start()
        collections.deque(map(timed, itertools.repeat(None, calls)), maxlen=0)
        costs.append(split.stop().get(OWN, 0.0) / calls)
    return statistics.median(costs)


# ---------------------------------------------------------------------------
# Memory
# ---------------------------------------------------------------------------
def rss_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def slope(points: list[tuple[int, int]]) -> float:
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / sum((x - mean_x) ** 2 for x, _ in points)


# ---------------------------------------------------------------------------
# One process
# ---------------------------------------------------------------------------
def run(args) -> dict:
    setup_environment(args.tracing == "on")

    import mlflow
    from loguru import logger

    import nexorum_semantic_agent.generate as generate
    from nexorum.metadata.urns import DatasetUrn
    from nexorum.sdk.main_client import NexorumClient

    if args.tracing == "off":
        mlflow.tracing.disable()
    logger.remove()
    logger.add(open(os.devnull, "w"), level="DEBUG")

    client = NexorumClient.from_data(synthetic_snapshot(args.tables), source="<synthetic>")
    generate.instructor = InstantModel()
    start_urns = [DatasetUrn.from_string(dataset_urn(0)), DatasetUrn.from_string(dataset_urn(1))]

    def build():
        generator = generate.SemanticModelGenerator(client=client, max_tables=args.max_tables, start_urns=start_urns)
        return generator.build()

    first = build()  # warm-up: imports on first use, caches
    result = {"python": sys.version.split()[0], "library": pathlib.Path(generate.__file__).name,
              "tables": len(first.tables), "relationships": len(first.relationships), "tracing": args.tracing}

    # 1. the whole build, nothing wrapped
    whole = []
    for _ in range(args.timed):
        started = time.perf_counter()
        build()
        whole.append(time.perf_counter() - started)
    result["whole_ms"] = 1000 * statistics.median(whole)

    # 2. own time: timers around everything outside
    split = Split()
    install_timers(split, generate, client)
    build()  # warm the timed paths
    cost = timer_cost(split)
    profile = None
    if args.profile:
        import cProfile

        profile = cProfile.Profile()
    own, totals, parts, calls = [], [], collections.defaultdict(list), collections.Counter()
    for _ in range(args.timed):
        split.start()
        if profile is not None:
            profile.enable()
        build()
        if profile is not None:
            profile.disable()
        seconds = split.stop()
        timed_calls = sum(count for category, count in split.calls.items() if category != OWN)
        own.append(seconds.get(OWN, 0.0) - cost * timed_calls)
        totals.append(sum(seconds.values()))
        for category, value in seconds.items():
            if category != OWN:
                parts[category].append(value)
        calls.update(split.calls)
    result["own_ms"] = 1000 * statistics.median(own)
    result["timed_whole_ms"] = 1000 * statistics.median(totals)
    result["timer_ns"] = 1e9 * cost
    result["timed_calls_per_build"] = sum(count for category, count in calls.items() if category != OWN) / args.timed
    result["outside_ms"] = {category: 1000 * statistics.median(values) for category, values in sorted(parts.items())}
    result["outside_calls_per_build"] = {category: calls[category] / args.timed for category in sorted(parts)}

    if profile is not None:
        import pstats

        print("cProfile of the timed builds (the C++ bodies make no Python frames; what they call shows as the "
              "callees of the timers around MLflow's body):")
        pstats.Stats(profile, stream=sys.stdout).sort_stats("tottime").print_stats(args.profile)

    if args.builds:
        samples = []
        for i in range(1, args.builds + 1):
            build()
            if i % 25 == 0:
                gc.collect()
                samples.append((i, rss_kib()))
        tail = samples[len(samples) // 2:]  # the second half: caches and allocator pools are warm
        result["rss"] = {"samples_mib": {i: round(kib / 1024, 1) for i, kib in samples},
                         "slope_kib_per_build": slope(tail), "slope_after": tail[0][0]}
    return result


def report(result: dict) -> None:
    print(f"Python {result['python']} ({result['library']}): crawl registers {result['tables']} tables, "
          f"keeps {result['relationships']} relationships; MLflow tracing {result['tracing']}")
    print(f"  whole build (nothing timed): {result['whole_ms']:.1f} ms per build (median)")
    print(f"  own time: {result['own_ms']:.2f} ms per build (median; timers' own cost {result['timer_ns']:.0f} ns "
          f"x {result['timed_calls_per_build']:.0f} timed calls subtracted)")
    for category, ms in result["outside_ms"].items():
        print(f"    {category:13} {ms:8.2f} ms  ({result['outside_calls_per_build'][category]:.0f} calls per build)")
    if "rss" in result:
        rss = result["rss"]
        samples = list(rss["samples_mib"].items())
        print(f"  RSS: first sample {samples[0][1]} MiB (build {samples[0][0]}), last {samples[-1][1]} MiB "
              f"(build {samples[-1][0]}), slope after build {rss['slope_after']}: "
              f"{rss['slope_kib_per_build']:+.2f} KiB/build")
        print("    samples (build: MiB): " + ", ".join(f"{i}: {mib}" for i, mib in samples))


def against(args, passthrough: list[str]) -> int:
    """This interpreter and another, in alternating processes."""
    pythons = {"this": sys.executable, "other": args.against}
    results = {"this": [], "other": []}
    for round_ in range(args.rounds):
        order = ("this", "other") if round_ % 2 == 0 else ("other", "this")
        for side in order:
            command = [pythons[side], "-P", __file__, "--json", "--builds", "0", *passthrough]
            out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
            result = json.loads(out.strip().splitlines()[-1])
            results[side].append(result)
            print(f"round {round_ + 1} {side:5}: own {result['own_ms']:6.2f} ms, whole {result['whole_ms']:6.1f} ms "
                  f"({result['python']}, {pythons[side]})", flush=True)
    print(f"medians over {args.rounds} rounds (this: {pythons['this']}, other: {pythons['other']}):")
    for key, label in (("own_ms", "own time per build"), ("whole_ms", "whole build")):
        this = statistics.median(r[key] for r in results["this"])
        other = statistics.median(r[key] for r in results["other"])
        ratios = [t[key] / o[key] for t, o in zip(results["this"], results["other"])]
        print(f"  {label:19}: this {this:7.2f} ms, other {other:7.2f} ms, ratio {this / other:.3f} "
              f"(per-round ratios {', '.join(f'{r:.3f}' for r in ratios)})")
    for side in ("this", "other"):
        categories = results[side][0]["outside_ms"]
        print(f"  {side} outside, median ms per build: " + ", ".join(
            f"{c} {statistics.median(r['outside_ms'][c] for r in results[side]):.2f}" for c in categories))
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tables", type=int, default=60)
    parser.add_argument("--max-tables", type=int, default=30)
    parser.add_argument("--timed", type=int, default=40, help="builds timed in each phase")
    parser.add_argument("--builds", type=int, default=500, help="consecutive builds for the memory figure (0: skip)")
    parser.add_argument("--tracing", choices=("on", "off"), default="on")
    parser.add_argument("--profile", type=int, default=0, metavar="N",
                        help="cProfile the timed builds of phase 2 and print the N costliest functions (own time)")
    parser.add_argument("--json", action="store_true", help="print the result as one JSON line")
    parser.add_argument("--against", metavar="PYTHON", help="alternate processes with this interpreter")
    parser.add_argument("--rounds", type=int, default=5, help="with --against: processes per interpreter")
    args = parser.parse_args()
    if args.against:
        passthrough = ["--tables", str(args.tables), "--max-tables", str(args.max_tables),
                       "--timed", str(args.timed), "--tracing", args.tracing]
        return against(args, passthrough)
    result = run(args)
    if args.json:
        print(json.dumps(result))
    else:
        report(result)
    return 0


if __name__ == "__main__":
    sys.exit(main())
