"""The generator over a catalogue whose dataset URNs are written in upper case, as
Snowflake reports its names, read through the real stand-in catalogue client."""

import pytest
from loguru import logger

import nexorum_semantic_agent.generate as generate
from nexorum.metadata.urns import DatasetUrn
from nexorum.sdk.main_client import NexorumClient

from generate_support import ScriptedModel


def dataset_urn(name):
    return f"urn:qz:dataset:(urn:qz:dataPlatform:snowflake,{name},PROD)"


ORDERS, CUSTOMERS = dataset_urn("DB.SCH.ORDERS"), dataset_urn("DB.SCH.CUSTOMERS")

SNAPSHOT = {
    "datasets": [
        {"urn": ORDERS, "qualified_name": "DB.SCH.ORDERS", "display_name": "ORDERS",
         "usage_features": {"queryCountPercentileLast30Days": 70},
         "schema": [{"field_path": "ORDER_ID", "native_type": "NUMBER(38,0)", "key": True},
                    {"field_path": "CUSTOMER_ID", "native_type": "NUMBER(38,0)"}]},
        {"urn": CUSTOMERS, "qualified_name": "DB.SCH.CUSTOMERS", "display_name": "CUSTOMERS",
         "usage_features": {"queryCountPercentileLast30Days": 40},
         "schema": [{"field_path": "CUSTOMER_ID", "native_type": "NUMBER(38,0)", "key": True},
                    {"field_path": "EMAIL", "native_type": "VARCHAR(200)"}]},
    ],
    "queries": [
        {"id": "orders_with_customers", "platform": "snowflake", "runsPercentileLast30days": 90,
         "statement": "SELECT o.ORDER_ID, c.EMAIL FROM DB.SCH.ORDERS o "
                      "JOIN SCH.Customers c ON o.CUSTOMER_ID = c.CUSTOMER_ID",
         "subjects": [{"dataset": ORDERS}, {"dataset": CUSTOMERS}]},
    ],
}


@pytest.fixture
def logs():
    lines = []
    sink = logger.add(lambda m: lines.append(m.record["message"]), level="DEBUG")
    yield lines
    logger.remove(sink)


@pytest.fixture
def model(monkeypatch):
    def answer(response_model, messages):
        return {"description": "orders of a customer", "relationship_type": "many_to_one",
                "join_type": "inner", "left_table": "ORDERS", "right_table": "CUSTOMERS",
                "relationship_columns": [{"left_column": "CUSTOMER_ID", "right_column": "CUSTOMER_ID"}]}
    scripted = ScriptedModel(answer)
    monkeypatch.setattr(generate, "instructor", scripted)
    return scripted


def test_build_from_an_upper_case_start_table_registers_each_table_once(model, logs):
    client = NexorumClient.from_data(SNAPSHOT)
    gen = generate.SemanticModelGenerator(client=client, start_urns=[DatasetUrn.from_string(ORDERS)])
    result = gen.build()

    assert [t.name for t in result.tables] == ["ORDERS", "CUSTOMERS"]
    assert [(t.base_table.database, t.base_table.schema_name, t.base_table.table) for t in result.tables] == [
        ("DB", "SCH", "ORDERS"), ("DB", "SCH", "CUSTOMERS")]
    assert list(gen._registered_tables) == [DatasetUrn.from_string(ORDERS), DatasetUrn.from_string(CUSTOMERS)]
    assert not gen._candidate_tables
    queued = [line for line in logs if line.startswith("Adding ")]
    assert len(queued) == 2 and "DB.SCH.ORDERS" in queued[0] and "db.sch.customers" in queued[1]
    # one relationship question, about the two tables the query's lineage joined
    (call,) = model.calls
    assert all(f'"name":"{name}"' in call["messages"][1]["content"] for name in ("ORDERS", "CUSTOMERS"))
