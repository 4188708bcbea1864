"""Start-up of the tool server up to its MCP `initialize` answer, side by side
with the bare import of the same dependencies, in one run.

    python bench/bench_startup.py [--rounds 5]

It runs itself again under the local stack in a private network namespace
(`unshare -rn python -m localstack stack -- ...`), because start-up opens the
Snowflake connection and reads the catalogue. There, each round starts, in
turn, fresh interpreters for:

- bare imports: `import litellm, instructor, mlflow, mcp.server.fastmcp,
  pandas, snowflake.connector, tiktoken, pydantic, yaml, loguru, dotenv,
  requests` and the catalogue SDK modules the system imports; timed until the
  process says it is done (its exit, slow with litellm loaded, is not counted);
- module import: `import nexorum_semantic_agent.cortex_analyst_mcp`, the whole
  start-up (imports, MLflow experiment, tokenizer, catalogue, Snowflake
  connection, temp, tool registration), timed the same way;
- server: `python -m nexorum_semantic_agent` driven by the MCP SDK's stdio
  client, timed from the spawn to the `initialize` result.

Our own start-up cost is what the last two add to the first, also given as
ratios, and the resident memory after start-up of the first two; and, measured without the noise between processes, the time of
`import nexorum_semantic_agent.cortex_analyst_mcp` in a process that has
already made the bare imports. Medians and minima over the rounds are printed.
"""

from __future__ import annotations

import argparse
import asyncio
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
DEPENDENCIES = (
    "litellm", "instructor", "mlflow", "mcp.server.fastmcp", "pandas", "snowflake.connector", "tiktoken",
    "pydantic", "yaml", "loguru", "dotenv", "requests", "nexorum.metadata.urns", "nexorum.sdk.main_client",
    "nexorum.configuration.common", "nexorum.ingestion.source.snowflake.snowflake_connection",
    "nexorum.sql_parsing.sqlglot_lineage", "nexorum.utilities.ordered_set", "nexorum.metadata.schema_classes",
    "nexorum.sdk.dataset",
)
# "ready" and the resident set size (KiB) once the imports are done
READY = ("print('ready', next(int(l.split()[1]) for l in open('/proc/self/status') if l.startswith('VmRSS:')),"
         " flush=True)")
BARE = "import " + ", ".join(DEPENDENCIES) + "\n" + READY
MODULE = "import nexorum_semantic_agent.cortex_analyst_mcp\n" + READY
# the start-up's own work, measured inside one process after the bare imports
OWN = ("import time\n" + BARE.replace(READY, "") +
       "\nt = time.perf_counter()\nimport nexorum_semantic_agent.cortex_analyst_mcp\n"
       "print('own', time.perf_counter() - t, flush=True)")


# the calls into dependencies that start-up makes, each timed once in a process
# that has made the bare imports (the package directory is the stack's copy)
BREAKDOWN = BARE.replace(READY, "") + """
import json, os, pathlib, time
import importlib.util
package = pathlib.Path(importlib.util.find_spec("nexorum_semantic_agent").submodule_search_locations[0])
dotenv.load_dotenv(package / ".env")
steps = {}
def step(name, call):
    t = time.perf_counter(); value = call(); steps[name] = time.perf_counter() - t; return value
step("tiktoken encoding_for_model", lambda: tiktoken.encoding_for_model("gpt-4o-mini"))
step("mlflow set_experiment", lambda: mlflow.set_experiment("semantic_model_generation"))
step("catalogue client from_env", lambda: nexorum.sdk.main_client.NexorumClient.from_env())
from nexorum.ingestion.source.snowflake.snowflake_connection import SnowflakeConnectionConfig
import yaml as _yaml
config = SnowflakeConnectionConfig.model_validate(_yaml.safe_load((package / "snowflake_config.yml").read_text())["connection"])
step("Snowflake connection", config.get_native_connection)
step("FastMCP server", lambda: mcp.server.fastmcp.FastMCP("bench"))
print("steps", json.dumps(steps), flush=True)
"""


RSS: dict[str, list[float]] = {}


def until_ready(code: str) -> float:
    """Seconds from spawning `python -c code` until it prints its line; its RSS goes to RSS."""
    start = time.perf_counter()
    proc = subprocess.Popen([sys.executable, "-P", "-c", code], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            stdin=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline()
    elapsed = time.perf_counter() - start
    proc.wait()
    words = line.split()
    if not words or words[0] != "ready":
        raise RuntimeError(f"{code!r} did not get ready (status {proc.returncode})")
    RSS.setdefault(code, []).append(int(words[1]) / 1024)
    return elapsed


async def _until_initialized() -> float:
    from mcp import ClientSession, StdioServerParameters
    from mcp.client.stdio import stdio_client

    params = StdioServerParameters(command=sys.executable, args=["-P", "-m", "nexorum_semantic_agent"],
                                   env=dict(os.environ))
    with open(os.devnull, "w") as errlog:
        start = time.perf_counter()
        async with stdio_client(params, errlog) as (read, write):
            async with ClientSession(read, write) as session:
                await session.initialize()
                elapsed = time.perf_counter() - start
    return elapsed


def inner(rounds: int) -> int:
    kinds = {"bare imports": lambda: until_ready(BARE),
             "module import (whole start-up)": lambda: until_ready(MODULE),
             "server to MCP initialize": lambda: asyncio.run(_until_initialized())}
    times: dict[str, list[float]] = {kind: [] for kind in kinds}
    for number in range(rounds):
        order = list(kinds) if number % 2 == 0 else list(reversed(kinds))  # no kind always goes first
        for kind in order:
            times[kind].append(kinds[kind]())
    own = []
    for _ in range(rounds):
        out = subprocess.run([sys.executable, "-P", "-c", OWN], capture_output=True, text=True, check=True,
                             stdin=subprocess.DEVNULL).stdout.split()
        own.append(float(out[out.index("own") + 1]))
    steps: dict[str, list[float]] = {}
    for _ in range(rounds):
        out = subprocess.run([sys.executable, "-P", "-c", BREAKDOWN], capture_output=True, text=True, check=True,
                             stdin=subprocess.DEVNULL).stdout
        line = next(line for line in out.splitlines() if line.startswith("steps "))
        for name, seconds in json.loads(line[len("steps "):]).items():
            steps.setdefault(name, []).append(seconds)
    bare = statistics.median(times["bare imports"])
    print(f"{rounds} rounds, Python {sys.version.split()[0]}, times in seconds:")
    print(f"  {'':34} {'median':>7} {'min':>7} {'ratio':>6}  our own (median - bare)")
    for kind, values in times.items():
        median = statistics.median(values)
        print(f"  {kind:34} {median:7.2f} {min(values):7.2f} {median / bare:6.2f}  {median - bare:+.2f}")
    print(f"  {'start-up after the bare imports':34} {statistics.median(own):7.2f} {min(own):7.2f}"
          f"          (same process: MLflow experiment, tokenizer, catalogue, connection, server, tool)")
    for name, values in steps.items():
        print(f"    of which {name:32} {statistics.median(values):5.2f}")
    rest = statistics.median(own) - sum(statistics.median(v) for v in steps.values())
    print(f"    {'rest (module bodies, records, tool registration)':39} {rest:5.2f}")
    bare_rss, module_rss = statistics.median(RSS[BARE]), statistics.median(RSS[MODULE])
    print(f"  RSS after start-up, MiB (median): bare imports {bare_rss:.0f}, whole start-up {module_rss:.0f}"
          f" ({module_rss - bare_rss:+.0f})")
    return 0


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--inner", action="store_true", help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.inner:
        return inner(args.rounds)
    sys.path.insert(0, str(ROOT / "localstack"))
    from localstack.stack import command_line

    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-startup-"))
    argv = command_line([sys.executable, "-P", str(pathlib.Path(__file__).resolve()), "--inner",
                         "--rounds", str(args.rounds)],
                        "--state-dir", str(folder / "state"), "--copy-package-to", str(folder / "site"),
                        "--catalogue", str(ROOT / "platform" / "sample" / "catalogue.yaml"),
                        "--seed", str(ROOT / "platform" / "sample" / "data.sql"))
    return subprocess.run(argv, stderr=subprocess.DEVNULL).returncode


if __name__ == "__main__":
    sys.exit(main())
