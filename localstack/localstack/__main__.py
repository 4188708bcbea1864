"""Run the doubles from the command line.

    python -m localstack llm       [--host H] [--port P]
    python -m localstack cortex    [--host H] [--port P] [--cert-dir DIR] [--token T]
    python -m localstack snowflake [--host H] [--port P] [--seed FILE|none] [--db-path DIR]
    python -m localstack all       [--state-dir DIR] [--cortex-port 443] ...
    python -m localstack stack     [--state-dir DIR] ... -- COMMAND [ARG...]

`stack` runs COMMAND against all doubles inside a private network namespace
(see `localstack.stack`). Each other command prints one JSON object on one line to standard output once every
server listens (addresses, the environment that points clients at them), then
serves until SIGINT or SIGTERM and stops everything it started.
"""

from __future__ import annotations

import argparse
import contextlib
import json
import pathlib
import signal
import sys
import threading


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m localstack", description=__doc__.split("\n\n")[0])
    commands = parser.add_subparsers(dest="command", required=True)

    def common(sub, default_port=0):
        sub.add_argument("--host", default="127.0.0.1")
        sub.add_argument("--port", type=int, default=default_port)

    common(commands.add_parser("llm", help="OpenAI-compatible chat completions"))
    cortex = commands.add_parser("cortex", help="Cortex Analyst over HTTPS")
    common(cortex)
    cortex.add_argument("--cert-dir", help="folder for the CA and server PEM files")
    cortex.add_argument("--token", help="the only session token to accept (default: any)")
    snowflake = commands.add_parser("snowflake", help="Snowflake emulator (fakesnow)")
    common(snowflake)
    snowflake.add_argument("--seed", default="default", help="SQL file to run at start-up, or 'none'")
    snowflake.add_argument("--db-path", help="folder for DuckDB database files (default: in memory)")
    snowflake.add_argument("--database")
    snowflake.add_argument("--schema")
    commands.add_parser("stack", help="run a command against all doubles in a network namespace (-- COMMAND)",
                        add_help=False)
    every = commands.add_parser("all", help="all doubles and an MLflow store folder")
    every.add_argument("--host", default="127.0.0.1")
    every.add_argument("--state-dir", required=True, help="folder for certificates and the MLflow store")
    every.add_argument("--llm-port", type=int, default=0)
    every.add_argument("--cortex-port", type=int, default=0)
    every.add_argument("--snowflake-port", type=int, default=0)
    every.add_argument("--seed", default="default")
    return parser


def _seed(value: str):
    return None if value.lower() == "none" else value


def _start(args, stack: contextlib.ExitStack) -> dict:
    from . import offline_env

    if args.command == "llm":
        from .llm import ChatCompletionDouble

        llm = stack.enter_context(ChatCompletionDouble(args.host, args.port))
        return {"url": llm.url, "env": llm.env()}
    if args.command == "cortex":
        from .cortex import CortexAnalystDouble

        cortex = stack.enter_context(
            CortexAnalystDouble(args.host, args.port, expected_token=args.token, cert_dir=args.cert_dir)
        )
        return _cortex_info(cortex)
    if args.command == "snowflake":
        from .snowflake import SnowflakeEmulator

        emulator = stack.enter_context(
            SnowflakeEmulator(
                args.host,
                args.port,
                seed=_seed(args.seed),
                db_path=args.db_path,
                database=args.database,
                schema=args.schema,
            )
        )
        return {"url": emulator.url, "connection_kwargs": emulator.connection_kwargs}

    from .cortex import CortexAnalystDouble
    from .llm import ChatCompletionDouble
    from .mlflow_store import mlflow_env
    from .snowflake import SnowflakeEmulator

    state = pathlib.Path(args.state_dir).resolve()
    emulator = stack.enter_context(SnowflakeEmulator(args.host, args.snowflake_port, seed=_seed(args.seed)))
    llm = stack.enter_context(ChatCompletionDouble(args.host, args.llm_port))
    cortex = stack.enter_context(CortexAnalystDouble(args.host, args.cortex_port, cert_dir=state / "certs"))
    env = {**offline_env(), **llm.env(), **cortex.ca_env(), **mlflow_env(state / "mlruns")}
    return {
        "env": env,
        "llm": {"url": llm.url},
        "cortex": _cortex_info(cortex),
        "snowflake": {"url": emulator.url, "connection_kwargs": emulator.connection_kwargs},
    }


def _cortex_info(cortex) -> dict:
    return {
        "url": cortex.url,
        "ca_pem_path": str(cortex.ca_pem_path),
        "cert_chain_pem_path": str(cortex.cert_chain_pem_path),
        "env": cortex.ca_env(),
    }


def main(argv: list[str] | None = None) -> int:
    argv = sys.argv[1:] if argv is None else argv
    if argv[:1] == ["stack"]:
        from .stack import main as stack_main

        return stack_main(argv[1:])
    args = _parser().parse_args(argv)
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, lambda *_: stop.set())
    with contextlib.ExitStack() as stack:
        info = _start(args, stack)
        print(json.dumps(info), flush=True)
        while not stop.wait(0.5):
            pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
