"""An OpenAI-compatible chat-completion server for litellm and instructor.

litellm reaches it with `OPENAI_API_BASE` (or `OPENAI_BASE_URL`) set to
`double.url + "/v1"` and any `OPENAI_API_KEY`; `double.env()` gives the three.

In its default mode (TOOLS) instructor sends one function tool named after the
response model and forces it with `tool_choice`. For `response_model=List[str]`
the tool is called "Response" and its parameters are an object with one array
property "content"; for a pydantic class the tool carries the class name and
the class's JSON schema. instructor reads the answer from
`choices[0].message.tool_calls[0].function.arguments`, a JSON text. This
double answers that way whenever the request offers tools, and with the JSON
text as the message content otherwise.

The answer is derived from the prompt:
- a user message holding `<logical_table>...</logical_table>` gets the key
  columns of that table;
- one holding `<logical_tables>...</logical_tables>` gets one relationship
  between the tables shown.
"""

from __future__ import annotations

import json
import re
import time
import uuid
from typing import Any

from ._http import HTTPDouble, RecordedRequest, Reply

MODEL = "gpt-4o-mini"
CHAT_PATHS = ("/v1/chat/completions", "/chat/completions")

_TABLE_RE = re.compile(r"<logical_table>\s*(.*?)\s*</logical_table>", re.S)
_TABLES_RE = re.compile(r"<logical_tables>\s*(.*?)\s*</logical_tables>", re.S)
_SQLS_RE = re.compile(r"<example_sqls>\s*(.*?)\s*</example_sqls>", re.S)
_EQUALITY_RE = re.compile(r"(?:\w+\.)*?(\w+)\.(\w+)\s*=\s*(?:\w+\.)*?(\w+)\.(\w+)")
_SELF_REFERENCE_HINTS = ("referred_by", "parent", "manager", "reports_to", "_by")


# ---------------------------------------------------------------------------
# Reading logical tables out of the prompts
# ---------------------------------------------------------------------------
def _columns(table: dict) -> list[str]:
    names: list[str] = []
    for key in ("dimensions", "time_dimensions", "facts", "metrics"):
        for column in table.get(key) or ():
            name = column.get("name") or column.get("expr")
            if name and name not in names:
                names.append(name)
    return names


def _table_name(table: dict) -> str:
    base = table.get("base_table") or {}
    return table.get("name") or base.get("table") or ""


def _singular(word: str) -> str:
    if word.endswith("ies") and len(word) > 3:
        return word[:-3] + "y"
    if word.endswith(("sses", "xes", "ches", "shes")):
        return word[:-2]
    if word.endswith("s") and not word.endswith("ss"):
        return word[:-1]
    return word


def primary_key_for(table: dict) -> list[str]:
    """The key columns a careful reader would pick for one logical table.

    "id", then "<singular table name>_id", then "<singular last word>_id"
    (dog_breeds -> breed_id); then, for a table whose rows are numbered within
    a parent ("<singular last word>_number", e.g. order_lines.line_number),
    the first "_id" column with that number; then the first column ending in
    "_id"; then the first column. Names are compared case-insensitively and
    returned as given.
    """
    columns = _columns(table)
    if not columns:
        return []
    lowered = {c.lower(): c for c in columns}
    name = _table_name(table).lower().rsplit(".", 1)[-1]
    last_word = name.rsplit("_", 1)[-1]
    for candidate in ("id", f"{_singular(name)}_id", f"{_singular(last_word)}_id", f"{name}_id"):
        if candidate in lowered:
            return [lowered[candidate]]
    first_id = next((c for c in columns if c.lower().endswith("_id")), None)
    # a row numbered within its parent (order_lines: order_id + line_number)
    for suffix in ("_number", "_no", "_num", "_seq"):
        sequence = lowered.get(_singular(last_word) + suffix)
        if sequence is not None:
            return [first_id, sequence] if first_id else [sequence]
    return [first_id or columns[0]]


def _declared_or_inferred_key(table: dict) -> list[str]:
    key = table.get("primary_key") or {}
    return list(key.get("columns") or []) or primary_key_for(table)


def _load_json(text: str) -> Any:
    try:
        return json.loads(text)
    except ValueError:
        # tolerate text around the JSON value
        start = min((i for i in (text.find("{"), text.find("[")) if i >= 0), default=-1)
        if start < 0:
            raise
        return json.JSONDecoder().raw_decode(text[start:])[0]


# ---------------------------------------------------------------------------
# Relationship heuristic
# ---------------------------------------------------------------------------
def _pairs_from_sql(sql: str) -> list[tuple[str, str, str, str]]:
    """(alias_or_table, column, alias_or_table, column) for each equality in the SQL."""
    return [m.groups() for m in _EQUALITY_RE.finditer(sql)]


def _foreign_key_match(many: dict, one: dict) -> list[dict] | None:
    """Column pairs when `many` holds every key column of `one` by name."""
    many_columns = {c.lower(): c for c in _columns(many)}
    pairs = []
    for key_column in _declared_or_inferred_key(one):
        column = many_columns.get(key_column.lower())
        if column is None:
            return None
        pairs.append({"left_column": column, "right_column": key_column})
    return pairs or None


def _sql_match(many: dict, one: dict, sql: str) -> list[dict] | None:
    """Column pairs from `a.x = b.y` in the example SQL, y being a key column of `one`."""
    many_columns = {c.lower(): c for c in _columns(many)}
    one_key = {c.lower(): c for c in _declared_or_inferred_key(one)}
    for _, left, _, right in _pairs_from_sql(sql):
        for fk, pk in ((left, right), (right, left)):
            if fk.lower() in many_columns and pk.lower() in one_key:
                return [{"left_column": many_columns[fk.lower()], "right_column": one_key[pk.lower()]}]
    return None


def _self_join(table: dict) -> dict:
    name = _table_name(table)
    key = _declared_or_inferred_key(table)
    columns = [c for c in _columns(table) if c not in key]
    reference = next(
        (c for c in columns if any(h in c.lower() for h in _SELF_REFERENCE_HINTS)),
        next((c for c in columns if c.lower().endswith("_id")), None),
    )
    pairs = [{"left_column": reference, "right_column": key[0]}] if reference and key else []
    what = f"{reference} refers to {key[0]} of the same table" if pairs else "no self reference found"
    return _relationship(name, name, pairs, f"Self join of {name}: {what}.")


def _relationship(left: str, right: str, pairs: list[dict], description: str) -> dict:
    return {
        "description": description,
        "relationship_type": "many_to_one",
        "join_type": "inner",
        "left_table": left,
        "right_table": right,
        "relationship_columns": pairs,
    }


def relationship_for(tables: list[dict], example_sql: str = "") -> dict:
    """One plausible relationship between the tables of a relationship prompt."""
    if not tables:
        return _relationship("", "", [], "No tables were given.")
    distinct = {_table_name(t) for t in tables}
    if len(distinct) == 1:
        return _self_join(tables[0])
    first, second = tables[0], tables[1]
    # A foreign key is a column that is not the table's own key: try those
    # first, in table order, then name matches on key columns, then the SQL.
    candidates = []
    for many, one in ((first, second), (second, first)):
        pairs = _foreign_key_match(many, one)
        if pairs:
            own_key = {c.lower() for c in _declared_or_inferred_key(many)}
            is_own_key = all(p["left_column"].lower() in own_key for p in pairs)
            candidates.append((is_own_key, many, one, pairs))
    candidates.sort(key=lambda c: c[0])  # stable: table order breaks ties
    if not candidates:
        for many, one in ((first, second), (second, first)):
            pairs = _sql_match(many, one, example_sql)
            if pairs:
                candidates.append((False, many, one, pairs))
                break
    if not candidates:
        return _relationship(
            _table_name(first), _table_name(second), [], "No shared key column was found between the tables."
        )
    _, many, one, pairs = candidates[0]
    columns = ", ".join(f"{p['left_column']} = {p['right_column']}" for p in pairs)
    left, right = _table_name(many), _table_name(one)
    return _relationship(left, right, pairs, f"Each {left} row refers to one {right} row ({columns}).")


# ---------------------------------------------------------------------------
# The double
# ---------------------------------------------------------------------------
def _user_text(body: dict) -> str:
    texts = []
    for message in body.get("messages") or ():
        if message.get("role") != "user":
            continue
        content = message.get("content")
        if isinstance(content, str):
            texts.append(content)
        elif isinstance(content, list):
            texts.extend(part.get("text", "") for part in content if isinstance(part, dict))
    return "\n".join(texts)


def answer_for_prompt(text: str) -> Any:
    """The heuristic answer: a list of key columns, a relationship dict, or None."""
    if match := _TABLES_RE.search(text):
        tables = _load_json(match.group(1))
        sqls = _SQLS_RE.search(text)
        return relationship_for(tables if isinstance(tables, list) else [tables], sqls.group(1) if sqls else "")
    if match := _TABLE_RE.search(text):
        return primary_key_for(_load_json(match.group(1)))
    return None


def _requested_tool(body: dict) -> dict | None:
    tools = [t.get("function", {}) for t in body.get("tools") or () if t.get("type") == "function"]
    if not tools:
        return None
    choice = body.get("tool_choice")
    if isinstance(choice, dict):
        wanted = (choice.get("function") or {}).get("name")
        for tool in tools:
            if tool.get("name") == wanted:
                return tool
    return tools[0]


def _fit_to_schema(answer: Any, parameters: dict | None) -> Any:
    """Wrap a bare value the way instructor wraps non-object response models."""
    properties = (parameters or {}).get("properties") or {}
    if len(properties) == 1 and not (isinstance(answer, dict) and set(answer) <= set(properties)):
        return {next(iter(properties)): answer}
    return answer


class ChatCompletionDouble(HTTPDouble):
    """OpenAI-compatible `POST /v1/chat/completions` (and `/chat/completions`).

    Faults and scripted answers are queued and taken one per chat request:
    - `fail_next(status=500, body=None, count=1)`: an HTTP error;
    - `malformed_next(kind="json"|"schema", count=1)`: a 200 whose tool
      arguments are not JSON ("json") or are JSON that fits no answer
      ("schema");
    - `script(answer, count=1)`: this answer instead of the heuristic one. A
      list is wrapped as instructor expects for `List[...]`; a dict is sent as
      the arguments object; a str is sent as the raw arguments text.
    Every request is recorded in `requests` (see `chat_requests` for the
    parsed bodies of the chat calls).
    """

    def __init__(self, host: str = "127.0.0.1", port: int = 0, *, api_key: str | None = None, verbose: bool = False):
        super().__init__(host, port, verbose=verbose)
        self.api_key = api_key

    # -- configuration --------------------------------------------------------
    def env(self) -> dict[str, str]:
        """Environment that points litellm (and the openai client) here."""
        base = self.url + "/v1"
        return {"OPENAI_API_BASE": base, "OPENAI_BASE_URL": base, "OPENAI_API_KEY": self.api_key or "sk-localstack"}

    def fail_next(self, status: int = 500, body: Any = None, count: int = 1) -> None:
        self._enqueue(("fail", status, body), count)

    def malformed_next(self, kind: str = "json", count: int = 1) -> None:
        if kind not in ("json", "schema"):
            raise ValueError("kind must be 'json' or 'schema'")
        self._enqueue(("malformed", kind), count)

    def script(self, answer: Any, count: int = 1) -> None:
        self._enqueue(("script", answer), count)

    @property
    def chat_requests(self) -> list[dict]:
        """Parsed bodies of the requests made to the chat-completion path."""
        with self._lock:
            return [r.json for r in self.requests if r.path.split("?")[0] in CHAT_PATHS]

    # -- serving --------------------------------------------------------------
    def handle(self, request: RecordedRequest) -> Reply:
        path = request.path.split("?")[0]
        if request.method == "GET" and path in ("/v1/models", "/models"):
            return Reply.json(200, {"object": "list", "data": [{"id": MODEL, "object": "model", "owned_by": "localstack"}]})
        if path not in CHAT_PATHS:
            return _error(404, f"no route for {request.method} {path}", "invalid_request_error")
        if request.method != "POST":
            return _error(405, "only POST is supported", "invalid_request_error")
        if self.api_key is not None and request.header("authorization") != f"Bearer {self.api_key}":
            return _error(401, "Incorrect API key provided.", "invalid_request_error", "invalid_api_key")
        if self.api_key is None and not request.header("authorization", "").startswith("Bearer "):
            return _error(401, "You didn't provide an API key.", "invalid_request_error", "invalid_api_key")

        action = self._next_action()
        if action and action[0] == "fail":
            _, status, body = action
            if body is None:
                return _error(status, "The server had an error while processing your request.", "server_error")
            if isinstance(body, (bytes, str)):
                return Reply(status, body.encode() if isinstance(body, str) else body)
            return Reply.json(status, body)

        body = request.json
        if not isinstance(body, dict) or not isinstance(body.get("messages"), list):
            return _error(400, "the body must be a JSON object with a 'messages' list", "invalid_request_error")
        if body.get("stream"):
            return _error(400, "this test double does not stream", "invalid_request_error")

        tool = _requested_tool(body)
        if action and action[0] == "malformed":
            arguments = '{"content": ["unterminated' if action[1] == "json" else json.dumps({"unexpected": True})
        else:
            answer = action[1] if action and action[0] == "script" else answer_for_prompt(_user_text(body))
            if answer is None:
                answer = {"content": []} if tool else ""
            if isinstance(answer, str):
                arguments = answer
            else:
                arguments = json.dumps(_fit_to_schema(answer, tool.get("parameters") if tool else None))
        return Reply.json(200, self._completion(body, tool, arguments))

    def _completion(self, body: dict, tool: dict | None, arguments: str) -> dict:
        if tool is not None:
            message = {
                "role": "assistant",
                "content": None,
                "tool_calls": [
                    {
                        "id": f"call_{uuid.uuid4().hex[:24]}",
                        "type": "function",
                        "function": {"name": tool.get("name", "Response"), "arguments": arguments},
                    }
                ],
            }
            finish_reason = "tool_calls"
        else:
            message = {"role": "assistant", "content": arguments}
            finish_reason = "stop"
        prompt_tokens = max(1, len(json.dumps(body.get("messages"))) // 4)
        completion_tokens = max(1, len(arguments) // 4)
        return {
            "id": f"chatcmpl-{uuid.uuid4().hex}",
            "object": "chat.completion",
            "created": int(time.time()),
            "model": body.get("model") or MODEL,
            "system_fingerprint": "fp_localstack",
            "choices": [{"index": 0, "message": message, "logprobs": None, "finish_reason": finish_reason}],
            "usage": {
                "prompt_tokens": prompt_tokens,
                "completion_tokens": completion_tokens,
                "total_tokens": prompt_tokens + completion_tokens,
            },
        }


def _error(status: int, message: str, kind: str, code: str | None = None) -> Reply:
    return Reply.json(status, {"error": {"message": message, "type": kind, "param": None, "code": code}})
