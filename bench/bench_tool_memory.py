"""Resident memory of one tool-server process over many tool calls.

    python bench/bench_tool_memory.py [--calls 500] [--every 25]

The server is `python -m nexorum_semantic_agent`, served over MCP stdio and
driven by the MCP SDK's client, inside a private network namespace with the
whole local stack (`localstack.mcp_client.StackServer`): every call crawls the
sample catalogue from the two pet tables (seven tables, nine chat completions
through litellm and instructor to the HTTP double, MLflow traces into a file
store), writes the model under temp, asks the Cortex Analyst double and runs
the SQL on the Snowflake emulator. The server's RSS is read from /proc after
every `--every` calls; the slope is fitted over the second half of the run.
"""

from __future__ import annotations

import argparse
import os
import pathlib
import sys
import tempfile
import time

ROOT = pathlib.Path(__file__).resolve().parents[1]
PETS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.pet_details,PROD)"
BREEDS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.dog_breeds,PROD)"
CALL = {"query": "What are the most common dog breeds in the dog_breeds table? "
                 "Can you show me the top 10 breeds and their origins?",
        "candidate_urns": [PETS, BREEDS]}


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE") // 1024


def slope(points):
    n = len(points)
    mean_x = sum(x for x, _ in points) / n
    mean_y = sum(y for _, y in points) / n
    return sum((x - mean_x) * (y - mean_y) for x, y in points) / sum((x - mean_x) ** 2 for x, _ in points)


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--calls", type=int, default=500)
    parser.add_argument("--every", type=int, default=25)
    args = parser.parse_args()
    sys.path.insert(0, str(ROOT / "localstack"))
    from localstack.mcp_client import StackServer, tool_payload

    folder = pathlib.Path(tempfile.mkdtemp(prefix="bench-memory-"))
    sample = ROOT / "platform" / "sample"
    with StackServer(folder, catalogue=sample / "catalogue.yaml", seed=sample / "data.sql") as server:
        pid = server.control.stack.info()["command_pid"]
        samples = [(0, rss_kib(pid))]
        started = time.perf_counter()
        for number in range(1, args.calls + 1):
            if len(tool_payload(server.call_tool("run_cortex_analyst", CALL))["results"]) != 10:
                raise RuntimeError(f"call {number} did not return the ten rows")
            if number % args.every == 0:
                samples.append((number, rss_kib(pid)))
        elapsed = time.perf_counter() - started
        traces = len(list((server.mlflow_dir).glob("*/traces/*")))
        models = len(server.temp_files)
    tail = [s for s in samples if s[0] >= args.calls // 2]  # the second half: caches and pools are warm
    print(f"{args.calls} tool calls over MCP stdio in {elapsed:.0f} s ({1000 * elapsed / args.calls:.0f} ms per call); "
          f"{models} model files under temp, {traces} MLflow traces")
    print(f"server RSS: after start-up {samples[0][1] / 1024:.1f} MiB, after call {samples[1][0]} "
          f"{samples[1][1] / 1024:.1f} MiB, after call {samples[-1][0]} {samples[-1][1] / 1024:.1f} MiB; "
          f"slope from call {tail[0][0]}: {slope(tail):+.2f} KiB/call")
    print("  samples (call: MiB): " + ", ".join(f"{n}: {kib / 1024:.1f}" for n, kib in samples))
    return 0


if __name__ == "__main__":
    sys.exit(main())
