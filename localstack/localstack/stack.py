"""The whole local stack around one command, inside a private network namespace.

    unshare -rn python -m localstack stack [options] -- COMMAND [ARG...]

It brings the namespace's loopback up, starts the Snowflake emulator (seeded
with the sample data), the chat-completion double, the Cortex Analyst double on
127.0.0.1:443 (the system asks https://<connection host>/api/v2/... with no
port) and an MLflow store folder. It writes `snowflake_config.yml` and `.env`
into the package directory of `nexorum_semantic_agent` (the installed one, or
a copy made with `--copy-package-to`), runs COMMAND with standard input and
output passed through and the environment set, and then stops everything it
started. On SIGINT or SIGTERM it stops COMMAND first. It exits with COMMAND's
status (128 + N when COMMAND ended by signal N).

Where the settings go:
- `.env` (read by the tool server after its imports): the catalogue snapshot,
  the language model's base URL and key, the test CA for requests.
- the process environment (needed before `.env` is loaded, by imports):
  MLflow's tracking URI and switches, litellm's and tiktoken's offline
  settings. Proxy variables are dropped: nothing outside the namespace is
  reachable anyway.

Everything the stack prints goes to standard error; standard output belongs
to COMMAND (an MCP stdio server, for instance).

`--control PATH` opens a Unix socket (reachable from outside the namespace,
since it lives in the file system) through which a test drives the doubles
while COMMAND runs; see `StackControl`. `command_line(...)` builds the argv
that runs a command under the stack in a new namespace.
"""

from __future__ import annotations

import argparse
import contextlib
import ctypes
import ctypes.util
import importlib.util
import json
import os
import pathlib
import pickle
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
from typing import Any, Sequence

from . import offline_env

PACKAGE = "nexorum_semantic_agent"
STAGE_SPEC = "@quendal.analytics.semantic_models"
# settings the tool server may take from .env: they are read after it is loaded
DOTENV_KEYS = (
    "NEXORUM_CATALOG_SNAPSHOT",
    "OPENAI_API_BASE",
    "OPENAI_BASE_URL",
    "OPENAI_API_KEY",
    "REQUESTS_CA_BUNDLE",
    "SSL_CERT_FILE",
)
PROXY_KEYS = ("HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "http_proxy", "https_proxy", "all_proxy")
MARKER = "# written by `python -m localstack stack`; restored when it stops\n"


_STARTED = time.monotonic()


def sample_file(name: str) -> pathlib.Path | None:
    """`platform/sample/<name>` of the repository: beside this source tree, or under the working directory."""
    for root in (pathlib.Path(__file__).resolve().parents[2], pathlib.Path.cwd()):
        path = root / "platform" / "sample" / name
        if path.is_file():
            return path
    return None


def say(text: str) -> None:
    print(f"[stack {time.monotonic() - _STARTED:6.1f}s] {text}", file=sys.stderr, flush=True)


# ---------------------------------------------------------------------------
# The namespace
# ---------------------------------------------------------------------------
def unshare_available() -> str | None:
    """None when `unshare -rn` works here, else the reason it does not."""
    if shutil.which("unshare") is None:
        return "the unshare command (util-linux) is not installed"
    try:
        probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True, text=True, timeout=30)
    except (OSError, subprocess.TimeoutExpired) as exc:
        return f"unshare -rn failed: {exc}"
    if probe.returncode != 0:
        return "unshare -rn is not permitted here (unprivileged user namespaces disabled?): " + (
            probe.stderr.strip() or f"status {probe.returncode}")
    return None


def command_line(command: Sequence[str], *options: str, python: str = sys.executable) -> list[str]:
    """argv that runs `command` under the stack in a new user and network namespace."""
    return ["unshare", "-rn", python, "-P", "-m", "localstack", "stack", *options, "--", *command]


def loopback_up() -> None:
    """Bring `lo` up (a new network namespace starts with it down)."""
    import fcntl
    import struct

    siocgifflags, siocsifflags, iff_up = 0x8913, 0x8914, 0x1
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as sock:
        request = struct.pack("16sh", b"lo", 0)
        flags = struct.unpack("16sh", fcntl.ioctl(sock, siocgifflags, request))[1]
        if not flags & iff_up:
            fcntl.ioctl(sock, siocsifflags, struct.pack("16sh", b"lo", flags | iff_up))


def _in_private_netns() -> bool:
    """True when no interface other than lo exists (a fresh namespace)."""
    try:
        return [name for _, name in socket.if_nameindex()] == ["lo"]
    except OSError:
        return False


# ---------------------------------------------------------------------------
# Configuration files
# ---------------------------------------------------------------------------
def installed_package_dir() -> pathlib.Path:
    spec = importlib.util.find_spec(PACKAGE)
    if spec is None or not spec.submodule_search_locations:
        raise SystemExit(f"{PACKAGE} is not installed in {sys.executable}")
    return pathlib.Path(next(iter(spec.submodule_search_locations)))


def copy_package(root: pathlib.Path) -> pathlib.Path:
    """A copy of the installed package directory under `root`, without configuration or temp."""
    target = root / PACKAGE
    if target.exists():
        shutil.rmtree(target)
    shutil.copytree(installed_package_dir(), target, ignore=shutil.ignore_patterns(
        "temp", ".env", "snowflake_config.yml", "__pycache__"))
    return target


def snowflake_config_text(connection_kwargs: dict[str, Any], stage_spec: str = STAGE_SPEC) -> str:
    """snowflake_config.yml for the emulator, in the catalogue SDK's connection keys."""
    import yaml

    connection = {
        "account_id": connection_kwargs["account"],
        "username": connection_kwargs["user"],
        "password": connection_kwargs["password"],
        "host": connection_kwargs["host"],
        "port": connection_kwargs["port"],
        "protocol": connection_kwargs["protocol"],
        "connect_args": {
            "session_parameters": connection_kwargs["session_parameters"],
            "network_timeout": connection_kwargs["network_timeout"],
        },
    }
    return MARKER + yaml.safe_dump({"connection": connection, "stage_spec": stage_spec}, sort_keys=False)


def dotenv_text(values: dict[str, str]) -> str:
    return MARKER + "".join(f"{key}={json.dumps(value)}\n" for key, value in values.items())


class ConfigFiles:
    """Writes files into a directory and puts back what was there before."""

    def __init__(self, folder: pathlib.Path):
        self.folder = folder
        self._saved: dict[pathlib.Path, bytes | None] = {}

    def write(self, name: str, text: str) -> pathlib.Path:
        path = self.folder / name
        if path not in self._saved:
            self._saved[path] = path.read_bytes() if path.exists() else None
        path.write_text(text, encoding="utf-8")
        return path

    def restore(self) -> None:
        for path, content in self._saved.items():
            if content is None:
                path.unlink(missing_ok=True)
            else:
                path.write_bytes(content)
        self._saved.clear()


# ---------------------------------------------------------------------------
# Control channel
# ---------------------------------------------------------------------------
class _ControlServer:
    """Serves `(target, name, args, kwargs)` requests on a Unix socket.

    The attribute `name` of the target (a double, or the stack) is called with
    the arguments when callable, else returned as it is.
    """

    def __init__(self, path: pathlib.Path, authkey: bytes, targets: dict[str, Any]):
        from multiprocessing.connection import Listener

        path.unlink(missing_ok=True)
        self.listener = Listener(str(path), family="AF_UNIX", authkey=authkey)
        self.targets = targets
        self.thread = threading.Thread(target=self._accept, name="stack-control", daemon=True)
        self.thread.start()

    def _accept(self) -> None:
        while True:
            try:
                connection = self.listener.accept()
            except (OSError, EOFError):
                return
            except Exception:  # a client with the wrong key
                continue
            threading.Thread(target=self._serve, args=(connection,), daemon=True).start()

    def _serve(self, connection) -> None:
        with connection:
            while True:
                try:
                    target, name, args, kwargs = connection.recv()
                except (EOFError, OSError):
                    return
                try:
                    value = getattr(self.targets[target], name)
                    if callable(value):
                        value = value(*args, **kwargs)
                    try:
                        reply = ("ok", pickle.dumps(value))
                    except (pickle.PicklingError, TypeError, AttributeError):
                        reply = ("ok", pickle.dumps(repr(value)))  # start() returns the double itself
                except Exception as exc:  # reported to the caller
                    reply = ("error", f"{type(exc).__name__}: {exc}")
                connection.send(reply)

    def close(self) -> None:
        with contextlib.suppress(OSError):
            self.listener.close()


class StackControl:
    """Client of `--control`: `control.llm.fail_next(400)`, `control.snowflake.queries()`.

    Targets: `llm`, `cortex`, `snowflake` (the doubles themselves) and `stack`
    (its `info`). A plain attribute is read by calling it with no arguments.
    """

    def __init__(self, path: str | os.PathLike, authkey: bytes, timeout: float = 120):
        self.path, self.authkey, self.timeout = str(path), authkey, timeout
        self._connection = None
        self._lock = threading.Lock()

    def _connect(self):
        from multiprocessing.connection import Client

        deadline = time.monotonic() + self.timeout
        while True:
            try:
                return Client(self.path, family="AF_UNIX", authkey=self.authkey)
            except (FileNotFoundError, ConnectionRefusedError):
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.1)

    def call(self, target: str, name: str, *args, **kwargs) -> Any:
        with self._lock:
            if self._connection is None:
                self._connection = self._connect()
            self._connection.send((target, name, args, kwargs))
            status, value = self._connection.recv()
        if status != "ok":
            raise RuntimeError(f"{target}.{name}: {value}")
        return pickle.loads(value)

    def __getattr__(self, target: str):
        if target.startswith("_"):
            raise AttributeError(target)
        control = self

        class _Target:
            def __getattr__(self, name: str):
                return lambda *args, **kwargs: control.call(target, name, *args, **kwargs)

        return _Target()

    def close(self) -> None:
        with self._lock:
            if self._connection is not None:
                self._connection.close()
                self._connection = None


# ---------------------------------------------------------------------------
# The stack
# ---------------------------------------------------------------------------
class _StackInfo:
    """The `stack` target of the control channel."""

    def __init__(self, info: dict[str, Any]):
        self.info = info


def _start_doubles(args, stack: contextlib.ExitStack, state: pathlib.Path):
    from .cortex import CortexAnalystDouble
    from .llm import ChatCompletionDouble
    from .snowflake import SnowflakeEmulator

    emulator = stack.enter_context(SnowflakeEmulator(args.host, args.snowflake_port, seed=args.seed))
    llm = stack.enter_context(ChatCompletionDouble(args.host, args.llm_port))
    llm._requested_port = llm.port  # a double stopped and started again comes back on the same port
    try:
        cortex = stack.enter_context(CortexAnalystDouble(
            args.host, args.cortex_port, identities=(args.host, "localhost"), cert_dir=state / "certs"))
    except PermissionError:
        raise SystemExit(
            f"cannot listen on {args.host}:{args.cortex_port}; run the stack inside a private network "
            "namespace (unshare -rn python -m localstack stack ...) or as root") from None
    return emulator, llm, cortex


def _child_environment(stack_env: dict[str, str], dotenv: dict[str, str], package_root: pathlib.Path | None):
    env = {key: value for key, value in os.environ.items()
           if key not in DOTENV_KEYS and key not in PROXY_KEYS and not key.startswith(("MLFLOW_", "CORTEX_"))}
    env.update(stack_env)
    env["NO_PROXY"] = env["no_proxy"] = "127.0.0.1,localhost,::1"
    if package_root is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(package_root), *filter(None, [os.environ.get("PYTHONPATH")])])
    for key in dotenv:
        env.pop(key, None)
    return env


def _summary(package_dir: pathlib.Path, before: set[str], mlflow_dir: pathlib.Path, since_ms: float,
             emulator, llm, cortex) -> None:
    temp = package_dir / "temp"
    written = sorted(p for p in temp.glob("semantic_model_*.yml") if p.name not in before) if temp.is_dir() else []
    for path in written:
        say(f"model file: {path} ({path.stat().st_size} bytes)")
        try:
            import yaml

            document = yaml.safe_load(path.read_text()) or {}
            tables = [t.get("name") for t in document.get("tables") or []]
            kept = [f"{r.get('left_table')} -> {r.get('right_table')} ({r.get('relationship_type')})"
                    for r in document.get("relationships") or []]
            say(f"  {len(tables)} table(s); relationships kept: {', '.join(kept) or 'none'}")
        except Exception as exc:  # the summary never changes the outcome
            say(f"  model file not readable: {exc}")
    say(f"language model double: {len(llm.chat_requests)} chat completion(s)")
    say(f"Cortex Analyst double: {len(cortex.message_requests)} message request(s)")
    for sql in emulator.queries:
        if not sql.lstrip().upper().startswith(("ALTER SESSION", "USE ")):
            say(f"Snowflake emulator ran: {' '.join(sql.split())[:160]}")
    try:
        from .mlflow_store import MlflowStore

        for trace in MlflowStore(mlflow_dir).traces():
            started = getattr(trace.info, "request_time", None) or getattr(trace.info, "timestamp_ms", 0)
            if started < since_ms:  # a trace of an earlier run
                continue
            spans = trace.data.spans
            root = next((s.name for s in spans if s.parent_id is None), "?")
            llm_spans = sum(1 for s in spans if str(s.span_type) == "LLM")
            say(f"MLflow trace {trace.info.trace_id}: root span {root!r}, {llm_spans} LLM span(s), in {mlflow_dir}")
    except Exception as exc:  # the summary never changes the outcome
        say(f"MLflow traces not readable: {exc}")


def _libc_prctl():
    try:
        return ctypes.CDLL(ctypes.util.find_library("c") or "libc.so.6", use_errno=True).prctl
    except (OSError, AttributeError):
        return None


def _run_command(command: list[str], env: dict[str, str], stop: threading.Event, info: dict) -> int:
    prctl = _libc_prctl()

    def die_with_parent():  # PR_SET_PDEATHSIG: the command never outlives the stack
        if prctl is not None:
            prctl(1, signal.SIGTERM)

    child = subprocess.Popen(command, env=env, preexec_fn=die_with_parent)
    info["command_pid"] = child.pid
    while True:
        try:
            status = child.wait(timeout=0.2)
            break
        except subprocess.TimeoutExpired:
            if stop.is_set():
                # A Ctrl-C in a terminal reaches the whole process group: give
                # the command a moment to end by it before it is terminated.
                try:
                    status = child.wait(timeout=2)
                    break
                except subprocess.TimeoutExpired:
                    pass
                say("stopping the command")
                child.terminate()
                try:
                    status = child.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    child.kill()
                    status = child.wait()
                break
    return 128 - status if status < 0 else status


def _parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(prog="python -m localstack stack", description=__doc__.split("\n\n")[0])
    parser.add_argument("--state-dir", default=".demo", help="certificates, MLflow store (default: .demo)")
    parser.add_argument("--catalogue", help="catalogue snapshot file (default: platform/sample/catalogue.yaml)")
    parser.add_argument("--seed", help="SQL file for the Snowflake emulator, or 'none' (default: platform/sample/data.sql)")
    parser.add_argument("--package-dir", help="package directory to configure (default: the installed one)")
    parser.add_argument("--copy-package-to", help="configure a copy of the installed package made under this folder")
    parser.add_argument("--control", help="Unix socket for StackControl (key in LOCALSTACK_CONTROL_KEY, hex)")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--cortex-port", type=int, default=443)
    parser.add_argument("--llm-port", type=int, default=0)
    parser.add_argument("--snowflake-port", type=int, default=0)
    parser.add_argument("--summary", action="store_true", help="report model files, requests and traces at the end")
    return parser


def main(argv: list[str]) -> int:
    if "--" not in argv:
        _parser().error("give the command after --")
    split = argv.index("--")
    args, command = _parser().parse_args(argv[:split]), argv[split + 1:]
    if not command:
        _parser().error("give the command after --")
    for option, name in (("catalogue", "catalogue.yaml"), ("seed", "data.sql")):
        if getattr(args, option) is None:
            found = sample_file(name)
            if found is None:
                _parser().error(f"platform/sample/{name} not found; give --{option}")
            setattr(args, option, str(found))
    args.seed = None if args.seed.lower() == "none" else args.seed

    import warnings

    # fakesnow's DuckDB result copy; not the business of anyone watching the stack
    warnings.filterwarnings("ignore", message="Arrow output on a DB-API result")
    stop = threading.Event()
    for signum in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(signum, lambda *_: stop.set())

    loopback_up()
    if not _in_private_netns():
        say("warning: not in a private network namespace; ports are shared with the host")
    state = pathlib.Path(args.state_dir).resolve()
    state.mkdir(parents=True, exist_ok=True)
    mlflow_dir = state / "mlflow"

    with contextlib.ExitStack() as stack:
        emulator, llm, cortex = _start_doubles(args, stack, state)
        from .mlflow_store import mlflow_env

        package_root = None
        if args.copy_package_to:
            package_root = pathlib.Path(args.copy_package_to).resolve()
            package_dir = copy_package(package_root)
        else:
            package_dir = pathlib.Path(args.package_dir).resolve() if args.package_dir else installed_package_dir()
        files = ConfigFiles(package_dir)
        stack.callback(files.restore)
        dotenv = {"NEXORUM_CATALOG_SNAPSHOT": str(pathlib.Path(args.catalogue).resolve()),
                  **llm.env(), **cortex.ca_env()}
        files.write("snowflake_config.yml", snowflake_config_text(emulator.connection_kwargs))
        files.write(".env", dotenv_text(dotenv))
        stack_env = {**offline_env(), **mlflow_env(mlflow_dir)}
        env = _child_environment(stack_env, dotenv, package_root)
        info = {
            "package_dir": str(package_dir), "mlflow_dir": str(mlflow_dir), "state_dir": str(state),
            "llm": llm.url, "cortex": cortex.url, "snowflake": emulator.url,
            "env": stack_env, "dotenv": dotenv, "connection_kwargs": emulator.connection_kwargs,
        }
        if args.control:
            key = bytes.fromhex(os.environ.get("LOCALSTACK_CONTROL_KEY", ""))
            if len(key) < 16:
                raise SystemExit("--control needs LOCALSTACK_CONTROL_KEY: at least 16 random bytes, in hex")
            control = _ControlServer(pathlib.Path(args.control), key,
                                     {"llm": llm, "cortex": cortex, "snowflake": emulator, "stack": _StackInfo(info)})
            stack.callback(control.close)
        say(f"Snowflake emulator {emulator.url} (seed {args.seed}), language model {llm.url}, "
            f"Cortex Analyst {cortex.url}, MLflow {mlflow_dir}")
        say(f"configured {package_dir}/snowflake_config.yml and .env; catalogue {dotenv['NEXORUM_CATALOG_SNAPSHOT']}")
        before = {p.name for p in (package_dir / "temp").glob("*")} if (package_dir / "temp").is_dir() else set()
        say("running: " + " ".join(command))
        since_ms = time.time() * 1000
        status = _run_command(command, env, stop, info) if not stop.is_set() else 130
        if args.summary:
            _summary(package_dir, before, mlflow_dir, since_ms, emulator, llm, cortex)
        say(f"command exited with status {status}; stopping the stack")
    say("stopped")
    return status
