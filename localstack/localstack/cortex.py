"""A Cortex Analyst message endpoint over HTTPS.

`POST /api/v2/cortex/analyst/message` with `Authorization: Snowflake
Token="<token>"` and a JSON body:

    {"messages": [{"role": "user", "content": [{"type": "text", "text": ...}]}],
     "stream": false,
     "semantic_model": "<model JSON or YAML text>"}   # or "semantic_model_file": "@stage/file.yaml"

It answers `{"message": {"role": "analyst", "content": [blocks]}, "request_id": ...}`
with blocks `{"type": "text", "text": ...}`, `{"type": "sql", "statement": ...}`
and `{"type": "suggestions", "suggestions": [...]}`.

The server certificate comes from a `trustme` test CA. Clients trust it through
the standard settings: `verify=double.ca_pem_path` for requests, or the
environment of `double.ca_env()` (`REQUESTS_CA_BUNDLE`, `SSL_CERT_FILE`).
"""

from __future__ import annotations

import dataclasses
import json
import pathlib
import shutil
import ssl
import tempfile
import uuid
from typing import Any, Callable

import trustme

from ._http import HTTPDouble, RecordedRequest, Reply

MESSAGE_PATH = "/api/v2/cortex/analyst/message"
DEFAULT_IDENTITIES = ("127.0.0.1", "localhost", "::1")


@dataclasses.dataclass(frozen=True)
class CannedAnswer:
    """The reply to every question that holds all of `keywords` (case-insensitive)."""

    keywords: tuple[str, ...]
    text: str
    sql: str
    # tables (by name, case-insensitive) an inline semantic model must hold
    tables: tuple[str, ...]


# The questions the double knows, with the SQL it answers over the sample data.
# Adjust column names here when the sample data changes.
CANNED_ANSWERS: tuple[CannedAnswer, ...] = (
    CannedAnswer(
        keywords=("dog", "breed"),
        text="This is our interpretation of your question:\n\n"
        "List the 10 dog breeds with the most pets, with each breed's origin.",
        sql=(
            "SELECT b.breed_name, b.origin_country, COUNT(*) AS pet_count "
            "FROM quendal.analytics.pet_details p "
            "JOIN quendal.analytics.dog_breeds b ON p.breed_id = b.breed_id "
            "GROUP BY b.breed_name, b.origin_country "
            "ORDER BY pet_count DESC, b.breed_name LIMIT 10"
        ),
        tables=("pet_details", "dog_breeds"),
    ),
    CannedAnswer(
        keywords=("electronics", "clothing"),
        text="This is our interpretation of your question:\n\n"
        "List the customers with at least one order line for a product in the Electronics category "
        "and no order line for a product in the Clothing category.",
        sql=(
            "SELECT DISTINCT c.customer_id, c.first_name, c.last_name "
            "FROM quendal.analytics.customers c "
            "JOIN quendal.analytics.orders o ON o.customer_id = c.customer_id "
            "JOIN quendal.analytics.order_lines ol ON ol.order_id = o.order_id "
            "JOIN quendal.analytics.products p ON p.product_id = ol.product_id "
            "JOIN quendal.analytics.product_categories pc ON pc.category_id = p.category_id "
            "WHERE pc.category_name = 'Electronics' "
            "AND NOT EXISTS ("
            "SELECT 1 FROM quendal.analytics.orders o2 "
            "JOIN quendal.analytics.order_lines ol2 ON ol2.order_id = o2.order_id "
            "JOIN quendal.analytics.products p2 ON p2.product_id = ol2.product_id "
            "JOIN quendal.analytics.product_categories pc2 ON pc2.category_id = p2.category_id "
            "WHERE o2.customer_id = c.customer_id AND pc2.category_name = 'Clothing') "
            "ORDER BY c.customer_id"
        ),
        tables=("customers", "orders", "order_lines", "products", "product_categories"),
    ),
)

FALLBACK_TEXT = "I could not answer that question with the semantic model provided."
FALLBACK_SUGGESTIONS = (
    "What are the most common dog breeds in the dog_breeds table?",
    "Which customers bought Electronics but never Clothing?",
)


def _question(body: dict) -> str:
    """The text of the last user message."""
    texts: list[str] = []
    for message in body.get("messages") or ():
        if isinstance(message, dict) and message.get("role") == "user":
            texts = [
                block.get("text", "")
                for block in message.get("content") or ()
                if isinstance(block, dict) and block.get("type") == "text"
            ]
    return "\n".join(texts)


def _model_tables(model: Any) -> set[str] | None:
    """Lower-cased table names and base table names of a semantic model, or None when unknown."""
    if not isinstance(model, dict) or not isinstance(model.get("tables"), list):
        return None
    names: set[str] = set()
    for table in model["tables"]:
        if isinstance(table, dict):
            if table.get("name"):
                names.add(str(table["name"]).lower())
            base = table.get("base_table") or {}
            if isinstance(base, dict) and base.get("table"):
                names.add(str(base["table"]).lower())
    return names


def _parse_model(text: str) -> Any:
    try:
        return json.loads(text)
    except ValueError:
        try:
            import yaml  # the real service takes YAML; JSON is the form this project sends
        except ImportError:
            raise ValueError("semantic_model is not JSON") from None
        try:
            return yaml.safe_load(text)
        except yaml.YAMLError as exc:
            raise ValueError(f"semantic_model is neither JSON nor YAML: {exc}") from None


def default_blocks(question: str, model: Any = None) -> list[dict]:
    """The content blocks the double answers `question` with."""
    lowered = question.lower()
    known = _model_tables(model)
    for answer in CANNED_ANSWERS:
        if all(k in lowered for k in answer.keywords):
            missing = [t for t in answer.tables if known is not None and t not in known]
            if missing:
                return [
                    {"type": "text", "text": f"The semantic model has no table {', '.join(missing)}, "
                     "so the question cannot be answered."},
                    {"type": "suggestions", "suggestions": list(FALLBACK_SUGGESTIONS)},
                ]
            return [{"type": "text", "text": answer.text}, {"type": "sql", "statement": answer.sql}]
    return [
        {"type": "text", "text": FALLBACK_TEXT},
        {"type": "suggestions", "suggestions": list(FALLBACK_SUGGESTIONS)},
    ]


class CortexAnalystDouble(HTTPDouble):
    """Cortex Analyst over HTTPS on `host:port` (port 0 picks a free one).

    Args:
        expected_token: the session token to accept; a callable taking the
            token and returning a bool; or None to accept any non-empty token.
        identities: the host names and IP addresses in the server certificate.
        cert_dir: where to write the PEM files (a temporary folder, removed on
            stop, when None).
        check_tables: answer a known question only when an inline semantic
            model names the tables its SQL reads.

    Faults and scripts, one per message request, in the order queued:
    `fail_next(status, body)`, `garbage_next()` (a 200 that is not JSON),
    `script(reply_json)` (that reply instead of the default one: a dict, list
    or str is sent as JSON, bytes as they are).
    """

    scheme = "https"

    def __init__(
        self,
        host: str = "127.0.0.1",
        port: int = 0,
        *,
        expected_token: str | Callable[[str], bool] | None = None,
        identities: tuple[str, ...] = DEFAULT_IDENTITIES,
        cert_dir: str | pathlib.Path | None = None,
        check_tables: bool = True,
        verbose: bool = False,
    ):
        super().__init__(host, port, verbose=verbose)
        self.expected_token = expected_token
        self.check_tables = check_tables
        self.ca = trustme.CA()
        self.server_cert = self.ca.issue_cert(*identities)
        self._own_cert_dir = cert_dir is None
        self.cert_dir = pathlib.Path(tempfile.mkdtemp(prefix="cortex-double-") if cert_dir is None else cert_dir)
        self.cert_dir.mkdir(parents=True, exist_ok=True)
        self.ca_pem_path = self.cert_dir / "cortex-ca.pem"
        self.cert_chain_pem_path = self.cert_dir / "cortex-server-chain.pem"
        self.private_key_pem_path = self.cert_dir / "cortex-server-key.pem"
        self.ca.cert_pem.write_to_path(str(self.ca_pem_path))
        self.cert_chain_pem_path.write_bytes(b"".join(blob.bytes() for blob in self.server_cert.cert_chain_pems))
        self.server_cert.private_key_pem.write_to_path(str(self.private_key_pem_path))

    # -- TLS ------------------------------------------------------------------
    def _ssl_context(self) -> ssl.SSLContext:
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.server_cert.configure_cert(context)
        return context

    def ca_env(self) -> dict[str, str]:
        """Environment that makes requests (and other OpenSSL clients) trust the test CA."""
        path = str(self.ca_pem_path)
        return {"REQUESTS_CA_BUNDLE": path, "SSL_CERT_FILE": path}

    def __exit__(self, *exc_info) -> None:
        super().__exit__(*exc_info)
        if self._own_cert_dir:
            shutil.rmtree(self.cert_dir, ignore_errors=True)

    # -- faults and scripts ---------------------------------------------------
    def fail_next(self, status: int = 500, body: Any = None, count: int = 1) -> None:
        self._enqueue(("fail", status, body), count)

    def garbage_next(self, body: bytes = b"<html><body>502 Bad Gateway</body></html>", count: int = 1) -> None:
        self._enqueue(("garbage", body), count)

    def script(self, reply_json: Any, count: int = 1) -> None:
        self._enqueue(("script", reply_json), count)

    @property
    def message_requests(self) -> list[RecordedRequest]:
        with self._lock:
            return [r for r in self.requests if r.path.split("?")[0] == MESSAGE_PATH]

    # -- serving --------------------------------------------------------------
    def _token_ok(self, token: str) -> bool:
        if not token:
            return False
        if self.expected_token is None:
            return True
        if callable(self.expected_token):
            return bool(self.expected_token(token))
        return token == self.expected_token

    def handle(self, request: RecordedRequest) -> Reply:
        request_id = str(uuid.uuid4())
        path = request.path.split("?")[0]
        if path != MESSAGE_PATH:
            return _error(404, request_id, "390404", f"no route for {path}")
        if request.method != "POST":
            return _error(405, request_id, "390405", "only POST is supported")

        action = self._next_action()
        if action and action[0] == "fail":
            _, status, body = action
            if body is None:
                return _error(status, request_id, "392700", "Internal error in the analyst service.")
            if isinstance(body, (bytes, str)):
                return Reply(status, body.encode() if isinstance(body, str) else body, "text/plain")
            return Reply.json(status, body)
        if action and action[0] == "garbage":
            return Reply(200, action[1], "text/html")

        authorization = request.header("authorization") or ""
        prefix, suffix = 'Snowflake Token="', '"'
        token = authorization[len(prefix):-len(suffix)] if (
            authorization.startswith(prefix) and authorization.endswith(suffix) and len(authorization) > len(prefix)
        ) else ""
        if not self._token_ok(token):
            return _error(401, request_id, "390101", "Authentication token is missing, malformed or not valid.")
        content_type = (request.header("content-type") or "").split(";")[0].strip().lower()
        if content_type != "application/json":
            return _error(415, request_id, "390415", f"Unsupported Content-Type {content_type!r}.")

        body = request.json
        if not isinstance(body, dict) or not isinstance(body.get("messages"), list) or not body["messages"]:
            return _error(400, request_id, "392700", "The body must be a JSON object with a non-empty 'messages' list.")
        if body.get("stream"):
            return _error(400, request_id, "392700", "This test double answers non-streaming requests only.")
        has_inline, has_file = "semantic_model" in body, "semantic_model_file" in body
        if has_inline == has_file:
            return _error(400, request_id, "392700", "Give exactly one of semantic_model and semantic_model_file.")
        model = None
        if has_inline:
            if not isinstance(body["semantic_model"], str):
                return _error(400, request_id, "392700", "semantic_model must be a string.")
            try:
                model = _parse_model(body["semantic_model"])
            except ValueError as exc:
                return _error(400, request_id, "392700", str(exc))
        elif not isinstance(body["semantic_model_file"], str) or not body["semantic_model_file"].startswith("@"):
            return _error(400, request_id, "392700", "semantic_model_file must be a stage path beginning with '@'.")

        if action and action[0] == "script":
            reply = action[1]
            if isinstance(reply, bytes):
                return Reply(200, reply)
            return Reply.json(200, reply)
        blocks = default_blocks(_question(body), model if self.check_tables else None)
        return Reply.json(
            200,
            {"message": {"role": "analyst", "content": blocks}, "request_id": request_id, "warnings": []},
        )


def semantic_model_of(request: RecordedRequest) -> Any:
    """The parsed inline semantic model of a recorded message request (None for a stage file)."""
    body = request.json or {}
    text = body.get("semantic_model")
    return _parse_model(text) if isinstance(text, str) else None


def _error(status: int, request_id: str, code: str, message: str) -> Reply:
    return Reply.json(status, {"message": message, "code": code, "error_code": code, "request_id": request_id})
