"""An MCP stdio client, from synchronous code, to a server run under the stack.

    with StackServer(folder) as server:           # unshare -rn ... stack -- python -m nexorum_semantic_agent
        result = server.call_tool("run_cortex_analyst", {"query": ..., "candidate_urns": [...]})
        server.control.llm.fail_next(400)         # the doubles, through the stack's control socket
        server.log()                              # the server's standard error so far

The session is the MCP SDK's own (`mcp.client.stdio.stdio_client` and
`ClientSession`), run on an event loop in a background thread (an anyio
blocking portal), so one server can serve many synchronous callers, such as
the tests of a module. The server works on a copy of the installed package
directory under `folder`, so its configuration and `temp` stay out of
site-packages.
"""

from __future__ import annotations

import contextlib
import datetime
import json
import os
import pathlib
import sys
import tempfile
from typing import Any, Sequence

from .stack import PACKAGE, StackControl, command_line

SERVER_COMMAND = ("-P", "-m", PACKAGE)


class StackServer:
    """The tool server over MCP stdio, inside a network namespace with the whole stack."""

    def __init__(
        self,
        folder: str | os.PathLike,
        *,
        command: Sequence[str] | None = None,
        catalogue: str | os.PathLike | None = None,
        seed: str | os.PathLike | None = None,
        stack_options: Sequence[str] = (),
        python: str = sys.executable,
        env: dict[str, str] | None = None,
        timeout: float = 300,
    ):
        self.folder = pathlib.Path(folder).resolve()
        self.folder.mkdir(parents=True, exist_ok=True)
        self.package_dir = self.folder / "site" / PACKAGE
        self.mlflow_dir = self.folder / "state" / "mlflow"
        self.log_path = self.folder / "server.log"
        self.timeout = timeout
        key = os.urandom(16).hex()
        control_path = self.folder / "control.sock"
        if len(str(control_path)) > 100:  # the limit of a Unix socket path is 108 bytes
            control_path = pathlib.Path(tempfile.mkdtemp(prefix="stack-")) / "control.sock"
        if catalogue is not None:
            stack_options = ("--catalogue", str(catalogue), *stack_options)
        if seed is not None:
            stack_options = ("--seed", str(seed), *stack_options)
        argv = command_line(
            [python, *(command or SERVER_COMMAND)],
            "--state-dir", str(self.folder / "state"), "--copy-package-to", str(self.folder / "site"),
            "--control", str(control_path), *stack_options, python=python)
        base = {k: v for k, v in os.environ.items() if not k.startswith(("PYTEST_", "COV_"))}
        self._params = {"command": argv[0], "args": argv[1:],
                        "env": {**base, **(env or {}), "LOCALSTACK_CONTROL_KEY": key}}
        self.control = StackControl(control_path, bytes.fromhex(key))
        self._exit = contextlib.ExitStack()
        self.session = None
        self.initialize_result = None
        # what arrived on the server's standard output that is not JSON-RPC
        self.stream_errors: list[Exception] = []

    # -- life cycle ---------------------------------------------------------
    def start(self) -> "StackServer":
        from anyio.from_thread import start_blocking_portal
        from mcp import ClientSession, StdioServerParameters
        from mcp.client.stdio import stdio_client

        try:
            self.portal = self._exit.enter_context(start_blocking_portal())
            errlog = self._exit.enter_context(self.log_path.open("w", encoding="utf-8"))
            read, write = self._exit.enter_context(
                self.portal.wrap_async_context_manager(stdio_client(StdioServerParameters(**self._params), errlog)))
            self.session = self._exit.enter_context(self.portal.wrap_async_context_manager(ClientSession(
                read, write, read_timeout_seconds=datetime.timedelta(seconds=self.timeout),
                message_handler=self._on_message)))
            self.initialize_result = self.portal.call(self.session.initialize)
        except BaseException:
            self.close()
            raise
        return self

    async def _on_message(self, message) -> None:
        if isinstance(message, Exception):
            self.stream_errors.append(message)

    def close(self) -> None:
        self.control.close()
        self._exit.close()

    def __enter__(self) -> "StackServer":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.close()

    # -- calls ----------------------------------------------------------------
    def call_tool(self, name: str, arguments: dict[str, Any]):
        """The MCP `CallToolResult` (`isError` set when the tool raised)."""
        return self.portal.call(self.session.call_tool, name, arguments)

    def list_tools(self):
        return self.portal.call(self.session.list_tools)

    def log(self) -> str:
        """The server's (and the stack's) standard error so far."""
        return self.log_path.read_text(encoding="utf-8", errors="replace")

    @property
    def temp_files(self) -> set[str]:
        temp = self.package_dir / "temp"
        return {p.name for p in temp.iterdir()} if temp.is_dir() else set()


def tool_payload(result) -> dict[str, Any]:
    """The dict a tool returned, from a successful `CallToolResult`."""
    if result.isError:
        raise AssertionError("the tool failed: " + " ".join(getattr(c, "text", "") for c in result.content))
    structured = getattr(result, "structuredContent", None)
    if isinstance(structured, dict) and set(structured) == {"result"}:
        structured = structured["result"]
    if isinstance(structured, dict):
        return structured
    return json.loads(result.content[0].text)


def tool_error(result) -> str:
    """The error text of a failed `CallToolResult`."""
    if not result.isError:
        raise AssertionError(f"the tool did not fail: {result.content}")
    return " ".join(getattr(c, "text", "") for c in result.content)
