"""The generator against the real litellm and instructor stack, talking HTTP
to a local chat-completion double, with MLflow tracing into a local store."""

from pathlib import Path

import mlflow
import pytest

import nexorum_semantic_agent.generate as generate
from localstack.llm import ChatCompletionDouble
from nexorum.metadata.urns import DatasetUrn
from nexorum.sdk.main_client import NexorumClient

SAMPLE = Path(__file__).resolve().parents[1] / "platform" / "sample" / "catalogue.yaml"
PETS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.pet_details,PROD)"
BREEDS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.dog_breeds,PROD)"


@pytest.fixture
def llm(monkeypatch):
    with ChatCompletionDouble() as double:
        for key, value in double.env().items():
            monkeypatch.setenv(key, value)
        yield double


def test_build_over_http_with_traces(llm):
    client = NexorumClient.from_file(SAMPLE)
    gen = generate.SemanticModelGenerator(client=client, start_urns=[DatasetUrn.from_string(PETS),
                                                                      DatasetUrn.from_string(BREEDS)])
    model = gen.build()

    names = [t.name for t in model.tables]
    assert names[:2] == ["pet_details", "dog_breeds"] and len(names) == len(set(names)) > 2
    pets = model.tables[0]
    assert pets.primary_key is not None and pets.primary_key.columns  # inferred: no key flags in the catalogue
    # Many-to-one relationships survive when the one side joins on its key: the
    # demo's own pair among them; a one-to-one one needs keys on both sides.
    pairs = [(r.left_table, r.right_table) for r in model.relationships]
    assert pairs[0] == ("pet_details", "dog_breeds") and ("order_lines", "orders") in pairs
    tables = {t.name: t for t in model.tables}
    for r in model.relationships:
        sides = [("right_column", tables[r.right_table])]
        if r.relationship_type == "one_to_one":
            sides.append(("left_column", tables[r.left_table]))
        for side, table in sides:
            assert all(getattr(c, side) in table.primary_key.columns for c in r.relationship_columns), r

    bodies = llm.chat_requests
    assert bodies and all(b["model"] == "gpt-4o-mini" for b in bodies)
    assert all(b["messages"][0] == generate.SYSTEM_MESSAGE for b in bodies)
    key_calls = [b for b in bodies if "<logical_table>" in b["messages"][1]["content"]]
    relationship_calls = [b for b in bodies if "<logical_tables>" in b["messages"][1]["content"]]
    assert key_calls and relationship_calls and len(key_calls) + len(relationship_calls) == len(bodies)

    mlflow.flush_trace_async_logging()
    experiment = mlflow.get_experiment_by_name("semantic_model_generation")
    traces = mlflow.search_traces(experiment_ids=[experiment.experiment_id], return_type="list",
                                  order_by=["timestamp_ms DESC"], max_results=1)
    spans = traces[0].data.spans
    root = next(s for s in spans if s.parent_id is None)
    assert root.name == "build"
    llm_spans = [s for s in spans if s.span_type == mlflow.entities.SpanType.LLM]
    assert len(llm_spans) == len(bodies)


def test_model_errors_propagate(llm):
    client = NexorumClient.from_file(SAMPLE)
    gen = generate.SemanticModelGenerator(client=client, start_urns=[DatasetUrn.from_string(PETS)])
    llm.fail_next(status=500, count=10)
    with pytest.raises(Exception) as info:
        gen.build()
    assert "InternalServerError" in str(info.value)
    assert gen.build_logical_table(DatasetUrn.from_string(PETS)).primary_key is None
