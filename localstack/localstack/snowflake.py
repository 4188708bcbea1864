"""A Snowflake emulator that the real Snowflake connector reaches over HTTP.

It serves fakesnow's implementation of the connector's REST protocol
(`fakesnow.server.app`: login, query, session, PUT upload) with uvicorn on a
background thread. Every session that logs in shares one DuckDB database owned
by this emulator, so data seeded through one connection is visible to every
other connection, from any process, while the emulator runs. With `db_path`
the databases are DuckDB files in that folder and outlive the emulator; a later
emulator on the same folder shows a database to the sessions that name it
(`database=`) when they log in. Two emulators cannot use one folder at once.

Unlike `fakesnow.server()`, which shares one process-wide database among all
its servers, each emulator here owns its own database, binds the socket itself
(no race on port 0), and records the SQL text of every query it receives.
"""

from __future__ import annotations

import contextlib
import dataclasses
import gzip
import json
import logging
import os
import pathlib
import socket
import threading
import time
from typing import Any

DEFAULT_SEED = pathlib.Path(__file__).resolve().parents[2] / "platform" / "sample" / "data.sql"

# The sessions of all emulators in this process live in fakesnow's one
# module-level dict; the login handler swaps fakesnow's shared database for the
# emulator's own while it runs, under this lock.
_LOGIN_LOCK = threading.Lock()


@dataclasses.dataclass
class EmulatorRequest:
    path: str
    sql_text: str | None


def _run_to_completion(coroutine):
    """Run a coroutine that never suspends, synchronously; refuse one that does."""
    try:
        coroutine.send(None)
    except StopIteration as stop:
        return stop.value
    coroutine.close()
    raise RuntimeError("fakesnow's login handler suspended; the emulator cannot isolate its database")


class SnowflakeEmulator:
    """fakesnow's server for the real connector, seeded from a SQL file.

    Args:
        host, port: where to listen (port 0 picks a free port).
        seed: a SQL file run through the connector's `execute_string` once the
            server is up; "default" means `DEFAULT_SEED` when that file exists
            and nothing otherwise; None seeds nothing.
        db_path: a folder for DuckDB database files (in memory when None).
        database, schema: added to the connection kwargs when given.
        session_parameters: extra session parameters for the connection kwargs.
        network_timeout: the connector's network time-out in the kwargs, so a
            server error fails fast instead of being retried for minutes.
        verbose: keep uvicorn's and fakesnow's INFO logs.
    """

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        seed: str | os.PathLike | None = "default",
        db_path: str | os.PathLike | None = None,
        database: str | None = None,
        schema: str | None = None,
        session_parameters: dict[str, Any] | None = None,
        network_timeout: int = 10,
        verbose: bool = False,
    ):
        self.host = host
        self._requested_port = port
        self.seed_path = self._resolve_seed(seed)
        self.db_path = pathlib.Path(db_path) if db_path is not None else None
        self.database = database
        self.schema = schema
        self.session_parameters = dict(session_parameters or {})
        self.network_timeout = network_timeout
        self.verbose = verbose
        self.requests: list[EmulatorRequest] = []
        self._tokens: list[str] = []
        self._lock = threading.Lock()
        self._fs = None
        self._server = None
        self._thread: threading.Thread | None = None
        self._socket: socket.socket | None = None

    @staticmethod
    def _resolve_seed(seed) -> pathlib.Path | None:
        if seed is None:
            return None
        if seed == "default":
            return DEFAULT_SEED if DEFAULT_SEED.exists() else None
        path = pathlib.Path(seed)
        if not path.is_file():
            raise FileNotFoundError(f"seed file not found: {path}")
        return path

    # -- the ASGI app ---------------------------------------------------------
    def _app(self):
        import fakesnow.server as fs_server
        from starlette.applications import Starlette
        from starlette.routing import Route

        async def login(request):
            await request.body()  # cached on the request, so the handler below never waits
            with _LOGIN_LOCK:
                saved = fs_server.shared_fs
                fs_server.shared_fs = self._fs
                try:
                    response = _run_to_completion(fs_server.login_request(request))
                finally:
                    fs_server.shared_fs = saved
            with contextlib.suppress(ValueError, KeyError, TypeError):
                self._tokens.append(json.loads(response.body)["data"]["token"])
            self._record(request.url.path, None)
            return response

        async def query(request):
            body = await request.body()
            sql_text = None
            with contextlib.suppress(ValueError, KeyError, TypeError, OSError):
                raw = gzip.decompress(body) if request.headers.get("Content-Encoding") == "gzip" else body
                sql_text = json.loads(raw)["sqlText"]
            self._record(request.url.path, sql_text)
            return await fs_server.query_request(request)

        replaced = {"/session/v1/login-request": login, "/queries/v1/query-request": query}
        routes = [
            Route(route.path, replaced.get(route.path, route.endpoint), methods=sorted(route.methods or ()))
            for route in fs_server.routes
        ]
        return Starlette(routes=routes)

    def _record(self, path: str, sql_text: str | None) -> None:
        with self._lock:
            self.requests.append(EmulatorRequest(path, sql_text))

    # -- life cycle -----------------------------------------------------------
    def start(self) -> "SnowflakeEmulator":
        if self._server is not None:
            return self
        import uvicorn
        from fakesnow.instance import FakeSnow

        app = self._app()  # imports fakesnow.server, which sets its logger to INFO
        if not self.verbose:
            logging.getLogger("fakesnow.server").setLevel(logging.WARNING)
        if self.db_path is not None:
            self.db_path.mkdir(parents=True, exist_ok=True)
        self._fs = FakeSnow(db_path=self.db_path)
        family = socket.AF_INET6 if ":" in self.host else socket.AF_INET
        self._socket = socket.socket(family, socket.SOCK_STREAM)
        self._socket.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._socket.bind((self.host, self._requested_port))
        self._socket.listen(128)
        config = uvicorn.Config(
            app,
            log_level="info" if self.verbose else "warning",
            lifespan="off",
            access_log=self.verbose,
        )
        self._server = uvicorn.Server(config)
        self._thread = threading.Thread(
            target=self._server.run, kwargs={"sockets": [self._socket]}, name="snowflake-emulator", daemon=True
        )
        self._thread.start()
        deadline = time.monotonic() + 30
        while not self._server.started:
            if not self._thread.is_alive() or time.monotonic() > deadline:
                self.stop()
                raise RuntimeError("the Snowflake emulator did not start")
            time.sleep(0.02)
        try:
            if self.seed_path is not None:
                self.run_sql_file(self.seed_path)
        except BaseException:
            self.stop()
            raise
        self.reset()
        return self

    def stop(self) -> None:
        if self._server is None:
            return
        self._server.should_exit = True
        if self._thread is not None:
            self._thread.join(timeout=10)
        if self._socket is not None:
            self._socket.close()
        import fakesnow.server as fs_server

        for token in self._tokens:
            connection = fs_server.sessions.pop(token, None)
            if connection is not None:
                with contextlib.suppress(Exception):
                    connection.close()
        self._tokens.clear()
        with contextlib.suppress(Exception):
            self._fs.duck_conn.close()
        self._server = self._thread = self._socket = self._fs = None

    def __enter__(self) -> "SnowflakeEmulator":
        return self.start()

    def __exit__(self, *exc_info) -> None:
        self.stop()

    # -- addresses and connections -------------------------------------------
    @property
    def port(self) -> int:
        if self._socket is None:
            raise RuntimeError("the Snowflake emulator is not running")
        return self._socket.getsockname()[1]

    @property
    def url(self) -> str:
        host = f"[{self.host}]" if ":" in self.host else self.host
        return f"http://{host}:{self.port}"

    @property
    def connection_kwargs(self) -> dict[str, Any]:
        """Keyword arguments for `snowflake.connector.connect` (a fresh dict each time)."""
        kwargs: dict[str, Any] = {
            "user": "fake",
            "password": "snow",
            "account": "fakesnow",
            "host": self.host,
            "port": self.port,
            "protocol": "http",
            "session_parameters": {"CLIENT_OUT_OF_BAND_TELEMETRY_ENABLED": False, **self.session_parameters},
            "network_timeout": self.network_timeout,
        }
        if self.database:
            kwargs["database"] = self.database
        if self.schema:
            kwargs["schema"] = self.schema
        return kwargs

    def connect(self, **overrides):
        """A real connector connection to this emulator."""
        import snowflake.connector

        return snowflake.connector.connect(**{**self.connection_kwargs, **overrides})

    def run_sql(self, sql_text: str) -> None:
        """Run a text of one or more statements through the real connector."""
        with contextlib.closing(self.connect()) as connection:
            connection.execute_string(sql_text, remove_comments=True)

    def fetch(self, sql_text: str) -> list[dict[str, Any]]:
        """The rows of one query through the real connector, as dicts keyed by column name."""
        import snowflake.connector

        with contextlib.closing(self.connect()) as connection:
            cursor = connection.cursor(snowflake.connector.DictCursor)
            return list(cursor.execute(sql_text).fetchall())

    def run_sql_file(self, path: str | os.PathLike) -> None:
        self.run_sql(pathlib.Path(path).read_text(encoding="utf-8"))

    def is_session_token(self, token: str) -> bool:
        """Whether `token` belongs to a live session of this emulator (for the Cortex double's check)."""
        import fakesnow.server as fs_server

        return token in self._tokens and token in fs_server.sessions

    # -- records --------------------------------------------------------------
    @property
    def queries(self) -> list[str]:
        """SQL texts received since start-up (after seeding) or the last `reset()`."""
        with self._lock:
            return [r.sql_text for r in self.requests if r.sql_text is not None]

    def reset(self) -> None:
        with self._lock:
            self.requests.clear()
