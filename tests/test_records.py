"""The semantic model record classes: their shape and how they validate."""

import dataclasses
import json
import typing
from typing import Any, List, Literal, Optional

import pydantic
import pytest
import typing_extensions
import yaml
from pydantic_core import PydanticUndefined

from nexorum_semantic_agent import semantic_model as sm

CLASSES = [
    "BaseTable", "PrimaryKey", "CortexSearchService", "Dimension", "TimeDimension", "Fact",
    "Filter", "Metric", "RelationshipColumn", "Relationship", "LogicalTable", "SemanticModel",
]
REQUIRED = PydanticUndefined

# (field, annotation, default) in declaration order.
COLUMN_FIELDS = [
    ("name", str, REQUIRED),
    ("expr", str, REQUIRED),
    ("data_type", str, REQUIRED),
    ("synonyms", Optional[List[str]], None),
    ("description", Optional[str], None),
    ("unique", Optional[bool], None),
    ("sample_values", Optional[List[Any]], None),
]
FIELDS = {
    "BaseTable": [("database", str, REQUIRED), ("schema_name", str, REQUIRED), ("table", str, REQUIRED)],
    "PrimaryKey": [("columns", List[str], REQUIRED)],
    "CortexSearchService": [
        ("service", str, REQUIRED),
        ("literal_column", Optional[str], None),
        ("database", Optional[str], None),
        ("schema_name", Optional[str], None),
    ],
    "Dimension": COLUMN_FIELDS + [
        ("cortex_search_service", Optional[sm.CortexSearchService], None),
        ("is_enum", Optional[bool], None),
    ],
    "TimeDimension": COLUMN_FIELDS,
    "Fact": COLUMN_FIELDS,
    "Filter": [COLUMN_FIELDS[i] for i in (0, 1, 3, 4)],
    "Metric": [COLUMN_FIELDS[i] for i in (0, 1, 2, 3, 4, 6)],
    "RelationshipColumn": [("left_column", str, REQUIRED), ("right_column", str, REQUIRED)],
    "Relationship": [
        ("name", str, REQUIRED),
        ("left_table", str, REQUIRED),
        ("right_table", str, REQUIRED),
        ("relationship_columns", List[sm.RelationshipColumn], REQUIRED),
        ("join_type", Literal["left_outer", "inner"], REQUIRED),
        ("relationship_type", Literal["many_to_one", "one_to_one"], REQUIRED),
    ],
    "LogicalTable": [
        ("name", str, REQUIRED),
        ("description", Optional[str], None),
        ("base_table", sm.BaseTable, REQUIRED),
        ("primary_key", Optional[sm.PrimaryKey], None),
        ("dimensions", Optional[List[sm.Dimension]], None),
        ("time_dimensions", Optional[List[sm.TimeDimension]], None),
        ("facts", Optional[List[sm.Fact]], None),
        ("metrics", Optional[List[sm.Metric]], None),
        ("filters", Optional[List[sm.Filter]], None),
    ],
    "SemanticModel": [
        ("name", str, REQUIRED),
        ("description", Optional[str], None),
        ("tables", List[sm.LogicalTable], REQUIRED),
        ("relationships", Optional[List[sm.Relationship]], None),
    ],
}
ALIASED = ("BaseTable", "CortexSearchService")


class PlainRecord(pydantic.BaseModel):
    """What pydantic puts on a record class of its own accord."""

    value: Optional[int] = None


BASE = {"database": "SHOP", "schema": "PUBLIC", "table": "ORDERS"}


def relationship(**changes):
    data = {
        "name": "orders_customers",
        "left_table": "orders",
        "right_table": "customers",
        "relationship_columns": [{"left_column": "CUSTOMER_ID", "right_column": "ID"}],
        "join_type": "left_outer",
        "relationship_type": "many_to_one",
    }
    return {**data, **changes}


# --- module and class shape -------------------------------------------------


def test_module_binds_its_imports_then_the_classes():
    assert [k for k in vars(sm) if not k.startswith("__")] == [
        "Any", "List", "Literal", "Optional", "pydantic", "yaml", "BaseModel", "Field", "Self", *CLASSES,
    ]
    assert sm.__doc__ is None


@pytest.mark.parametrize(
    "name, expected",
    [
        ("Any", typing.Any), ("List", typing.List), ("Literal", typing.Literal), ("Optional", typing.Optional),
        ("pydantic", pydantic), ("yaml", yaml), ("BaseModel", pydantic.BaseModel), ("Field", pydantic.Field),
        ("Self", typing_extensions.Self),
    ],
)
def test_imported_names_are_the_real_objects(name, expected):
    assert getattr(sm, name) is expected


@pytest.mark.parametrize("name", CLASSES)
def test_record_class_is_a_plain_pydantic_model(name):
    cls = getattr(sm, name)
    assert cls.__bases__ == (pydantic.BaseModel,)
    assert type(cls) is type(pydantic.BaseModel)
    assert (cls.__name__, cls.__qualname__, cls.__module__) == (name, name, sm.__name__)
    assert cls.__doc__ is None
    assert cls.model_config == ({"serialize_by_alias": True} if name in ALIASED else {})
    decorators = cls.__pydantic_decorators__
    # no validators, serializers or computed fields
    assert not any(getattr(decorators, f.name) for f in dataclasses.fields(decorators))
    methods = {"to_yaml", "from_yaml"} if name == "SemanticModel" else set()
    assert set(vars(cls)) - set(vars(PlainRecord)) == methods


@pytest.mark.parametrize("name", CLASSES)
def test_record_fields(name):
    cls = getattr(sm, name)
    expected = FIELDS[name]
    annotations = vars(cls)["__annotations__"]
    assert list(annotations) == [f for f, _, _ in expected]
    # repr tells typing's forms (typing.Optional[typing.List[str]]) from list[str] or str | None.
    assert [repr(a) for a in annotations.values()] == [repr(a) for _, a, _ in expected]
    assert list(annotations.values()) == [a for _, a, _ in expected]
    assert [
        (f, info.annotation, info.default, info.is_required(), info.alias) for f, info in cls.model_fields.items()
    ] == [
        (f, a, d, d is REQUIRED, "schema" if f == "schema_name" else None) for f, a, d in expected
    ]


# --- the "schema" alias ------------------------------------------------------

BUILDERS = {
    "keywords": lambda cls, data: cls(**data),
    "model_validate": lambda cls, data: cls.model_validate(data),
}


@pytest.mark.parametrize("build", BUILDERS.values(), ids=BUILDERS.keys())
@pytest.mark.parametrize(
    "data, schema_name",
    [
        ({"database": "D", "schema": "S", "table": "T"}, "S"),
        ({"database": "D", "schema": "S", "schema_name": "X", "table": "T"}, "S"),
        ({"database": "D", "schema_name": "S", "table": "T"}, None),
    ],
)
def test_base_table_reads_schema_only_from_its_alias(build, data, schema_name):
    if schema_name is None:
        with pytest.raises(pydantic.ValidationError) as caught:
            build(sm.BaseTable, data)
        assert [(e["type"], e["loc"]) for e in caught.value.errors()] == [("missing", ("schema",))]
    else:
        assert build(sm.BaseTable, data).schema_name == schema_name


@pytest.mark.parametrize("build", BUILDERS.values(), ids=BUILDERS.keys())
def test_search_service_drops_schema_name_as_an_unknown_key(build):
    service = build(sm.CortexSearchService, {"service": "svc", "schema_name": "S"})
    assert service.schema_name is None
    assert service.model_dump() == {"service": "svc", "literal_column": None, "database": None, "schema": None}
    assert build(sm.CortexSearchService, {"service": "svc", "schema": "S"}).schema_name == "S"


def aliased_model():
    service = {"service": "svc", "database": "D", "schema": "SEARCH"}
    dimension = {"name": "C", "expr": "C", "data_type": "VARCHAR", "cortex_search_service": service}
    table = {"name": "orders", "base_table": BASE, "dimensions": [dimension]}
    return sm.SemanticModel(name="m", tables=[table])


DUMPS = {
    "model_dump": lambda r: r.model_dump(),
    "model_dump json": lambda r: r.model_dump(mode="json"),
    "model_dump exclude_defaults": lambda r: r.model_dump(exclude_defaults=True),
    "model_dump_json": lambda r: json.loads(r.model_dump_json()),
    "model_dump_json exclude_defaults": lambda r: json.loads(r.model_dump_json(exclude_defaults=True)),
}
# (record, path to a BaseTable or CortexSearchService in its dump, value of "schema")
ALIAS_PLACES = {
    "base table": (lambda m: m.tables[0].base_table, (), "PUBLIC"),
    "search service": (lambda m: m.tables[0].dimensions[0].cortex_search_service, (), "SEARCH"),
    "base table in table": (lambda m: m.tables[0], ("base_table",), "PUBLIC"),
    "base table in model": (lambda m: m, ("tables", 0, "base_table"), "PUBLIC"),
    "service in model": (lambda m: m, ("tables", 0, "dimensions", 0, "cortex_search_service"), "SEARCH"),
}


@pytest.mark.parametrize("dump", DUMPS.values(), ids=DUMPS.keys())
@pytest.mark.parametrize("pick, path, value", ALIAS_PLACES.values(), ids=ALIAS_PLACES.keys())
def test_dumps_write_schema_under_its_alias_at_every_depth(dump, pick, path, value):
    data = dump(pick(aliased_model()))
    for step in path:
        data = data[step]
    assert data["schema"] == value
    assert "schema_name" not in data


def test_attributes_use_field_names_and_assignment_is_not_validated():
    table = sm.LogicalTable(name="orders", base_table=sm.BaseTable(**BASE))
    assert table.primary_key is None
    table.primary_key = sm.PrimaryKey(columns=["ORDER_ID"])
    table.base_table.schema_name = "SALES"
    assert table.model_dump(exclude_defaults=True) == {
        "name": "orders",
        "base_table": {"database": "SHOP", "schema": "SALES", "table": "ORDERS"},
        "primary_key": {"columns": ["ORDER_ID"]},
    }
    table.description = 42  # not validated
    assert table.description == 42


def test_nested_instances_are_kept_not_copied():
    base = sm.BaseTable(**BASE)
    key = sm.PrimaryKey(columns=["ORDER_ID"])
    table = sm.LogicalTable(name="orders", base_table=base, primary_key=key, dimensions=[])
    model = sm.SemanticModel(name="m", tables=[table])
    assert table.base_table is base and table.primary_key is key
    assert model.tables[0] is table
    from_mapping = sm.LogicalTable(name="orders", base_table=BASE)
    assert type(from_mapping.base_table) is sm.BaseTable


# --- lax and failing inputs --------------------------------------------------

DIM = {"name": "STATUS", "expr": "STATUS", "data_type": "VARCHAR"}


@pytest.mark.parametrize(
    "cls, data, field, value",
    [
        (sm.Dimension, {**DIM, "unique": 1}, "unique", True),
        (sm.Dimension, {**DIM, "is_enum": "false"}, "is_enum", False),
        (sm.PrimaryKey, {"columns": ("A", "B")}, "columns", ["A", "B"]),
        (sm.Fact, {**DIM, "sample_values": [1, "a", None, 2.5, True, {"k": [1]}]},
         "sample_values", [1, "a", None, 2.5, True, {"k": [1]}]),
    ],
)
def test_validation_is_lax(cls, data, field, value):
    got = getattr(cls.model_validate(data), field)
    assert got == value and type(got) is type(value)


@pytest.mark.parametrize(
    "cls, data, loc",
    [
        (sm.BaseTable, {"database": "D", "schema": "S"}, ("table",)),
        (sm.Dimension, {**DIM, "name": None}, ("name",)),
        (sm.Fact, {**DIM, "data_type": 5}, ("data_type",)),
        (sm.Filter, {"name": "F", "expr": 1.5}, ("expr",)),
        (sm.PrimaryKey, {"columns": {"A": 1}}, ("columns",)),
        (sm.PrimaryKey, {"columns": "A"}, ("columns",)),
        (sm.PrimaryKey, {"columns": ["A", 1]}, ("columns", 1)),
        (sm.Dimension, {**DIM, "synonyms": ["ok", 3]}, ("synonyms", 1)),
        (sm.Dimension, {**DIM, "unique": "maybe"}, ("unique",)),
        (sm.Dimension, {**DIM, "cortex_search_service": {"database": "D"}}, ("cortex_search_service", "service")),
        (sm.LogicalTable, {"name": "t"}, ("base_table",)),
        (sm.LogicalTable, {"name": "t", "base_table": BASE, "dimensions": [{"name": "a", "expr": "a"}]},
         ("dimensions", 0, "data_type")),
        (sm.LogicalTable, {"name": "t", "base_table": BASE, "facts": {"name": "a"}}, ("facts",)),
        (sm.SemanticModel, {"name": "m"}, ("tables",)),
        (sm.SemanticModel, {"name": "m", "tables": None}, ("tables",)),
        (sm.SemanticModel, {"name": "m", "tables": [], "relationships": [relationship(relationship_columns=[{"left_column": "A"}])]},
         ("relationships", 0, "relationship_columns", 0, "right_column")),
    ],
)
def test_failing_input_is_reported_at_its_location(cls, data, loc):
    with pytest.raises(pydantic.ValidationError) as caught:
        cls.model_validate(data)
    assert [e["loc"] for e in caught.value.errors()] == [loc]


def test_every_failing_field_is_listed():
    data = {"tables": [{"name": 1, "base_table": {"database": "D", "table": "T"}}], "relationships": [{}]}
    with pytest.raises(pydantic.ValidationError) as caught:
        sm.SemanticModel(**data)
    locs = {e["loc"] for e in caught.value.errors()}
    assert {("name",), ("tables", 0, "name"), ("tables", 0, "base_table", "schema")} <= locs
    assert ("relationships", 0, "join_type") in locs


@pytest.mark.parametrize("join_type", ["left_outer", "inner"])
@pytest.mark.parametrize("relationship_type", ["many_to_one", "one_to_one"])
def test_literal_values_accepted(join_type, relationship_type):
    rel = sm.Relationship(**relationship(join_type=join_type, relationship_type=relationship_type))
    assert (rel.join_type, rel.relationship_type) == (join_type, relationship_type)


@pytest.mark.parametrize(
    "field, value",
    [
        ("join_type", "LEFT_OUTER"), ("join_type", "Inner"), ("join_type", "left"), ("join_type", "outer"),
        ("join_type", ""), ("join_type", None), ("relationship_type", "many_to_many"),
        ("relationship_type", "One_to_one"), ("relationship_type", "one_to_many"),
    ],
)
def test_literal_values_outside_the_set_fail(field, value):
    with pytest.raises(pydantic.ValidationError) as caught:
        sm.Relationship(**relationship(**{field: value}))
    assert [e["loc"] for e in caught.value.errors()] == [(field,)]


# --- unknown keys and kept values ---------------------------------------------


def test_unknown_keys_are_dropped_at_every_depth():
    clean = {
        "name": "m",
        "tables": [{
            "name": "orders",
            "base_table": BASE,
            "dimensions": [{**DIM, "cortex_search_service": {"service": "svc"}}],
            "metrics": [{"name": "REVENUE", "expr": "SUM(AMOUNT)", "data_type": "NUMBER"}],
            "filters": [{"name": "OPEN", "expr": "STATUS = 'open'"}],
        }],
        "relationships": [relationship()],
    }
    noisy = json.loads(json.dumps(clean))
    noisy["version"] = 2
    table = noisy["tables"][0]
    table["owner"] = "me"
    table["base_table"]["schema_name"] = "OTHER"
    table["dimensions"][0]["kind"] = "x"
    table["dimensions"][0]["cortex_search_service"]["warehouse"] = "WH"
    table["metrics"][0]["unique"] = True  # Metric has no unique
    table["filters"][0]["data_type"] = "BOOLEAN"  # Filter has no data_type
    noisy["relationships"][0]["relationship_columns"][0]["note"] = "n"

    model = sm.SemanticModel.model_validate(noisy)
    assert model.model_dump(exclude_defaults=True) == clean
    metric, filter_ = model.tables[0].metrics[0], model.tables[0].filters[0]
    assert not hasattr(metric, "unique") and not hasattr(filter_, "data_type")
    assert model.model_extra is None
    assert "unique" not in metric.model_dump() and "data_type" not in filter_.model_dump()


TABLE = {"name": "t", "base_table": BASE}


@pytest.mark.parametrize(
    "cls, data, field",
    [
        (sm.Dimension, {**DIM, "is_enum": False}, "is_enum"),
        (sm.Dimension, {**DIM, "unique": False}, "unique"),
        (sm.Dimension, {**DIM, "synonyms": []}, "synonyms"),
        (sm.Dimension, {**DIM, "description": ""}, "description"),
        (sm.Fact, {**DIM, "sample_values": [None]}, "sample_values"),
        (sm.LogicalTable, {**TABLE, "dimensions": []}, "dimensions"),
        (sm.LogicalTable, {**TABLE, "primary_key": {"columns": []}}, "primary_key"),
        (sm.SemanticModel, {"name": "m", "tables": [], "relationships": []}, "relationships"),
    ],
)
def test_falsy_values_that_differ_from_the_default_are_kept(cls, data, field):
    record = cls.model_validate(data)
    assert getattr(record, field) is not None
    assert record.model_dump(exclude_defaults=True)[field] == data[field]


def test_records_do_no_cross_record_checks():
    table = {**TABLE, "primary_key": {"columns": ["NOT_A_COLUMN"]}, "dimensions": []}
    model = sm.SemanticModel(
        name="m",
        tables=[table, table],  # duplicate names
        relationships=[relationship(left_table="absent", right_table="missing", relationship_columns=[])],
    )
    assert [t.name for t in model.tables] == ["t", "t"]
    assert sm.SemanticModel(name="m", tables=[]).tables == []
