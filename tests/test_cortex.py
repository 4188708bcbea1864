"""The Snowflake side of the tool server: the provisioning record, the stage
upload and the Cortex Analyst message call (over real HTTPS)."""

import json
import logging
import traceback
from pathlib import Path
from types import SimpleNamespace

import pydantic
import pytest
import requests
import sqlglot
import yaml
from loguru import logger

from nexorum_semantic_agent import cortex
from nexorum_semantic_agent.semantic_model import SemanticModel

Config = cortex.SnowflakeProvisioningConfig

TOKEN = "tok-3f9b2c-SESSION-SECRET"
CONNECTION = {"account_id": "acme-test", "username": "analyst", "password": "pw-not-shown"}


def provisioning_yaml(stage_spec="@analytics.public.models", **extra):
    return yaml.safe_dump({"connection": CONNECTION, "stage_spec": stage_spec, **extra})


# ---------------------------------------------------------------- provisioning


def test_read_file_gives_a_validated_record(tmp_path):
    path = tmp_path / "snowflake_config.yml"
    path.write_text(provisioning_yaml())
    config = Config.read_file(path)
    assert type(config) is Config
    assert config.stage_spec == "@analytics.public.models"
    assert type(config.connection) is cortex.SnowflakeConnectionConfig
    assert config.connection.account_id == "acme-test"
    assert config.connection.password.get_secret_value() == "pw-not-shown"


@pytest.mark.parametrize("stage_spec", ["@", "@db.schema.stage", "@~/models/", "@ x"])
def test_stage_spec_starting_with_at_is_kept_unchanged(stage_spec):
    assert Config.from_yaml(provisioning_yaml(stage_spec)).stage_spec == stage_spec


@pytest.mark.parametrize("stage_spec", ["", " @stage", "stage@", "models"])
def test_stage_spec_without_leading_at_is_rejected(stage_spec):
    with pytest.raises(pydantic.ValidationError) as err:
        Config.from_yaml(provisioning_yaml(stage_spec))
    (error,) = err.value.errors()
    assert error["loc"] == ("stage_spec",)
    assert "Stage spec must start with @" in str(err.value)


@pytest.mark.parametrize(
    "text",
    [
        "",  # safe_load gives None
        "- a\n- b\n",  # not a mapping
        "stage_spec: '@s'\n",  # connection missing
        yaml.safe_dump({"connection": CONNECTION}),  # stage_spec missing
        yaml.safe_dump({"connection": CONNECTION, "stage_spec": 7}),  # not a str: no coercion
        provisioning_yaml(warehouse="WH"),  # unknown top-level key
        yaml.safe_dump({"connection": {**CONNECTION, "colour": "red"}, "stage_spec": "@s"}),
    ],
    ids=["empty", "list", "no-connection", "no-stage", "int-stage", "unknown-key", "unknown-connection-key"],
)
def test_invalid_documents_fail_validation(text):
    with pytest.raises(pydantic.ValidationError):
        Config.from_yaml(text)


class PlainConnection(pydantic.BaseModel):
    """Connection settings whose own validation errors keep their inputs."""

    model_config = pydantic.ConfigDict(extra="forbid")
    account_id: str
    username: str | None = None
    password: pydantic.SecretStr | None = None


class WithPlainConnection(Config):
    connection: PlainConnection


SECRET = CONNECTION["password"]
NO_ACCOUNT = {k: v for k, v in CONNECTION.items() if k != "account_id"}


@pytest.mark.parametrize("record", [Config, WithPlainConnection], ids=["sdk-connection", "plain-connection"])
@pytest.mark.parametrize(
    "document, loc, problem",
    [
        ({"connection": {**CONNECTION, "pasword": SECRET}, "stage_spec": "@s"}, ("connection", "pasword"),
         "Extra inputs are not permitted"),
        ({"connection": NO_ACCOUNT, "stage_spec": "@s"}, ("connection", "account_id"), "Field required"),
        ({"connection": CONNECTION}, ("stage_spec",), "Field required"),
        ({"connection": CONNECTION, "stage_spec": "models"}, ("stage_spec",), "Stage spec must start with @"),
        ({"connection": [SECRET], "stage_spec": "@s"}, ("connection",), "Input should be a valid dictionary"),
        ({"connection": SECRET, "stage_spec": "@s"}, ("connection",), "Input should be a valid dictionary"),
        ({"connection": CONNECTION, "stage_spec": "@s", "password": SECRET}, ("password",),
         "Extra inputs are not permitted"),
    ],
    ids=["misspelt-key", "no-account", "no-stage", "bad-stage", "connection-list", "connection-text",
         "misplaced-password"],
)
def test_validation_errors_name_the_field_and_problem_but_no_input(record, document, loc, problem):
    with pytest.raises(pydantic.ValidationError) as err:
        record.from_yaml(yaml.safe_dump(document))
    error = err.value
    assert type(error) is pydantic.ValidationError
    for shown in (str(error), repr(error), error.json(), str(error.errors()), "".join(traceback.format_exception(error))):
        assert SECRET not in shown
    assert "input_value" not in str(error)
    (found,) = [e for e in error.errors() if e["loc"] == loc]
    assert problem in found["msg"] and found["input"] is None
    assert f"{'.'.join(loc)}\n  {found['msg']}" in str(error)


def test_read_errors_propagate(tmp_path):
    with pytest.raises(FileNotFoundError):
        Config.read_file(tmp_path / "missing.yml")
    bad = tmp_path / "bad.yml"
    bad.write_text("connection: [unclosed\n")
    with pytest.raises(yaml.YAMLError):
        Config.read_file(bad)


def test_subclasses_get_their_own_class_back(tmp_path):
    class Local(Config):
        pass

    path = tmp_path / "snowflake_config.yml"
    path.write_text(provisioning_yaml())
    assert type(Local.from_yaml(provisioning_yaml())) is Local
    assert type(Local.read_file(path)) is Local


def test_validate_stage_spec_is_a_pydantic_field_validator():
    decorators = Config.__pydantic_decorators__.field_validators
    assert list(decorators) == ["validate_stage_spec"]
    assert decorators["validate_stage_spec"].info.fields == ("stage_spec",)
    assert decorators["validate_stage_spec"].info.mode == "after"


# ---------------------------------------------------------------- put_file


class StageConnection:
    """A connection whose cursor reads PUT with a Snowflake SQL parser (sqlglot,
    which the Snowflake emulator builds on too) and copies the local file it
    names into the stage."""

    def __init__(self):
        self.executed = []
        self.stages = {}

    def cursor(self):
        return self

    def execute(self, sql, *args, **kwargs):
        assert not args and not kwargs
        self.executed.append(sql)
        (statement,) = sqlglot.parse(sql, read="snowflake")
        assert isinstance(statement, sqlglot.exp.Put), sql
        uri, stage = statement.this.name, statement.args["target"].name
        assert uri.startswith("file://")
        source = Path(uri[len("file://"):])
        self.stages.setdefault(stage, {})[source.name] = source.read_bytes()
        return self


@pytest.mark.parametrize(
    "name",
    ["model.yml", "with blank.yml", "it's.yml", "back\\slash.yml", "q'uote\\ and' blank.yml", "-- x; DROP.yml"],
)
def test_put_file_uploads_that_very_file(tmp_path, name):
    directory = tmp_path / "dir with ' quote"
    directory.mkdir()
    path = directory / name
    path.write_bytes(b"name: " + name.encode() + b"\n")
    conn = StageConnection()
    assert cortex.put_file(conn, "@models", path) == "@models/" + name
    assert len(conn.executed) == 1
    assert conn.executed[0].startswith("PUT 'file://")
    assert conn.stages == {"@models": {name: path.read_bytes()}}


@pytest.mark.parametrize(
    "stage_spec, expected",
    [
        ("@models/", "@models//m.yml"),
        ("@db.sch.stage/a/b", "@db.sch.stage/a/b/m.yml"),
        ("@~", "@~/m.yml"),
        ("@%orders", "@%orders/m.yml"),
    ],
)
def test_put_file_returns_stage_reference_with_file_name(tmp_path, stage_spec, expected):
    path = tmp_path / "deep" / "m.yml"
    path.parent.mkdir()
    path.write_text("x")
    conn = StageConnection()
    assert cortex.put_file(conn, stage_spec, path) == expected
    assert list(conn.stages[stage_spec]) == ["m.yml"]


@pytest.mark.parametrize(
    "stage_spec",
    ["@", "", "models", "@/path", "@my stage", "@s\t", "@s\n", "@s'", '@"s"', "@s;DROP TABLE t", "@s`x`", None],
)
def test_put_file_rejects_anything_but_one_stage_reference(tmp_path, stage_spec):
    path = tmp_path / "m.yml"
    path.write_text("x")
    conn = StageConnection()
    with pytest.raises(AssertionError) as err:
        cortex.put_file(conn, stage_spec, path)
    assert err.value.args == ()
    assert conn.executed == []


# ---------------------------------------------------------------- call_snowflake_analyst
# Against the Cortex Analyst double over HTTPS; a connection is only read for
# its host and its REST client's token.


def connection(double, token=TOKEN):
    return SimpleNamespace(host="%s:%d" % (double.host, double.port), rest=SimpleNamespace(token=token))



@pytest.fixture
def log_lines():
    """Every loguru record as "LEVEL|message", plus standard-logging records."""
    lines = []
    sink = logger.add(lambda m: lines.append(m.rstrip("\n")), level="DEBUG", format="{level}|{message}")
    handler = logging.Handler(logging.DEBUG)
    handler.emit = lambda record: lines.append("std|" + record.getMessage())
    root = logging.getLogger()
    old_level = root.level
    root.addHandler(handler)
    root.setLevel(logging.DEBUG)
    yield lines
    root.removeHandler(handler)
    root.setLevel(old_level)
    logger.remove(sink)


def minimal_model():
    return SemanticModel.model_validate({
        "name": "semantic_model",
        "tables": [{"name": "orders", "base_table": {"database": "D", "schema": "S", "table": "ORDERS"}}],
    })


def test_inline_model_request(cortex_analyst):
    model = minimal_model()
    cortex.call_snowflake_analyst(connection(cortex_analyst), semantic_model_file=model, prompt="How many orders?")
    (request,) = cortex_analyst.requests
    assert (request.method, request.path) == ("POST", "/api/v2/cortex/analyst/message")
    headers = dict(request.raw_headers)
    assert headers["Authorization"] == 'Snowflake Token="%s"' % TOKEN
    assert headers["Content-Type"] == "application/json"
    names = request.header_names
    assert names.index("Authorization") < names.index("Content-Type")
    body = json.loads(request.body)
    assert list(body) == ["messages", "stream", "semantic_model"]
    assert body["messages"] == [{"role": "user", "content": [{"type": "text", "text": "How many orders?"}]}]
    assert body["stream"] is False
    # the model travels as one JSON string holding only the fields that are set
    assert body["semantic_model"] == model.model_dump_json(exclude_defaults=True)
    assert json.loads(body["semantic_model"]) == {
        "name": "semantic_model",
        "tables": [{"name": "orders", "base_table": {"database": "D", "schema": "S", "table": "ORDERS"}}],
    }


def test_stage_file_name_travels_by_reference(cortex_analyst):
    cortex.call_snowflake_analyst(
        connection(cortex_analyst), semantic_model_file="@models/semantic_model.yml", prompt="")
    body = json.loads(cortex_analyst.requests[0].body)
    assert list(body) == ["messages", "stream", "semantic_model_file"]
    assert body["semantic_model_file"] == "@models/semantic_model.yml"
    assert body["messages"][0]["content"][0]["text"] == ""


@pytest.mark.parametrize(
    "status, reply, expected",
    [
        (200, {"message": {"content": [
            {"type": "text", "text": "Here is "},
            {"type": "sql", "statement": "SELECT 1", "confidence": {}},
            {"type": "text", "text": "the answer."},
        ]}}, ["Here is ", ("sql", "SELECT 1"), "the answer."]),
        (399, {"message": {"content": [{"type": "text", "text": "still fine"}]}}, ["still fine"]),
        (200, {}, []),
        (200, {"message": {"role": "analyst"}}, []),
        (200, {"message": {"content": [
            {"type": "chart", "chart": {}},
            {"type": "suggestions", "suggestions": ["a?", "b?"]},
            {"type": "TEXT", "text": "case matters"},
        ]}}, [("suggestions", ["a?", "b?"])]),
        (200, {"message": {"content": [
            {"type": "sql", "statement": "SELECT 1"}, {"type": "sql", "statement": "SELECT 2"},
        ]}}, [("sql", "SELECT 1"), ("sql", "SELECT 2")]),
    ],
    ids=["text-sql-text", "status-399", "empty-object", "no-content", "unknown-and-suggestions", "two-sql"],
)
def test_reply_content_list(cortex_analyst, status, reply, expected):
    if status == 200:
        cortex_analyst.script(reply)
    else:
        cortex_analyst.fail_next(status, reply)
    result = cortex.call_snowflake_analyst(connection(cortex_analyst), semantic_model_file="@s/m.yml", prompt="q")
    assert result == expected
    assert [type(item) for item in result] == [type(item) for item in expected]


@pytest.mark.parametrize(
    "reply, error",
    [
        ({"message": {"content": [{"type": "text", "text": "lost"}, {"text": "no type"}]}}, KeyError),
        ({"message": {"content": [{"type": "sql", "sql": "SELECT 1"}]}}, KeyError),
        ({"message": {"content": [{"type": "suggestions"}]}}, KeyError),
        ({"message": {"content": ["just text"]}}, TypeError),
        ({"message": []}, AttributeError),
        ([], AttributeError),
    ],
    ids=["block-without-type", "sql-without-statement", "bare-suggestions", "block-not-dict",
         "message-list", "body-list"],
)
def test_reply_shapes_the_lookups_cannot_follow(cortex_analyst, reply, error):
    cortex_analyst.script(reply)
    with pytest.raises(error):
        cortex.call_snowflake_analyst(connection(cortex_analyst), semantic_model_file="@s/m.yml", prompt="q")


def test_non_json_success_body(cortex_analyst):
    cortex_analyst.garbage_next(b"<html>gateway</html>")
    with pytest.raises(requests.exceptions.JSONDecodeError):
        cortex.call_snowflake_analyst(connection(cortex_analyst), semantic_model_file="@s/m.yml", prompt="q")


@pytest.mark.parametrize("status", [400, 401, 503])
def test_failed_status_raises_runtime_error(cortex_analyst, log_lines, status):
    cortex_analyst.fail_next(status, '{"message": "bad model"}')
    with pytest.raises(RuntimeError) as err:
        cortex.call_snowflake_analyst(connection(cortex_analyst), semantic_model_file="@s/m.yml", prompt="q")
    assert str(err.value) == 'Failed request with status %d: {"message": "bad model"}' % status
    assert 'ERROR|Request failed with status %d: {"message": "bad model"}' % status in log_lines
    assert not any("Request successful" in line for line in log_lines)


def test_log_lines_and_the_token_stays_out_of_them(cortex_analyst, log_lines):
    prompt = "Which {pets} are <b>dogs</b>? %s 100%"
    cortex_analyst.script({"message": {"content": [{"type": "text", "text": "Two."}]}})
    cortex.call_snowflake_analyst(connection(cortex_analyst), semantic_model_file=minimal_model(), prompt=prompt)
    mine = [line for line in log_lines if not line.startswith("std|")]
    assert mine == [
        "INFO|Making non-streaming request to Snowflake Analyst with prompt: " + prompt,
        "INFO|Request successful, parsing response",
        "DEBUG|Content blocks: [{'text': 'Two.', 'type': 'text'}]",
    ]
    assert any(line.startswith("std|") for line in log_lines)  # the HTTP stack's own debug lines
    assert not any(TOKEN in line for line in log_lines)


def test_connection_without_rest_client_sends_nothing(cortex_analyst, log_lines):
    conn = SimpleNamespace(host="%s:%d" % (cortex_analyst.host, cortex_analyst.port), rest=None)
    with pytest.raises(AssertionError) as err:
        cortex.call_snowflake_analyst(conn, semantic_model_file="@s/m.yml", prompt="q")
    assert err.value.args == ()
    assert cortex_analyst.requests == []
    assert log_lines[-1].startswith("INFO|Making non-streaming request")


def test_token_that_is_no_header_value_is_not_shown(cortex_analyst):
    token = "secret-part\r\nX-Injected: 1"
    with pytest.raises(ValueError) as err:
        cortex.call_snowflake_analyst(connection(cortex_analyst, token), semantic_model_file="@s/m.yml", prompt="q")
    assert "secret-part" not in str(err.value)
    assert cortex_analyst.requests == []


def test_transport_failure_propagates_without_the_token():
    conn = SimpleNamespace(host="127.0.0.1:9", rest=SimpleNamespace(token=TOKEN))
    with pytest.raises(requests.exceptions.ConnectionError) as err:
        cortex.call_snowflake_analyst(conn, semantic_model_file="@s/m.yml", prompt="q")
    assert TOKEN not in str(err.value)


def test_module_binds_its_names_in_order():
    names = [name for name in vars(cortex) if not name.startswith("__")]
    assert names == [
        "pathlib", "pprint", "Any", "pydantic", "requests", "yaml", "ConfigModel",
        "SnowflakeConnectionConfig", "logger", "NativeSnowflakeConnection", "SemanticModel",
        "SnowflakeProvisioningConfig", "put_file", "call_snowflake_analyst",
    ]
    assert cortex.SemanticModel is SemanticModel
    assert cortex.put_file.__doc__ == "Put a file into a Snowflake stage."
    assert cortex.call_snowflake_analyst.__doc__ == "Call Snowflake Analyst and return the response. Raises on error."


def test_records_name_the_module_and_the_function_and_can_be_disabled(cortex_analyst):
    records = []
    sink = logger.add(lambda m: records.append((m.record["name"], m.record["function"], m.record["level"].name)),
                      level="DEBUG")
    try:
        cortex_analyst.script({"message": {"content": [{"type": "text", "text": "Two."}]}})
        cortex.call_snowflake_analyst(connection(cortex_analyst), semantic_model_file="@s/m.yml", prompt="q")
        assert records == [("nexorum_semantic_agent.cortex", "call_snowflake_analyst", level)
                           for level in ("INFO", "INFO", "DEBUG")]
        records.clear()
        logger.disable("nexorum_semantic_agent")
        cortex_analyst.script({"message": {"content": []}})
        cortex.call_snowflake_analyst(connection(cortex_analyst), semantic_model_file="@s/m.yml", prompt="q")
        assert records == []
    finally:
        logger.enable("nexorum_semantic_agent")
        logger.remove(sink)
