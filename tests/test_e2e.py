"""The whole road, as a user runs it: the tool server over MCP stdio, inside a
private network namespace holding the local stack (catalogue snapshot,
Snowflake emulator, chat-completion double, Cortex Analyst double on
127.0.0.1:443, MLflow store folder). The server works on a copy of the
installed package directory, configured by the stack."""

import ast
import json
import pathlib
import re
import subprocess
import sys

import pytest

from localstack.cortex import CANNED_ANSWERS, semantic_model_of
from localstack.mcp_client import StackServer, tool_payload
from localstack.mlflow_store import MlflowStore
from localstack.stack import PACKAGE, command_line, unshare_available
from nexorum_semantic_agent.semantic_model import SemanticModel

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "platform" / "sample"
PETS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.pet_details,PROD)"
BREEDS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.dog_breeds,PROD)"
DOG_QUESTION = ("What are the most common dog breeds in the dog_breeds table? "
                "Can you show me the top 10 breeds and their origins?")
DOGS = CANNED_ANSWERS[0]
MODEL_FILE = re.compile(r"semantic_model_[0-9a-f]{8}(_[0-9a-f]{4}){3}_[0-9a-f]{12}\.yml")

_NO_NETNS = unshare_available()
pytestmark = pytest.mark.skipif(_NO_NETNS is not None, reason=f"needs a private network namespace: {_NO_NETNS}")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with StackServer(tmp_path_factory.mktemp("e2e"), catalogue=SAMPLE / "catalogue.yaml",
                     seed=SAMPLE / "data.sql") as server:
        yield server


def logged_model(log: str) -> dict:
    """The model of the server's last "Semantic model: " log line."""
    start = log.rindex("Semantic model: ") + len("Semantic model: ")
    return json.JSONDecoder().raw_decode(log[start:])[0]


def as_json(rows):
    return json.loads(json.dumps(rows, default=str))


def test_question_over_mcp_runs_the_whole_road(server):
    before = server.temp_files
    chats_before = len(server.control.llm.chat_requests())
    traces_before = {t.info.trace_id for t in MlflowStore(server.mlflow_dir).traces()}

    got = tool_payload(server.call_tool("run_cortex_analyst", {"query": DOG_QUESTION, "candidate_urns": [PETS, BREEDS]}))

    assert list(got) == ["text", "sql", "results"]
    assert (got["text"], got["sql"]) == (DOGS.text, DOGS.sql)
    # the statement ran on the emulator, and the rows are the emulator's
    assert DOGS.sql in server.control.snowflake.queries()
    assert got["results"] == as_json(server.control.snowflake.fetch(DOGS.sql))
    assert len(got["results"]) == 10

    # one new model file; it reads back to the model the server logged and sent
    (name,) = server.temp_files - before
    assert MODEL_FILE.fullmatch(name)
    on_disk = SemanticModel.from_yaml((server.package_dir / "temp" / name).read_text())
    logged = SemanticModel.model_validate(logged_model(server.log()))
    sent = SemanticModel.model_validate(semantic_model_of(server.control.cortex.message_requests()[-1]))
    assert on_disk == logged == sent
    assert on_disk.name == "semantic_model"
    assert [t.name for t in on_disk.tables][:2] == ["pet_details", "dog_breeds"]
    assert all(t.primary_key and t.primary_key.columns for t in on_disk.tables)

    # MLflow holds this call's build trace, one LLM span per chat completion
    chats = len(server.control.llm.chat_requests()) - chats_before
    (trace,) = [t for t in MlflowStore(server.mlflow_dir).traces() if t.info.trace_id not in traces_before]
    spans = trace.data.spans
    assert [s.name for s in spans if s.parent_id is None] == ["build"]
    assert sum(1 for s in spans if s.span_type == "LLM") == chats > 0

    # nothing but JSON-RPC came on the server's standard output
    assert not server.stream_errors


def test_self_test_command_under_the_stack(tmp_path):
    """`cortex_analyst_mcp test` as the demo runs it: rows printed, the stack gone afterwards."""
    argv = command_line(
        [sys.executable, "-P", "-m", f"{PACKAGE}.cortex_analyst_mcp", "test"],
        "--state-dir", str(tmp_path / "state"), "--copy-package-to", str(tmp_path / "site"),
        "--catalogue", str(SAMPLE / "catalogue.yaml"), "--seed", str(SAMPLE / "data.sql"))
    proc = subprocess.run(argv, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)
    assert proc.returncode == 0, proc.stderr[-4000:]

    printed = ast.literal_eval(proc.stdout)  # standard output holds the pretty-printed result only
    assert list(printed) == ["text", "sql", "results"]
    assert printed["sql"] == DOGS.sql
    assert printed["results"][0] == {"BREED_NAME": "Labrador Retriever", "ORIGIN_COUNTRY": "Canada", "PET_COUNT": 3}

    package = tmp_path / "site" / PACKAGE
    assert [MODEL_FILE.fullmatch(p.name) is not None for p in (package / "temp").iterdir()] == [True]
    # the configuration the stack wrote is gone with it, and so is every process it started
    assert not (package / "snowflake_config.yml").exists() and not (package / ".env").exists()
    assert not [p for p in pathlib.Path("/proc").glob("[0-9]*") if _mentions(p, str(tmp_path))]


def _mentions(proc_dir: pathlib.Path, text: str) -> bool:
    try:
        return text.encode() in (proc_dir / "cmdline").read_bytes()
    except OSError:
        return False
