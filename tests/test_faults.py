"""Each outside service down or misbehaving, seen through the tool server over
MCP stdio inside a private network namespace with the local stack: the call
fails with the error of the failing part, the next call is served, and the
only thing a failed call leaves behind is the model file under temp, and that
only when the model was built."""

import json
import pathlib
import subprocess
import sys
from concurrent.futures import ThreadPoolExecutor

import pytest

from localstack.mcp_client import StackServer, tool_error, tool_payload
from localstack.stack import PACKAGE, command_line, unshare_available
from nexorum_semantic_agent.semantic_model import SemanticModel

SAMPLE = pathlib.Path(__file__).resolve().parents[1] / "platform" / "sample"
PETS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.pet_details,PROD)"
BREEDS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.dog_breeds,PROD)"
CALL = {"query": "What are the most common dog breeds in the dog_breeds table? Can you show me the top 10 breeds "
                 "and their origins?",
        "candidate_urns": [PETS, BREEDS]}
BAD_SQL = "SELECT breed_name FROM quendal.analytics.no_such_table"

_NO_NETNS = unshare_available()
pytestmark = pytest.mark.skipif(_NO_NETNS is not None, reason=f"needs a private network namespace: {_NO_NETNS}")


@pytest.fixture(scope="module")
def server(tmp_path_factory):
    with StackServer(tmp_path_factory.mktemp("faults"), catalogue=SAMPLE / "catalogue.yaml",
                     seed=SAMPLE / "data.sql") as server:
        yield server


def heal(control):
    """Both HTTP doubles running, with nothing queued."""
    for double in (control.llm, control.cortex):
        double.reset()
        double.start()


@pytest.fixture
def stack(server):
    yield server
    heal(server.control)


def _llm_error(status, message):
    return {"error": {"message": message, "type": "invalid_request_error", "param": None, "code": None}}


# (arrange through the stack's control, fragments of the error text, whether the model was built first)
FAULTS = {
    "llm-400": (lambda c: c.llm.fail_next(400, _llm_error(400, "the double refuses this prompt")),
                ["BadRequestError", "the double refuses this prompt"], False),
    # the openai client retries a 500 twice; every attempt fails
    "llm-500": (lambda c: c.llm.fail_next(500, count=10), ["InternalServerError"], False),
    "llm-malformed-json": (lambda c: c.llm.malformed_next("json", count=10), ["Invalid JSON", "unterminated"], False),
    "llm-down": (lambda c: c.llm.stop(), ["InternalServerError", "Connection error"], False),
    "cortex-500": (lambda c: c.cortex.fail_next(500), ["Failed request with status 500", "Internal error"], True),
    "cortex-garbage": (lambda c: c.cortex.garbage_next(), ["Expecting value"], True),
    "cortex-down": (lambda c: c.cortex.stop(), ["443", "Connection refused"], True),
    "sql-fails": (lambda c: c.cortex.script({"message": {"role": "analyst", "content": [
        {"type": "text", "text": "Here you go."}, {"type": "sql", "statement": BAD_SQL}]}}),
                  ["002003", "NO_SUCH_TABLE does not exist"], True),
}


def logged_models(log: str) -> list[dict]:
    models, marker, start = [], "Semantic model: ", 0
    while (found := log.find(marker, start)) >= 0:
        model, end = json.JSONDecoder().raw_decode(log, found + len(marker))
        models.append(model)
        start = end
    return models


@pytest.mark.parametrize("fault", FAULTS)
def test_failing_part_fails_the_call_and_the_next_call_is_served(stack, fault):
    arrange, fragments, built = FAULTS[fault]
    package_before = {p.name for p in stack.package_dir.iterdir()}
    temp_before = stack.temp_files
    models_before = len(logged_models(stack.log()))
    stream_errors_before = len(stack.stream_errors)

    arrange(stack.control)
    error = tool_error(stack.call_tool("run_cortex_analyst", CALL))

    assert error.startswith("Error executing tool run_cortex_analyst: ")
    for fragment in fragments:
        assert fragment in error
    left = stack.temp_files - temp_before
    models = logged_models(stack.log())[models_before:]
    if built:
        # the model file is whole: it reads back to the model the server logged
        (name,) = left
        (model,) = models
        assert SemanticModel.from_yaml((stack.package_dir / "temp" / name).read_text()) == \
            SemanticModel.model_validate(model)
    else:
        assert left == set() and models == []
    assert {p.name for p in stack.package_dir.iterdir()} == package_before
    if fault == "sql-fails":
        assert BAD_SQL in stack.control.snowflake.queries()
    assert stack.stream_errors[stream_errors_before:] == [], "non-JSON-RPC text on the server's stdout"

    # the fault is gone: the same server answers the next call
    heal(stack.control)
    assert len(tool_payload(stack.call_tool("run_cortex_analyst", CALL))["results"]) == 10


def test_unreadable_catalogue_aborts_start_up(tmp_path):
    """Start-up fails with the catalogue client's error naming the file."""
    (tmp_path / "folder.yaml").mkdir()
    (tmp_path / "broken.yaml").write_text("datasets: [unclosed\n")
    cases = {  # catalogue file: what the error says about it
        tmp_path / "missing.yaml": "which does not exist",
        tmp_path / "folder.yaml": "is not a file",
        tmp_path / "broken.yaml": "is not valid YAML",
    }

    def start(catalogue: pathlib.Path):
        argv = command_line([sys.executable, "-P", "-m", PACKAGE],
                            "--state-dir", str(tmp_path / catalogue.stem), "--copy-package-to",
                            str(tmp_path / catalogue.stem / "site"), "--catalogue", str(catalogue),
                            "--seed", str(SAMPLE / "data.sql"))
        return subprocess.run(argv, capture_output=True, text=True, timeout=300, stdin=subprocess.DEVNULL)

    with ThreadPoolExecutor(len(cases)) as pool:
        runs = dict(zip(cases, pool.map(start, cases)))
    for catalogue, words in cases.items():
        proc = runs[catalogue]
        assert proc.returncode == 1, proc.stderr[-3000:]
        last = proc.stderr.strip().splitlines()
        error = next(line for line in reversed(last) if line.startswith("nexorum."))
        assert error.startswith("nexorum.sdk.snapshot.CatalogSnapshotError: ")
        assert str(catalogue) in error and words in error
        assert proc.stdout == ""
        # start-up stopped at the catalogue: no connection step, no temp directory
        assert not (tmp_path / catalogue.stem / "site" / PACKAGE / "temp").exists()
