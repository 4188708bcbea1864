import json

import pytest

from nexorum.metadata import schema_classes as sc
from nexorum.metadata.urns import DatasetUrn
from nexorum.sdk.main_client import (
    SNAPSHOT_ENV_VAR,
    CatalogSnapshotError,
    EntityNotFoundError,
    NexorumClient,
)
from nexorum_samples import CATALOGUE, dataset_urn

TINY = {
    "datasets": [
        {
            "urn": dataset_urn("t"),
            "qualified_name": "quendal.analytics.t",
            "schema": [{"field_path": "id", "native_type": "NUMBER(38,0)", "key": True},
                       {"field_path": "seen_at", "native_type": "TIMESTAMP_NTZ"}],
        }
    ],
    "queries": [],
}


@pytest.mark.parametrize("value", [None, "", "   "])
def test_from_env_without_the_variable_names_it(monkeypatch, value):
    if value is None:
        monkeypatch.delenv(SNAPSHOT_ENV_VAR, raising=False)
    else:
        monkeypatch.setenv(SNAPSHOT_ENV_VAR, value)
    with pytest.raises(CatalogSnapshotError, match=f"{SNAPSHOT_ENV_VAR} is not set"):
        NexorumClient.from_env()


def test_from_env_with_a_missing_file_names_variable_and_file(monkeypatch, tmp_path):
    missing = tmp_path / "nowhere.yaml"
    monkeypatch.setenv(SNAPSHOT_ENV_VAR, str(missing))
    with pytest.raises(CatalogSnapshotError) as caught:
        NexorumClient.from_env()
    assert SNAPSHOT_ENV_VAR in str(caught.value) and str(missing) in str(caught.value)


@pytest.mark.parametrize(
    "name, content, expected",
    [
        ("bad.yaml", "datasets: [unclosed", "not valid YAML"),
        ("bad.json", "{'datasets': []}", "not valid JSON"),
        ("empty.yaml", "", "is empty"),
        ("list.yaml", "- a\n- b\n", "top level must be a mapping"),
        ("extra.yaml", "datasets: []\ntables: []\n", "tables: Extra inputs are not permitted"),
        ("urn.yaml", "datasets: [{urn: 'urn:qz:query:x'}]", "datasets[0].urn: Invalid DatasetUrn"),
        ("type.yaml", json.dumps({"datasets": [{"urn": dataset_urn("t"), "schema": [
            {"field_path": "c", "native_type": "VARCHAR", "type": "text"}]}]}),
         "datasets[0].schema[0]: unknown mapped type 'text'"),
        ("native.yaml", json.dumps({"datasets": [{"urn": dataset_urn("t"), "schema": [
            {"field_path": "g", "native_type": "GEOGRAPHY"}]}]}),
         "none known for native type 'GEOGRAPHY'"),
        ("twice.yaml", json.dumps({"datasets": [{"urn": dataset_urn("t")}, {"urn": dataset_urn("t")}]}),
         "is listed twice"),
        ("subject.yaml", "queries: [{id: q, subjects: [{dataset: orders}]}]",
         "queries[0].subjects[0].dataset: Invalid URN 'orders'"),
        ("source.yaml", "queries: [{id: q, source: USER}]", "queries[0].source"),
    ],
)
def test_invalid_snapshot_names_the_file_and_the_problem(monkeypatch, tmp_path, name, content, expected):
    path = tmp_path / name
    path.write_text(content)
    monkeypatch.setenv(SNAPSHOT_ENV_VAR, str(path))
    with pytest.raises(CatalogSnapshotError) as caught:
        NexorumClient.from_env()
    assert str(path) in str(caught.value)
    assert expected in str(caught.value)


@pytest.mark.parametrize("name", ["snapshot.json", "snapshot.yaml", "snapshot.txt"])
def test_json_and_yaml_snapshots_read_alike(monkeypatch, tmp_path, name):
    path = tmp_path / name
    path.write_text(json.dumps(TINY))
    monkeypatch.setenv(SNAPSHOT_ENV_VAR, str(path))
    dataset = NexorumClient.from_env().entities.get(DatasetUrn.from_string(dataset_urn("t")))
    assert [f.field_path for f in dataset.schema] == ["id", "seen_at"]
    # Mapped types not given are derived from the native type.
    assert [type(f.mapped_type.type) for f in dataset.schema] == [sc.NumberTypeClass, sc.TimeTypeClass]


def test_snapshot_is_read_once_and_kept_in_memory(monkeypatch, tmp_path):
    path = tmp_path / "snapshot.yaml"
    path.write_text(CATALOGUE.read_text())
    monkeypatch.setenv(SNAPSHOT_ENV_VAR, str(path))
    client = NexorumClient.from_env()
    path.unlink()
    assert client.entities.get(DatasetUrn.from_string(dataset_urn("orders"))).display_name == "orders"


def test_dataset_entity_has_schema_in_catalogue_order(sample_client):
    urn = DatasetUrn.from_string(dataset_urn("pet_details"))
    dataset = sample_client.entities.get(urn)
    assert dataset.urn == urn and dataset.urn.name == "quendal.analytics.pet_details"
    assert dataset.qualified_name == "quendal.analytics.pet_details"
    assert dataset.display_name == "pet_details"
    assert dataset.description.startswith("Pets registered")
    assert [(f.field_path, f.native_type, type(f.mapped_type.type)) for f in dataset.schema] == [
        ("pet_id", "NUMBER(38,0)", sc.NumberTypeClass),
        ("pet_name", "VARCHAR(100)", sc.StringTypeClass),
        ("breed_id", "NUMBER(38,0)", sc.NumberTypeClass),
        ("owner_customer_id", "NUMBER(38,0)", sc.NumberTypeClass),
        ("birth_date", "DATE", sc.DateTypeClass),
        ("weight_kg", "FLOAT", sc.NumberTypeClass),
        ("is_vaccinated", "BOOLEAN", sc.BooleanTypeClass),
        ("registered_at", "TIMESTAMP_NTZ", sc.TimeTypeClass),
    ]
    assert dataset.schema[2].description == "Breed of the pet (dog_breeds.breed_id)."
    assert not any(f._base_schema_field().isPartOfKey for f in dataset.schema)


@pytest.mark.parametrize(
    "table, keys",
    [
        ("pet_details", []),
        ("dog_breeds", ["breed_id"]),
        ("customers", ["customer_id"]),
        ("orders", ["order_id"]),
        ("order_lines", ["order_id", "line_number"]),
        ("products", ["product_id"]),
        ("product_categories", []),
    ],
)
def test_key_flags_of_the_sample_catalogue(sample_client, table, keys):
    dataset = sample_client.entities.get(DatasetUrn.from_string(dataset_urn(table)))
    base = [f._base_schema_field() for f in dataset.schema]
    assert all(isinstance(b, sc.SchemaFieldClass) for b in base)
    assert [b.fieldPath for b in base if b.isPartOfKey] == keys


def test_unknown_dataset_is_a_clear_not_found_error(sample_client):
    urn = DatasetUrn.from_string(dataset_urn("no_such_table"))
    with pytest.raises(EntityNotFoundError, match=r"quendal\.analytics\.no_such_table"):
        sample_client.entities.get(urn)


@pytest.mark.parametrize(
    "table, percentile",
    [("dog_breeds", 120), ("pet_details", 85), ("products", 55.5), ("product_categories", None),
     ("no_such_table", None)],
)
def test_usage_features_aspect(sample_client, table, percentile):
    aspect = sample_client._graph.get_aspect(dataset_urn(table), sc.UsageFeaturesClass)
    if percentile is None:
        assert aspect is None
    else:
        assert isinstance(aspect, sc.UsageFeaturesClass)
        assert aspect.queryCountPercentileLast30Days == percentile


def test_get_aspect_of_a_class_that_is_no_aspect_is_none(sample_client):
    assert sample_client._graph.get_aspect(dataset_urn("orders"), sc.SchemaFieldClass) is None
    assert sample_client._graph.get_aspect(dataset_urn("orders"), dict) is None


def test_query_entity_aspects(sample_client):
    graph = sample_client._graph
    query = graph.get_entity_semityped("urn:qz:query:pets_with_breeds")
    properties, platform = query.get("queryProperties"), query.get("dataPlatformInstance")
    assert isinstance(properties, sc.QueryPropertiesClass)
    assert properties.statement.value.startswith("SELECT p.pet_name, b.breed_name")
    assert properties.source == "SYSTEM"
    assert (platform.platform, platform.instance) == ("urn:qz:dataPlatform:snowflake", None)
    # A query whose platform the catalogue does not know lacks that aspect.
    assert "dataPlatformInstance" not in graph.get_entity_semityped("urn:qz:query:orders_export")
    assert graph.get_entity_semityped("urn:qz:query:never_ran") == {}
