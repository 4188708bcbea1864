"""The tool run_cortex_analyst and execute_sql, called in this process on a
tool server loaded from a package directory of its own: the real Snowflake
connection to the emulator, the real Cortex Analyst call to its double. The
generator is replaced where it is not the point."""

import inspect
import json
import logging
import pathlib
import re
import sys
import typing

import anyio
import pytest
import yaml

from conftest import DOG_BREEDS, PET_DETAILS, load_tool_server, snowflake_config
from nexorum.metadata.urns import DatasetUrn, InvalidUrnError
from nexorum_semantic_agent.semantic_model import SemanticModel

LOGGER = "nexorum_semantic_agent.cortex_analyst_mcp"
CUSTOMERS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.customers,PROD)"
ORDERS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.orders,PROD)"
BIGQUERY = "urn:qz:dataset:(urn:qz:dataPlatform:bigquery,proj.ds.orders,PROD)"
USER = "urn:qz:corpuser:jdoe"
MALFORMED = "urn:qz:dataset:(unbalanced"

MODEL = SemanticModel.model_validate({
    "name": "semantic_model",
    "tables": [{
        "name": "dog_breeds",
        "base_table": {"database": "quendal", "schema": "analytics", "table": "dog_breeds"},
        "primary_key": {"columns": ["breed_id"]},
        "dimensions": [{"name": "breed_name", "expr": "breed_name", "data_type": "VARCHAR(100)"}],
    }],
})
BREEDS_SQL = "SELECT breed_id, breed_name FROM quendal.analytics.dog_breeds WHERE breed_id <= 2 ORDER BY breed_id"
BREEDS_ROWS = [{"BREED_ID": 1, "BREED_NAME": "Labrador Retriever"}, {"BREED_ID": 2, "BREED_NAME": "German Shepherd"}]


@pytest.fixture(scope="module")
def server(tmp_path_factory, stack_env, snowflake_emulator):
    package_dir = tmp_path_factory.mktemp("package")
    (package_dir / "snowflake_config.yml").write_text(snowflake_config(snowflake_emulator))
    with pytest.MonkeyPatch.context() as mp:
        yield load_tool_server(package_dir, mp, stack_env)


@pytest.fixture
def tool(server, cortex_analyst, monkeypatch, tmp_path):
    """The server with a recording generator and its own temp directory."""
    built = []

    class Generator:
        def __init__(self, *, client, start_urns):
            built.append({"client": client, "start_urns": start_urns})

        def build(self):
            return MODEL

    monkeypatch.setattr(server, "SemanticModelGenerator", Generator)
    monkeypatch.setattr(server, "temp_dir", tmp_path / "temp")
    server.temp_dir.mkdir()
    server.generators = built
    yield server
    del server.generators


def reply(cortex_analyst, *blocks):
    cortex_analyst.script({"message": {"role": "analyst", "content": list(blocks)}})


def text(value):
    return {"type": "text", "text": value}


def sql(statement):
    return {"type": "sql", "statement": statement}


def model_files(tool):
    return sorted(tool.temp_dir.iterdir())


# ---------------------------------------------------------------- candidate URNs


@pytest.mark.parametrize(
    "candidate_urns, error, message",
    [
        ([], ValueError, "No candidate urns provided"),
        ([PET_DETAILS] * 5, ValueError, "Only up to 4 candidate urns are supported"),
        ([MALFORMED, "nonsense", USER, BIGQUERY, PET_DETAILS], ValueError, "Only up to 4 candidate urns are supported"),
        ([PET_DETAILS, USER, MALFORMED], InvalidUrnError, None),  # every URN is parsed before any type check
        ([USER], ValueError, "Only dataset urns are supported"),
        (["urn:qz:dataPlatform:snowflake"], ValueError, "Only dataset urns are supported"),
        ([BIGQUERY, USER], ValueError, "Only dataset urns are supported"),  # types before platforms
        ([PET_DETAILS, BIGQUERY], ValueError, "Only snowflake datasets are supported"),
        (["urn:qz:dataset:(urn:qz:dataPlatform:Snowflake,quendal.analytics.pets,PROD)"],
         ValueError, "Only snowflake datasets are supported"),
    ],
    ids=["empty", "five", "five-malformed", "malformed-first", "user", "platform", "bigquery-and-user",
         "bigquery", "capital-platform"],
)
def test_candidate_urns_are_checked_in_order(tool, cortex_analyst, candidate_urns, error, message):
    with pytest.raises(error) as err:
        tool.run_cortex_analyst("q", candidate_urns)
    assert type(err.value) is error
    if message is not None:
        assert str(err.value) == message
    assert tool.generators == []
    assert model_files(tool) == []
    assert cortex_analyst.requests == []


def test_generated_model_is_written_and_sent(tool, cortex_analyst, caplog):
    caplog.set_level(logging.INFO, logger=LOGGER)
    reply(cortex_analyst, text("Two breeds."))
    urns = [PET_DETAILS, DOG_BREEDS, PET_DETAILS, CUSTOMERS]  # four pass; duplicates stay
    result = tool.run_cortex_analyst("Which breeds?", urns)
    assert result == {"text": "Two breeds.", "sql": None, "results": None}

    (built,) = tool.generators
    assert built["client"] is tool.client
    assert built["start_urns"] == [DatasetUrn.from_string(u) for u in urns]
    assert all(type(u) is DatasetUrn for u in built["start_urns"])

    (path,) = model_files(tool)
    assert path.read_text() == MODEL.to_yaml()
    body = cortex_analyst.requests[0].json
    assert body["semantic_model"] == MODEL.model_dump_json(exclude_defaults=True)
    assert body["messages"][0]["content"][0]["text"] == "Which breeds?"

    lines = [r.getMessage() for r in caplog.records if r.name == LOGGER]
    assert lines == [
        "Building semantic model file for " + str(built["start_urns"]),
        "Semantic model: " + MODEL.model_dump_json(indent=2, exclude_defaults=True),
    ]


@pytest.mark.parametrize("candidate_urns", [[], [MALFORMED], [USER] * 10])
def test_hardcoded_model_file_ignores_the_urns(tool, cortex_analyst, monkeypatch, tmp_path, caplog, candidate_urns):
    caplog.set_level(logging.INFO, logger=LOGGER)
    fixed = tmp_path / "fixed model.yml"
    # flow style and explicit nulls: the file under temp is to_yaml's form, not this text
    fixed.write_text(yaml.safe_dump(MODEL.model_dump(mode="json", by_alias=True), default_flow_style=True))
    monkeypatch.setattr(tool, "CORTEX_HARDCODED_MODEL_FILE", str(fixed))
    reply(cortex_analyst, text("From the fixed model."))

    assert tool.run_cortex_analyst("", candidate_urns)["text"] == "From the fixed model."
    assert tool.generators == []
    (path,) = model_files(tool)
    assert path.read_text() == MODEL.to_yaml() != fixed.read_text()
    assert [r.getMessage() for r in caplog.records if r.name == LOGGER] == [
        "Using hardcoded semantic model file: " + str(fixed)]
    assert cortex_analyst.requests[0].json["messages"][0]["content"][0]["text"] == ""


def test_empty_hardcoded_model_file_counts_as_unset(tool, monkeypatch):
    monkeypatch.setattr(tool, "CORTEX_HARDCODED_MODEL_FILE", "")
    with pytest.raises(ValueError, match="^No candidate urns provided$"):
        tool.run_cortex_analyst("q", [])


def test_missing_hardcoded_model_file(tool, monkeypatch, tmp_path):
    monkeypatch.setattr(tool, "CORTEX_HARDCODED_MODEL_FILE", str(tmp_path / "absent.yml"))
    with pytest.raises(FileNotFoundError):
        tool.run_cortex_analyst("q", [PET_DETAILS])
    assert model_files(tool) == []


# ---------------------------------------------------------------- the reply


@pytest.mark.parametrize(
    "blocks, expected",
    [
        ([text("Here are "), sql(BREEDS_SQL), text("two breeds.")],
         {"text": "Here are two breeds.", "sql": BREEDS_SQL, "results": BREEDS_ROWS}),
        ([text("Only words.")], {"text": "Only words.", "sql": None, "results": None}),
        ([{"type": "suggestions", "suggestions": ["Ask this?"]}], {"text": "", "sql": None, "results": None}),
        ([text("Nothing to run."), sql("")], {"text": "Nothing to run.", "sql": "", "results": None}),
        ([sql("SELECT breed_id FROM quendal.analytics.dog_breeds WHERE breed_id < 0")],
         {"text": "", "sql": "SELECT breed_id FROM quendal.analytics.dog_breeds WHERE breed_id < 0", "results": []}),
    ],
    ids=["text-sql-text", "text-only", "suggestions-only", "empty-sql", "no-rows"],
)
def test_reply_is_folded_and_the_sql_run(tool, cortex_analyst, snowflake_emulator, blocks, expected):
    reply(cortex_analyst, *blocks)
    snowflake_emulator.reset()
    result = tool.run_cortex_analyst("q", [DOG_BREEDS])
    assert result == expected
    assert list(result) == ["text", "sql", "results"]
    assert (expected["sql"] in snowflake_emulator.queries) == bool(expected["sql"])


def test_second_sql_item_fails_and_runs_nothing(tool, cortex_analyst, snowflake_emulator):
    reply(cortex_analyst, sql("SELECT 1 AS first_one"), text("and"), sql("SELECT 2"))
    snowflake_emulator.reset()
    with pytest.raises(AssertionError) as err:
        tool.run_cortex_analyst("q", [DOG_BREEDS])
    assert err.value.args == ("Multiple SQL queries generated",)
    assert snowflake_emulator.queries == []
    assert len(model_files(tool)) == 1  # the model file stays whatever fails later


def test_text_item_that_is_no_string(tool, cortex_analyst):
    reply(cortex_analyst, text("n = "), text(5))
    with pytest.raises(TypeError):
        tool.run_cortex_analyst("q", [DOG_BREEDS])


def test_failed_cortex_call_propagates(tool, cortex_analyst):
    cortex_analyst.fail_next(400, "bad semantic model")
    with pytest.raises(RuntimeError, match="^Failed request with status 400: bad semantic model$"):
        tool.run_cortex_analyst("q", [DOG_BREEDS])


def test_every_call_writes_its_own_file(tool, cortex_analyst):
    for _ in range(2):
        reply(cortex_analyst, text("ok"))
        tool.run_cortex_analyst("same", [DOG_BREEDS])
    files = model_files(tool)
    assert len(files) == 2
    for path in files:
        assert len(path.name) == 55
        assert re.fullmatch(r"semantic_model_[0-9a-f]{8}(_[0-9a-f]{4}){3}_[0-9a-f]{12}\.yml", path.name)
        assert path.read_text() == MODEL.to_yaml()


class FailingWrite:
    """A model file whose write fails; its __exit__ records what is being handled, then does `exit_does`."""

    def __init__(self, exit_does):
        self.exit_does, self.handled = exit_does, []

    def __truediv__(self, name):
        return self

    def open(self, mode):
        return self

    def __enter__(self):
        return self

    def write(self, text):
        raise OSError("disk full")

    def __exit__(self, exc_type, exc, tb):
        self.handled.append((exc_type, exc, sys.exc_info()[1]))
        if self.exit_does == "raise":
            raise RuntimeError("close failed")
        return self.exit_does == "suppress"


@pytest.mark.parametrize("exit_does", ["propagate", "raise", "suppress"])
def test_the_model_file_closes_as_a_with_statement_closes_it(tool, cortex_analyst, monkeypatch, exit_does):
    target = FailingWrite(exit_does)
    monkeypatch.setattr(tool, "temp_dir", target)
    reply(cortex_analyst, text("ok"))
    if exit_does == "suppress":
        assert tool.run_cortex_analyst("q", [DOG_BREEDS])["text"] == "ok"
    else:
        with pytest.raises(RuntimeError if exit_does == "raise" else OSError) as info:
            tool.run_cortex_analyst("q", [DOG_BREEDS])
    [(exc_type, exc, handled)] = target.handled
    assert exc_type is OSError and str(exc) == "disk full" and handled is exc
    if exit_does == "propagate":
        assert info.value is exc
    elif exit_does == "raise":
        assert info.value.__context__ is exc


def test_globals_are_read_at_call_time(tool, cortex_analyst, monkeypatch):
    ran = []
    monkeypatch.setattr(tool, "execute_sql", lambda statement: ran.append(statement) or [{"rows": "patched"}])
    reply(cortex_analyst, sql("SELECT 42"))
    assert tool.run_cortex_analyst("q", [DOG_BREEDS])["results"] == [{"rows": "patched"}]
    assert ran == ["SELECT 42"]


# ---------------------------------------------------------------- execute_sql


def test_execute_sql_returns_pandas_json_records(server):
    rows = server.execute_sql(
        "SELECT 1 AS n, 'x' AS s, NULL AS z, 2.5 AS f, TRUE AS b, DATE '2024-01-02' AS d")
    # pandas' JSON writer with its defaults: dates as epoch milliseconds
    assert rows == [{"N": 1, "S": "x", "Z": None, "F": 2.5, "B": True, "D": 1704153600000}]


def test_execute_sql_errors_propagate(server):
    from snowflake.connector.errors import ProgrammingError

    with pytest.raises(ProgrammingError) as err:
        server.execute_sql("SELECT * FROM quendal.analytics.no_such_table")
    assert "no_such_table" in str(err.value).lower()


# ---------------------------------------------------------------- the module


def test_module_globals_and_tool_registration(server):
    names = [n for n in vars(server) if not n.startswith("__")]
    assert names == [
        "json", "logging", "os", "pathlib", "pprint", "uuid", "Any", "Dict", "pd", "DatasetUrn", "Urn",
        "NexorumClient", "load_dotenv", "FastMCP", "cortex", "SemanticModelGenerator", "logger", "mcp",
        "CORTEX_HARDCODED_MODEL_FILE", "client", "CONFIG", "snowflake_connection", "temp_dir", "execute_sql",
        "TOOL_DESCRIPTION", "run_cortex_analyst",
    ]
    assert server.logger.name == LOGGER
    assert server.CORTEX_HARDCODED_MODEL_FILE is None
    assert server.temp_dir == pathlib.Path(server.__file__).parent / "temp"
    assert server.temp_dir.is_dir()

    description = server.TOOL_DESCRIPTION
    assert len(description) == 789
    lines = description.split("\n")
    assert len(lines) == 6 and lines[1] == lines[4] == ""
    assert lines[0] == "The Cortex Analyst is an agent that's an expert in writing and executing Snowflake SQL queries."

    fn = server.run_cortex_analyst
    assert fn.__name__ == "run_cortex_analyst" and fn.__doc__ is None
    assert str(inspect.signature(fn)) == "(query: str, candidate_urns: list[str]) -> Dict[str, Any]"
    assert typing.get_type_hints(fn) == {
        "query": str, "candidate_urns": list[str], "return": typing.Dict[str, typing.Any]}
    assert str(inspect.signature(server.execute_sql)) == "(sql: str) -> Dict[str, Any]"

    (tool,) = anyio.run(server.mcp.list_tools)
    assert tool.name == "run_cortex_analyst"
    assert tool.description == description
    assert tool.inputSchema["required"] == ["query", "candidate_urns"]
    assert tool.inputSchema["properties"]["candidate_urns"]["type"] == "array"
