"""The generator on a synthetic catalogue: our own time per registered table,
and resident memory over many consecutive builds.

    python bench/bench_generate.py [--tables 60] [--max-tables 30] [--timed 20] [--builds 500] [--tracing on|off]

The catalogue is the real stand-in client (`NexorumClient.from_data`) over a
generated snapshot: `--tables` tables in a ring of foreign keys with a few
chords, and a query history of two-table joins along them, so that a crawl
from two neighbouring tables reaches every table and stops at `--max-tables`.

The language model is an in-process double: `generate.instructor` is replaced
by an object whose `from_litellm(...).chat.completions.create(...)` answers at
once with the heuristics of `localstack.llm` (the key columns, or the
relationship, read from the prompt). So no litellm, no instructor and no HTTP
are in the loop; the MLflow `build` span still is, into a file store in a
temporary folder (`--tracing off` disables MLflow tracing instead).

Our own time = build time - time inside catalogue calls - time inside the
language-model double - time inside tiktoken's encode. What remains is the
generator itself: the crawl, logical-table building, prompts, the pydantic
records it makes, its loguru lines (written to /dev/null at DEBUG) and the
MLflow span around `build`.
"""

from __future__ import annotations

import argparse
import gc
import os
import pathlib
import random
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
# Timers around the parts that are not ours
# ---------------------------------------------------------------------------
class Stopwatch:
    def __init__(self):
        self.seconds = 0.0
        self.calls = 0

    def wrap(self, function):
        def timed(*args, **kwargs):
            start = time.perf_counter()
            try:
                return function(*args, **kwargs)
            finally:
                self.seconds += time.perf_counter() - start
                self.calls += 1
        return timed

    def reset(self):
        self.seconds, self.calls = 0.0, 0


def timed_client(client, watch: Stopwatch):
    client.entities.get = watch.wrap(client.entities.get)
    graph = client._graph
    for name in ("execute_graphql", "get_entity_semityped", "parse_sql_lineage", "get_aspect"):
        setattr(graph, name, watch.wrap(getattr(graph, name)))
    return client


class InstantModel:
    """Stands in for `instructor`: typed answers at once, from the prompt's content."""

    def __init__(self, watch: Stopwatch):
        from types import SimpleNamespace

        self.watch = watch
        self._client = SimpleNamespace(chat=SimpleNamespace(completions=SimpleNamespace(create=watch.wrap(self._create))))

    def from_litellm(self, completion):
        return self._client

    @staticmethod
    def _create(*, model, response_model, messages):
        from localstack.llm import answer_for_prompt

        answer = answer_for_prompt(messages[-1]["content"])
        return response_model(**answer) if isinstance(answer, dict) else answer


class TimedEncoding:
    def __init__(self, encoding, watch: Stopwatch):
        self._encoding = encoding
        self.encode = watch.wrap(encoding.encode)

    def __getattr__(self, name):
        return getattr(self._encoding, name)


def rss_kib() -> int:
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def slope(points: list[tuple[int, int]]) -> float:
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / sum((x - mean_x) ** 2 for x, _ in points)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--tables", type=int, default=60)
    parser.add_argument("--max-tables", type=int, default=30)
    parser.add_argument("--timed", type=int, default=20, help="builds timed for the per-table figure")
    parser.add_argument("--builds", type=int, default=500, help="consecutive builds for the memory figure (0: skip)")
    parser.add_argument("--tracing", choices=("on", "off"), default="on")
    parser.add_argument("--profile", type=int, default=0, metavar="N",
                        help="profile the timed builds and print the N costliest functions (own time)")
    args = parser.parse_args()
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

    catalogue, model_double, tokenizer = Stopwatch(), Stopwatch(), Stopwatch()
    client = timed_client(NexorumClient.from_data(synthetic_snapshot(args.tables), source="<synthetic>"), catalogue)
    generate.instructor = InstantModel(model_double)
    generate._token_encoding = TimedEncoding(generate._token_encoding, tokenizer)
    start_urns = [DatasetUrn.from_string(dataset_urn(0)), DatasetUrn.from_string(dataset_urn(1))]

    def build():
        generator = generate.SemanticModelGenerator(client=client, max_tables=args.max_tables, start_urns=start_urns)
        return generator.build()

    first = build()  # warm-up: imports on first use, caches
    registered = len(first.tables)
    print(f"catalogue: {args.tables} tables, {len(synthetic_snapshot(args.tables)['queries'])} queries; "
          f"crawl from 2 start tables registers {registered} tables, {len(first.relationships)} relationships kept; "
          f"MLflow tracing {args.tracing}")

    for watch in (catalogue, model_double, tokenizer):
        watch.reset()
    profile = None
    if args.profile:
        import cProfile

        profile = cProfile.Profile()
        profile.enable()
    started = time.perf_counter()
    for _ in range(args.timed):
        build()
    total = time.perf_counter() - started
    if profile is not None:
        import pstats

        profile.disable()
        stats = pstats.Stats(profile, stream=sys.stdout).sort_stats("cumulative")
        # The C++ methods make no Python frames: their own time shows as the
        # tottime of MLflow's wrapper around `build`, and whatever they call
        # shows as the wrapper's callees.
        print("The C++ bodies (tottime of MLflow's wrapper around build):")
        stats.print_stats(r"tracing/fluent.py:\d+\(wrapper\)")
        print("Python-level calls made by the generator (callees of the traced build):")
        stats.print_callees(r"tracing/fluent.py:\d+\(wrapper\)", args.profile)
    own = total - catalogue.seconds - model_double.seconds - tokenizer.seconds
    per = lambda seconds: 1000 * seconds / (args.timed * registered)  # noqa: E731 - ms per registered table
    print(f"{args.timed} builds: {1000 * total / args.timed:.1f} ms per build")
    print(f"  per registered table: total {per(total):.2f} ms = catalogue {per(catalogue.seconds):.2f} ms "
          f"({catalogue.calls // args.timed} calls/build) + model double {per(model_double.seconds):.2f} ms "
          f"({model_double.calls // args.timed} calls/build) + tiktoken {per(tokenizer.seconds):.2f} ms "
          f"({tokenizer.calls // args.timed} encodes/build) + OUR OWN {per(own):.2f} ms")

    if args.builds:
        samples = []
        for i in range(1, args.builds + 1):
            build()
            if i % 25 == 0:
                gc.collect()
                samples.append((i, rss_kib()))
        tail = samples[len(samples) // 2:]  # the second half: caches and allocator pools are warm
        print(f"RSS over {args.builds} builds: first sample {samples[0][1] / 1024:.1f} MiB (build {samples[0][0]}), "
              f"last {samples[-1][1] / 1024:.1f} MiB (build {samples[-1][0]}), "
              f"slope after build {tail[0][0]}: {slope(tail):+.2f} KiB/build")
        print("  samples (build: MiB): " + ", ".join(f"{i}: {kib / 1024:.1f}" for i, kib in samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
