"""The YAML document and the JSON texts of a semantic model."""

import copy
import datetime
import inspect
import json
import typing
from typing import List

import pydantic
import pytest
import typing_extensions
import yaml

from nexorum_semantic_agent import semantic_model as sm
from nexorum_semantic_agent.semantic_model import SemanticModel

BASE = {"database": "SHOP", "schema": "PUBLIC", "table": "ORDERS"}
RELATIONSHIP = {
    "name": "orders_to_customers",
    "left_table": "orders",
    "right_table": "customers",
    "relationship_columns": [{"left_column": "CUSTOMER_ID", "right_column": "ID"}],
    "join_type": "left_outer",
    "relationship_type": "many_to_one",
}

# Every field of every record holds a value.
FULL = {
    "name": "shop",
    "description": "Orders of the web shop, in Zürich",
    "tables": [{
        "name": "orders",
        "description": "One row per order",
        "base_table": BASE,
        "primary_key": {"columns": ["ORDER_ID"]},
        "dimensions": [{
            "name": "STATUS", "expr": "STATUS", "data_type": "VARCHAR", "synonyms": ["state"],
            "description": "Order status", "unique": False, "sample_values": ["open", "yes", None],
            "cortex_search_service": {"service": "status_search", "literal_column": "STATUS",
                                      "database": "SHOP", "schema": "SEARCH"},
            "is_enum": True,
        }],
        "time_dimensions": [{
            "name": "ORDERED_AT", "expr": "ORDERED_AT", "data_type": "DATE", "synonyms": ["order date"],
            "description": "Day of the order", "unique": False, "sample_values": ["2024-01-31"],
        }],
        "facts": [{
            "name": "AMOUNT", "expr": "AMOUNT", "data_type": "NUMBER(10,2)", "synonyms": [],
            "description": "", "unique": True, "sample_values": [10, 2.5],
        }],
        "metrics": [{
            "name": "REVENUE", "expr": "SUM(AMOUNT)", "data_type": "NUMBER", "synonyms": ["sales"],
            "description": "Total amount", "sample_values": [100],
        }],
        "filters": [{"name": "OPEN_ONLY", "expr": "STATUS = 'open'", "synonyms": ["open orders"],
                     "description": "Orders not yet closed"}],
    }],
    "relationships": [RELATIONSHIP],
}

FULL_YAML = """\
name: shop
description: "Orders of the web shop, in Z\\xFCrich"
tables:
- name: orders
  description: One row per order
  base_table:
    database: SHOP
    schema: PUBLIC
    table: ORDERS
  primary_key:
    columns:
    - ORDER_ID
  dimensions:
  - name: STATUS
    expr: STATUS
    data_type: VARCHAR
    synonyms:
    - state
    description: Order status
    unique: false
    sample_values:
    - open
    - 'yes'
    - null
    cortex_search_service:
      service: status_search
      literal_column: STATUS
      database: SHOP
      schema: SEARCH
    is_enum: true
  time_dimensions:
  - name: ORDERED_AT
    expr: ORDERED_AT
    data_type: DATE
    synonyms:
    - order date
    description: Day of the order
    unique: false
    sample_values:
    - '2024-01-31'
  facts:
  - name: AMOUNT
    expr: AMOUNT
    data_type: NUMBER(10,2)
    synonyms: []
    description: ''
    unique: true
    sample_values:
    - 10
    - 2.5
  metrics:
  - name: REVENUE
    expr: SUM(AMOUNT)
    data_type: NUMBER
    synonyms:
    - sales
    description: Total amount
    sample_values:
    - 100
  filters:
  - name: OPEN_ONLY
    expr: STATUS = 'open'
    synonyms:
    - open orders
    description: Orders not yet closed
relationships:
- name: orders_to_customers
  left_table: orders
  right_table: customers
  relationship_columns:
  - left_column: CUSTOMER_ID
    right_column: ID
  join_type: left_outer
  relationship_type: many_to_one
"""

COLUMN = {"name": "C", "expr": "C", "data_type": "VARCHAR"}
# Every record present, each with its required fields only.
SPARSE = {
    "name": "m",
    "tables": [{
        "name": "t",
        "base_table": BASE,
        "primary_key": {"columns": ["C"]},
        "dimensions": [{**COLUMN, "cortex_search_service": {"service": "svc"}}],
        "time_dimensions": [COLUMN],
        "facts": [COLUMN],
        "metrics": [COLUMN],
        "filters": [{"name": "F", "expr": "C > 0"}],
    }],
    "relationships": [RELATIONSHIP],
}

# The same records with every optional field written as an explicit null.
SPARSE_WITH_NULLS_YAML = """\
name: m
description: null
tables:
- name: t
  description: null
  base_table: {database: SHOP, schema: PUBLIC, table: ORDERS}
  primary_key: {columns: [C]}
  dimensions:
  - name: C
    expr: C
    data_type: VARCHAR
    synonyms: null
    description: null
    unique: null
    sample_values: null
    cortex_search_service: {service: svc, literal_column: null, database: null, schema: null}
    is_enum: null
  time_dimensions:
  - {name: C, expr: C, data_type: VARCHAR, synonyms: null, description: null, unique: null, sample_values: null}
  facts:
  - {name: C, expr: C, data_type: VARCHAR, synonyms: ~, description: ~, unique: ~, sample_values: ~}
  metrics:
  - {name: C, expr: C, data_type: VARCHAR, synonyms: null, description: null, sample_values: null}
  filters:
  - {name: F, expr: C > 0, synonyms: null, description: null}
relationships:
- name: orders_to_customers
  left_table: orders
  right_table: customers
  relationship_columns: [{left_column: CUSTOMER_ID, right_column: ID}]
  join_type: left_outer
  relationship_type: many_to_one
"""

# What the generator builds: lists always given, descriptions and keys only sometimes.
GENERATED = {
    "name": "semantic_model",
    "tables": [
        {
            "name": "orders",
            "description": "Customer orders",
            "base_table": BASE,
            "dimensions": [{"name": "STATUS", "expr": "STATUS", "data_type": "VARCHAR", "is_enum": True}],
            "time_dimensions": [{"name": "ORDERED_AT", "expr": "ORDERED_AT", "data_type": "TIMESTAMP_NTZ",
                                 "description": "When the order was placed"}],
            "facts": [{"name": "AMOUNT", "expr": "AMOUNT", "data_type": "NUMBER"}],
        },
        {
            "name": "customers",
            "base_table": {"database": "SHOP", "schema": "PUBLIC", "table": "CUSTOMERS"},
            "primary_key": {"columns": ["ID"]},
            "dimensions": [{"name": "ID", "expr": "ID", "data_type": "VARCHAR", "is_enum": False}],
            "time_dimensions": [],
            "facts": [],
        },
    ],
    "relationships": [RELATIONSHIP],
}

DATED = {
    "name": "m",
    "tables": [{**SPARSE["tables"][0], "time_dimensions": [
        {**COLUMN, "sample_values": [datetime.date(2024, 2, 29), datetime.datetime(2024, 1, 31, 10, 30), None]},
    ]}],
}

MODELS = {"full": FULL, "sparse": SPARSE, "generated": GENERATED, "dated": DATED}

LOGICAL_TABLE_KEYS = ["name", "description", "base_table", "primary_key", "dimensions", "time_dimensions",
                      "facts", "metrics", "filters"]
DIMENSION_KEYS = ["name", "expr", "data_type", "synonyms", "description", "unique", "sample_values",
                  "cortex_search_service", "is_enum"]
COLUMN_KEYS = DIMENSION_KEYS[:7]
# (path in the document, keys of a fully set record, keys of a record holding only its required fields)
PLACES = {
    "root": ((), ["name", "description", "tables", "relationships"], ["name", "tables", "relationships"]),
    "table": (("tables", 0), LOGICAL_TABLE_KEYS,
              ["name", "base_table", "primary_key", "dimensions", "time_dimensions", "facts", "metrics", "filters"]),
    "base_table": (("tables", 0, "base_table"), ["database", "schema", "table"], ["database", "schema", "table"]),
    "primary_key": (("tables", 0, "primary_key"), ["columns"], ["columns"]),
    "dimension": (("tables", 0, "dimensions", 0), DIMENSION_KEYS, ["name", "expr", "data_type", "cortex_search_service"]),
    "search service": (("tables", 0, "dimensions", 0, "cortex_search_service"),
                       ["service", "literal_column", "database", "schema"], ["service"]),
    "time dimension": (("tables", 0, "time_dimensions", 0), COLUMN_KEYS, ["name", "expr", "data_type"]),
    "fact": (("tables", 0, "facts", 0), COLUMN_KEYS, ["name", "expr", "data_type"]),
    "metric": (("tables", 0, "metrics", 0), ["name", "expr", "data_type", "synonyms", "description", "sample_values"],
               ["name", "expr", "data_type"]),
    "filter": (("tables", 0, "filters", 0), ["name", "expr", "synonyms", "description"], ["name", "expr"]),
    "relationship": (("relationships", 0), list(RELATIONSHIP), list(RELATIONSHIP)),
    "relationship column": (("relationships", 0, "relationship_columns", 0), ["left_column", "right_column"],
                            ["left_column", "right_column"]),
}


def model(data):
    return SemanticModel.model_validate(copy.deepcopy(data))


def reversed_keys(value):
    """The same data with every mapping's keys in reverse order."""
    if isinstance(value, dict):
        return {k: reversed_keys(value[k]) for k in reversed(list(value))}
    if isinstance(value, list):
        return [reversed_keys(v) for v in value]
    return value


def dig(data, path):
    for step in path:
        data = data[step]
    return data


def null_keys(value, path=()):
    """Paths of mapping keys that hold null, anywhere in the data."""
    found = []
    if isinstance(value, dict):
        for k, v in value.items():
            found += [path + (k,)] if v is None else null_keys(v, path + (k,))
    elif isinstance(value, list):
        for i, v in enumerate(value):
            found += null_keys(v, path + (i,))
    return found


# --- the written document ------------------------------------------------------


def test_golden_document():
    assert model(FULL).to_yaml() == FULL_YAML


@pytest.mark.parametrize("path, keys, _", PLACES.values(), ids=PLACES.keys())
def test_keys_stand_in_field_order(path, keys, _):
    document = yaml.safe_load(model(reversed_keys(FULL)).to_yaml())
    assert list(dig(document, path)) == keys


@pytest.mark.parametrize(
    "source",
    [lambda: model(SPARSE), lambda: SemanticModel.from_yaml(SPARSE_WITH_NULLS_YAML)],
    ids=["unset", "explicit nulls"],
)
@pytest.mark.parametrize("path, _, keys", PLACES.values(), ids=PLACES.keys())
def test_default_valued_fields_are_left_out_at_every_depth(source, path, _, keys):
    document = yaml.safe_load(source().to_yaml())
    assert list(dig(document, path)) == keys
    assert null_keys(document) == []


def test_explicit_nulls_leave_no_trace_on_rewrite():
    assert SemanticModel.from_yaml(SPARSE_WITH_NULLS_YAML).to_yaml() == model(SPARSE).to_yaml()


@pytest.mark.parametrize(
    "data, path, value",
    [
        ({**SPARSE["tables"][0], "dimensions": []}, ("dimensions",), []),
        ({**SPARSE["tables"][0], "dimensions": [{**COLUMN, "is_enum": False}]}, ("dimensions", 0, "is_enum"), False),
        ({**SPARSE["tables"][0], "description": ""}, ("description",), ""),
        ({**SPARSE["tables"][0], "facts": [{**COLUMN, "sample_values": [None, 0]}]},
         ("facts", 0, "sample_values"), [None, 0]),
    ],
    ids=["empty list", "false", "empty string", "null in sample_values"],
)
def test_falsy_values_are_written(data, path, value):
    document = yaml.safe_load(model({"name": "m", "tables": [data]}).to_yaml())
    assert dig(document["tables"][0], path) == value


def test_none_dimensions_are_not_written():
    document = yaml.safe_load(model({"name": "m", "tables": [{"name": "t", "base_table": BASE}]}).to_yaml())
    assert document == {"name": "m", "tables": [{"name": "t", "base_table": BASE}]}


@pytest.mark.parametrize(
    "text",
    [
        "Zürich ☃ naïve",
        "yes",
        "null",
        "123",
        "- not a list",
        "key: value",
        "  leading and trailing  ",
        "first line\nsecond line\n",
        "a rather long description " * 8,
    ],
)
def test_awkward_texts_read_back(text):
    m = model({"name": "m", "description": text, "tables": []})
    assert SemanticModel.from_yaml(m.to_yaml()).description == text


@pytest.mark.parametrize("name", ["full", "sparse", "generated"])
def test_document_reads_back_to_an_equal_model(name):
    m = model(MODELS[name])
    assert SemanticModel.from_yaml(m.to_yaml()) == m


@pytest.mark.parametrize(
    "scalar, value, iso",
    [
        ("2024-02-29", datetime.date(2024, 2, 29), "2024-02-29"),
        ("2024-01-31 10:30:00", datetime.datetime(2024, 1, 31, 10, 30), "2024-01-31T10:30:00"),
    ],
)
def test_timestamps_in_sample_values_are_read_as_dates_and_written_as_iso_strings(scalar, value, iso):
    text = (
        "name: m\ntables:\n- name: t\n  base_table: {database: D, schema: S, table: T}\n"
        f"  time_dimensions:\n  - {{name: D, expr: D, data_type: DATE, sample_values: [{scalar}, x]}}\n"
    )
    m = SemanticModel.from_yaml(text)
    read = m.tables[0].time_dimensions[0].sample_values
    assert read == [value, "x"] and type(read[0]) is type(value)
    document = yaml.safe_load(m.to_yaml())
    assert document["tables"][0]["time_dimensions"][0]["sample_values"] == [iso, "x"]


# --- reading ---------------------------------------------------------------------


def test_from_yaml_on_a_subclass_returns_the_subclass():
    class Custom(SemanticModel):
        pass

    text = model(GENERATED).to_yaml()
    assert type(Custom.from_yaml(text)) is Custom
    assert type(SemanticModel.from_yaml(text)) is SemanticModel


@pytest.mark.parametrize(
    "text, locs",
    [
        ("", [()]),
        ("# only a comment\n", [()]),
        ("\n\n", [()]),
        ("---\n", [()]),
        ("- name: m\n  tables: []\n", [()]),
        ("semantic_model\n", [()]),
        ("tables: []\n", [("name",)]),
        ("name: m\n", [("tables",)]),
        ("name: m\ntables: {}\n", [("tables",)]),
        ("name: m\ntables:\n- name: t\n  base_table: {database: D, schema_name: S, table: T}\n",
         [("tables", 0, "base_table", "schema")]),
        ("name: m\ntables: []\nrelationships:\n- " + json.dumps({**RELATIONSHIP, "join_type": "INNER"}) + "\n",
         [("relationships", 0, "join_type")]),
    ],
    ids=["empty", "comment", "blank lines", "empty document", "sequence", "scalar", "no name", "no tables",
         "tables mapping", "schema_name", "literal"],
)
def test_invalid_models_fail_with_pydantic_error(text, locs):
    with pytest.raises(pydantic.ValidationError) as caught:
        SemanticModel.from_yaml(text)
    assert [e["loc"] for e in caught.value.errors()] == locs


@pytest.mark.parametrize(
    "text, error",
    [
        ("name: a\ntables: []\n---\nname: b\ntables: []\n", yaml.composer.ComposerError),
        ("name: !custom a\ntables: []\n", yaml.constructor.ConstructorError),
        ("!!python/object/apply:os.system ['echo unsafe']\n", yaml.constructor.ConstructorError),
        ("name: !!python/name:builtins.print\ntables: []\n", yaml.constructor.ConstructorError),
        ("name: [unclosed\ntables: []\n", yaml.MarkedYAMLError),
        ("name: a\n\ttables: []\n", yaml.MarkedYAMLError),
    ],
    ids=["two documents", "unknown tag", "python object", "python name", "unclosed flow", "tab indent"],
)
def test_texts_that_are_not_one_safe_yaml_document_fail_with_pyyaml_error(text, error):
    with pytest.raises(yaml.YAMLError) as caught:
        SemanticModel.from_yaml(text)
    assert isinstance(caught.value, error)


# --- the JSON texts ----------------------------------------------------------------


@pytest.mark.parametrize("indent", [None, 2], ids=["request", "log line"])
@pytest.mark.parametrize("name", MODELS)
def test_yaml_and_json_hold_the_same_tree(name, indent):
    m = model(MODELS[name])
    text = m.model_dump_json(indent=indent, exclude_defaults=True)
    assert ("\n" in text) == (indent is not None)
    from_json = json.loads(text)
    from_yaml = yaml.safe_load(m.to_yaml())
    # json.dumps keeps key order, so equal texts mean equal keys, values and order.
    assert json.dumps(from_yaml) == json.dumps(from_json)


def test_prompt_json_of_a_table_keeps_every_field_as_null():
    table = model(GENERATED).tables[0]
    text = table.model_dump_json(indent=2)
    assert '\n  "primary_key": null,\n' in text
    data = json.loads(text)
    assert list(data) == LOGICAL_TABLE_KEYS
    assert [data[k] for k in ("primary_key", "metrics", "filters")] == [None, None, None]
    assert list(data["base_table"]) == ["database", "schema", "table"]
    assert data["dimensions"][0] == {
        "name": "STATUS", "expr": "STATUS", "data_type": "VARCHAR", "synonyms": None, "description": None,
        "unique": None, "sample_values": None, "cortex_search_service": None, "is_enum": True,
    }


def test_prompt_json_of_a_table_list():
    tables = model(GENERATED).tables
    raw = pydantic.TypeAdapter(List[sm.LogicalTable]).dump_json(tables)
    text = raw.decode("utf-8")
    assert "\n" not in text and "schema_name" not in text
    data = json.loads(text)
    assert [list(t) for t in data] == [LOGICAL_TABLE_KEYS, LOGICAL_TABLE_KEYS]
    assert [t["base_table"]["schema"] for t in data] == ["PUBLIC", "PUBLIC"]
    assert [t["primary_key"] for t in data] == [None, {"columns": ["ID"]}]


# --- the two methods ------------------------------------------------------------------


def test_to_yaml_signature():
    method = SemanticModel.to_yaml
    assert (method.__name__, method.__qualname__, method.__module__) == (
        "to_yaml", "SemanticModel.to_yaml", sm.__name__)
    signature = inspect.signature(method)
    assert str(signature) == "(self) -> str"
    assert signature.return_annotation is str
    assert typing.get_type_hints(method) == {"return": str}
    bound = model(SPARSE).to_yaml
    assert str(inspect.signature(bound)) == "() -> str"
    assert bound() == model(SPARSE).to_yaml()


def test_from_yaml_signature():
    assert isinstance(vars(SemanticModel)["from_yaml"], classmethod)
    method = SemanticModel.from_yaml
    assert method.__self__ is SemanticModel
    signature = inspect.signature(method)
    assert str(signature) == "(yaml_text: str) -> Self"
    (parameter,) = signature.parameters.values()
    assert (parameter.name, parameter.kind, parameter.annotation, parameter.default) == (
        "yaml_text", inspect.Parameter.POSITIONAL_OR_KEYWORD, str, inspect.Parameter.empty)
    assert signature.return_annotation is typing_extensions.Self
    assert typing.get_type_hints(method) == {"yaml_text": str, "return": typing_extensions.Self}
    unbound = vars(SemanticModel)["from_yaml"].__func__
    assert str(inspect.signature(unbound)) == "(cls, yaml_text: str) -> Self"
    assert SemanticModel.from_yaml(yaml_text="name: m\ntables: []\n") == SemanticModel(name="m", tables=[])
