"""Dataset names in any case: a snapshot written with Snowflake's upper-case names
(or mixed case) against lookups, lineage and listQueries in another case."""

import pytest

from nexorum.metadata import schema_classes as sc
from nexorum.metadata.urns import DatasetUrn
from nexorum.sdk.main_client import CatalogSnapshotError, EntityNotFoundError, NexorumClient
from nexorum_samples import LIST_QUERIES_GQL


def urn(name, env="PROD"):
    return f"urn:qz:dataset:(urn:qz:dataPlatform:snowflake,{name},{env})"


def column(name, key=False):
    return {"field_path": name, "native_type": "NUMBER(38,0)", "key": key}


# ORDERS and REGIONS as Snowflake writes them, Customers in mixed case; the
# subjects name them in yet other cases.
SNAPSHOT = {
    "datasets": [
        {"urn": urn("DB.SCH.ORDERS"), "qualified_name": "DB.SCH.ORDERS", "display_name": "ORDERS",
         "usage_features": {"queryCountPercentileLast30Days": 70},
         "schema": [column("ORDER_ID", key=True), column("CUSTOMER_ID")]},
        {"urn": urn("Db.Sch.Customers"), "qualified_name": "Db.Sch.Customers", "display_name": "Customers",
         "schema": [column("CUSTOMER_ID", key=True)]},
        {"urn": urn("DB.SCH.REGIONS"), "schema": [column("REGION_ID", key=True)]},
    ],
    "queries": [
        {"id": "orders_only", "statement": "SELECT * FROM DB.SCH.ORDERS", "runsPercentileLast30days": 10,
         "subjects": [{"dataset": urn("db.SCH.orders")}]},
        {"id": "orders_with_customers", "runsPercentileLast30days": 90,
         "statement": "SELECT * FROM DB.SCH.ORDERS o JOIN DB.SCH.CUSTOMERS c ON o.CUSTOMER_ID = c.CUSTOMER_ID",
         "subjects": [{"dataset": urn("DB.SCH.ORDERS")}, {"dataset": urn("db.sch.customers")},
                      {"dataset": urn("DB.SCH.ORDERS"), "column": "CUSTOMER_ID"}]},
        {"id": "customers_only", "statement": "SELECT * FROM DB.SCH.CUSTOMERS",
         "subjects": [{"dataset": urn("DB.SCH.CUSTOMERS")}]},
    ],
}

ORDERS, CUSTOMERS = urn("db.sch.orders"), urn("db.sch.customers")


@pytest.fixture(scope="module")
def client():
    return NexorumClient.from_data(SNAPSHOT)


class TestLookups:
    @pytest.mark.parametrize("asked", ["DB.SCH.ORDERS", "db.sch.orders", "Db.sCh.OrDeRs"])
    def test_upper_case_dataset_is_found_in_any_case(self, client, asked):
        dataset = client.entities.get(urn(asked))
        # the names stay as the snapshot writes them; the URN is the stored, normalised one
        assert (dataset.qualified_name, dataset.display_name) == ("DB.SCH.ORDERS", "ORDERS")
        assert str(dataset.urn) == ORDERS and dataset.urn == DatasetUrn.from_string(urn(asked))
        assert [f.field_path for f in dataset.schema] == ["ORDER_ID", "CUSTOMER_ID"]
        usage = client._graph.get_aspect(urn(asked), sc.UsageFeaturesClass)
        assert usage.queryCountPercentileLast30Days == 70
        aspects = client._graph.get_entity_semityped(DatasetUrn.from_string(urn(asked)))
        assert set(aspects) == {"dataPlatformInstance", "usageFeatures"}

    @pytest.mark.parametrize("asked", ["Db.Sch.Customers", "DB.SCH.CUSTOMERS", "db.sch.customers"])
    def test_mixed_case_dataset_is_found_in_any_case(self, client, asked):
        dataset = client.entities.get(DatasetUrn.from_string(urn(asked)))
        assert (dataset.qualified_name, str(dataset.urn)) == ("Db.Sch.Customers", CUSTOMERS)
        assert "dataPlatformInstance" in client._graph.get_entity_semityped(urn(asked))

    @pytest.mark.parametrize("asked", [urn("DB.SCH.ORDERS", env="DEV"), urn("DB.SCH.NOPE")])
    def test_other_datasets_are_not_found(self, client, asked):
        with pytest.raises(EntityNotFoundError, match=r"DB\.SCH\."):
            client.entities.get(asked)
        assert client._graph.get_entity_semityped(asked) == {}
        assert client._graph.get_aspect(asked, sc.UsageFeaturesClass) is None

    def test_query_subjects_aspect_holds_the_stored_urns(self, client):
        subjects = client._graph.get_aspect("urn:qz:query:orders_with_customers", sc.QuerySubjectsClass)
        assert [s.entity for s in subjects.subjects] == [
            ORDERS, CUSTOMERS, f"urn:qz:schemaField:({ORDERS},CUSTOMER_ID)"]


def test_lineage_urns_are_the_snapshot_urns(client):
    # REGIONS lacks CUSTOMER_ID, so USING is placed by the schemas, which are looked up by lineage's URNs
    result = client._graph.parse_sql_lineage(
        sql="SELECT * FROM DB.SCH.ORDERS o CROSS JOIN Sch.Regions r JOIN CUSTOMERS USING (CUSTOMER_ID)",
        platform="snowflake", platform_instance=None, default_db="DB", default_schema="SCH")
    stored = [str(client.entities.get(urn(name)).urn) for name in ("DB.SCH.ORDERS", "DB.SCH.REGIONS",
                                                                   "Db.Sch.Customers")]
    assert result.in_tables == stored
    assert [(j.left_tables, j.right_tables) for j in result.joins] == [
        ([stored[0]], [stored[1]]), ([stored[0]], [stored[2]])]


class TestListQueries:
    def list_queries(self, client, facet, **input):
        data = client._graph.execute_graphql(
            LIST_QUERIES_GQL.read_text(), {"input": {"orFilters": [{"and": [facet]}], **input}})
        return [q["urn"].removeprefix("urn:qz:query:") for q in data["listQueries"]["queries"]], data

    @pytest.mark.parametrize("asked", ["DB.SCH.ORDERS", "db.sch.orders", "dB.sch.ORDERS"])
    def test_queries_of_a_dataset_asked_in_any_case(self, client, asked):
        by_runs = {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "DESCENDING"}}
        ids, data = self.list_queries(client, {"field": "entities", "values": [urn(asked)]}, sortInput=by_runs)
        assert ids == ["orders_with_customers", "orders_only"]
        subjects = data["listQueries"]["queries"][0]["subjects"]
        assert [s["dataset"]["urn"] for s in subjects] == [ORDERS, CUSTOMERS, ORDERS]
        assert subjects[2]["schemaField"] == {"urn": f"urn:qz:schemaField:({ORDERS},CUSTOMER_ID)",
                                              "fieldPath": "CUSTOMER_ID"}

    @pytest.mark.parametrize("facet, ids", [
        ({"field": "entities", "values": [urn("DB.SCH.CUSTOMERS")]}, ["orders_with_customers", "customers_only"]),
        ({"field": "entities", "values": [urn("DB.SCH.CUSTOMERS")], "negated": True}, ["orders_only"]),
        ({"field": "entities", "values": ["not-a-urn", urn("Db.Sch.Orders")]}, ["orders_only", "orders_with_customers"]),
        ({"field": "entities", "values": [urn("DB.SCH.REGIONS")]}, []),
    ])
    def test_entities_facet(self, client, facet, ids):
        assert self.list_queries(client, facet)[0] == ids


@pytest.mark.parametrize("first, second", [
    ("DB.SCH.ORDERS", "db.sch.orders"),
    ("Db.Sch.Orders", "DB.SCH.ORDERS"),
])
def test_datasets_that_differ_only_in_case_are_an_error_naming_both(first, second):
    with pytest.raises(CatalogSnapshotError) as caught:
        NexorumClient.from_data({"datasets": [{"urn": urn(first)}, {"urn": urn("DB.SCH.OTHER")},
                                              {"urn": urn(second)}]}, source="case.yaml")
    message = str(caught.value)
    assert "case.yaml" in message
    assert f"datasets[0] {urn(first)!r}" in message and f"datasets[2] {urn(second)!r}" in message


def test_same_name_in_another_env_is_another_dataset():
    client = NexorumClient.from_data({"datasets": [
        {"urn": urn("DB.SCH.ORDERS"), "display_name": "prod"},
        {"urn": urn("db.sch.orders", env="DEV"), "display_name": "dev"}]})
    assert client.entities.get(urn("db.sch.orders")).display_name == "prod"
    assert client.entities.get(urn("DB.SCH.ORDERS", env="DEV")).display_name == "dev"
