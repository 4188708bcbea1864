"""Test doubles for the generator: a small in-memory catalogue client built
from the catalogue SDK's own record classes, and a typed language-model
client that answers from a script."""

from types import SimpleNamespace

from nexorum.metadata import schema_classes as sc
from nexorum.metadata.urns import DatasetUrn
from nexorum.sdk.dataset import Dataset, SchemaField
from nexorum.sql_parsing.sqlglot_lineage import JoinInfo, SqlParsingResult

PLATFORM = "urn:qz:dataPlatform:snowflake"


def urn(table, db="db", schema="sch"):
    return f"urn:qz:dataset:(urn:qz:dataPlatform:snowflake,{db}.{schema}.{table},PROD)"


def column(name, kind=sc.StringTypeClass, native="VARCHAR", key=False, description=None):
    return SchemaField(sc.SchemaFieldClass(
        fieldPath=name, nativeDataType=native, type=sc.SchemaFieldDataTypeClass(type=kind()),
        description=description, isPartOfKey=key))


def _names(side):
    return (side,) if isinstance(side, str) else tuple(side)


class Catalogue:
    """What the generator reads from the catalogue client, kept in dicts.

    Every read is recorded in `reads` as (operation, argument)."""

    def __init__(self):
        self.datasets = {}
        self.query_lists = {}
        self.queries = {}
        self.usage = {}
        self.reads = []
        self.entities = SimpleNamespace(get=self._get_dataset)
        self._graph = self

    # -- building the catalogue
    def table(self, name, columns=None, qualified_name=None, display_name=None, description=None,
              popularity=None):
        text = urn(name)
        self.datasets[text] = Dataset(
            urn=DatasetUrn.from_string(text),
            qualified_name=qualified_name if qualified_name is not None else f"db.sch.{name}",
            display_name=display_name if display_name is not None else name,
            description=description,
            schema=columns if columns is not None else [column("id", sc.NumberTypeClass, "NUMBER", key=True)])
        if popularity is not None:
            self.usage[text] = sc.UsageFeaturesClass(queryCountPercentileLast30Days=popularity)
        return DatasetUrn.from_string(text)

    def query(self, qid, listed_for, sql=None, joins=(), subjects=None, aspects=True):
        """A query listed for each table of `listed_for`; `joins` are (left, right) pairs of table names."""
        query_urn = f"urn:qz:query:{qid}"
        sql = sql if sql is not None else f"SELECT * FROM {qid}"
        joins = None if joins is None else [tuple(_names(side) for side in pair) for pair in joins]
        if subjects is None:
            names = list(dict.fromkeys(t for left, right in joins or () for t in (*left, *right))) or list(listed_for)
            subjects = [{"dataset": {"urn": urn(t)}, "schemaField": None} for t in names]
        for table in listed_for:
            self.query_lists.setdefault(urn(table), []).append({"urn": query_urn, "subjects": subjects})
        aspect_map = {}
        if aspects:
            aspect_map = {"queryProperties": sc.QueryPropertiesClass(statement=sc.QueryStatementClass(value=sql)),
                          "dataPlatformInstance": sc.DataPlatformInstanceClass(platform=PLATFORM)}
        parsed = None if joins is None else [
            JoinInfo(left_tables=[urn(t) for t in left], right_tables=[urn(t) for t in right]) for left, right in joins]
        self.queries[query_urn] = (aspect_map, parsed)
        return query_urn

    # -- the client interface
    def _get_dataset(self, dataset_urn):
        self.reads.append(("entity", str(dataset_urn)))
        try:
            return self.datasets[str(dataset_urn)]
        except KeyError:
            raise LookupError(f"no dataset {dataset_urn}") from None

    def execute_graphql(self, document, variables):
        self.reads.append(("graphql", variables))
        value = variables["input"]["orFilters"][0]["and"][0]["values"][0]
        return {"listQueries": {"queries": self.query_lists.get(value, [])[:variables["input"]["count"]]}}

    def get_entity_semityped(self, query_urn):
        self.reads.append(("query", query_urn))
        return dict(self.queries[query_urn][0])

    def parse_sql_lineage(self, **kwargs):
        self.reads.append(("lineage", kwargs))
        query_urn = next(q for q, (aspects, _) in self.queries.items()
                         if aspects and aspects["queryProperties"].statement.value == kwargs["sql"])
        return SqlParsingResult(joins=self.queries[query_urn][1])

    def get_aspect(self, entity_urn, aspect_class):
        self.reads.append(("aspect", entity_urn))
        return self.usage.get(entity_urn)

    def count(self, operation):
        return sum(1 for op, _ in self.reads if op == operation)


class ScriptedModel:
    """Stands in for `instructor`: `from_litellm(completion)` gives a client
    whose `chat.completions.create` records its keyword arguments and answers
    with `answer(response_model, messages)`."""

    def __init__(self, answer):
        self.answer = answer
        self.clients = []
        self.calls = []

    def from_litellm(self, completion):
        self.clients.append(completion)
        return SimpleNamespace(chat=SimpleNamespace(completions=SimpleNamespace(create=self._create)))

    def _create(self, **kwargs):
        self.calls.append(kwargs)
        result = self.answer(kwargs["response_model"], kwargs["messages"])
        if isinstance(result, dict):
            return kwargs["response_model"](**result)
        return result
