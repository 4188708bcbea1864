"""The catalogue's GraphQL endpoint, executed in process with graphql-core.

It offers one query, ``listQueries``, over the queries of the snapshot:

* ``orFilters``: a query is kept when any of the AND groups matches, and a group
  matches when all of its facet filters match (an empty or missing group list
  keeps everything). Facet fields: ``entities`` (some subject's dataset URN is
  among the values; dataset names match in any case, see ``dataset_key``),
  ``source`` (the query's source is among the values) and
  ``platform`` (the query's data platform URN is among the values). The only
  condition is ``EQUAL`` (the default); ``negated`` inverts a filter.
* ``source``: keeps the queries of that source.
* ``query``: keeps the queries whose statement contains the text, ignoring case;
  "" and "*" keep everything.
* ``sortInput``: sorts by ``runsPercentileLast30days`` (queries without a value
  come last in either order; ties keep snapshot order). Without it, snapshot
  order is kept.
* ``start``/``count`` (defaults 0 and 20) page the result; ``total`` is the
  number of matches before paging.

The queries are indexed by the datasets of their subjects, so that a request
whose every group has a positive ``entities`` facet only looks at the queries
of those datasets.
"""

from __future__ import annotations

from typing import Any, Dict, List, Optional, Sequence

from graphql import GraphQLError, GraphQLSchema, build_schema

from nexorum.metadata.urns import InvalidUrnError
from nexorum.sdk.snapshot import CatalogSnapshot, QueryEntry, dataset_key, query_index

__all__ = ["SCHEMA_SDL", "build_catalog_schema", "CatalogRoot"]

SCHEMA_SDL = """
type Query {
  listQueries(input: ListQueriesInput!): ListQueriesResult
}

input ListQueriesInput {
  start: Int
  count: Int
  query: String
  source: QuerySource
  sortInput: SortInput
  orFilters: [AndFilterInput!]
}

enum QuerySource {
  MANUAL
  SYSTEM
}

input SortInput {
  sortCriterion: SortCriterion
}

input SortCriterion {
  field: String!
  sortOrder: SortOrder
}

enum SortOrder {
  ASCENDING
  DESCENDING
}

input AndFilterInput {
  and: [FacetFilterInput!]
}

input FacetFilterInput {
  field: String!
  values: [String!]
  condition: String
  negated: Boolean
}

type ListQueriesResult {
  start: Int!
  count: Int!
  total: Int!
  queries: [QueryEntity!]!
}

type QueryEntity {
  urn: String!
  properties: QueryProperties
  subjects: [QuerySubject!]!
}

type QueryProperties {
  statement: QueryStatement
  source: QuerySource
}

type QueryStatement {
  value: String!
  language: String
}

type QuerySubject {
  dataset: DatasetRef!
  schemaField: SchemaFieldRef
}

type DatasetRef {
  urn: String!
}

type SchemaFieldRef {
  urn: String!
  fieldPath: String!
}
"""

DEFAULT_COUNT = 20
SORT_FIELDS = ("runsPercentileLast30days",)
FILTER_FIELDS = ("entities", "source", "platform")


def build_catalog_schema() -> GraphQLSchema:
    return build_schema(SCHEMA_SDL)


def _facet_values(query: QueryEntry, field: str) -> List[str]:
    if field == "entities":
        return [s.dataset for s in query.subjects]
    if field == "source":
        return [query.source]
    return [query.platform] if query.platform else []


def _facet_error(facet: Dict[str, Any]) -> Optional[str]:
    """Why a facet filter cannot be applied, or None."""
    field = facet["field"]
    if field not in FILTER_FIELDS:
        return f"Unsupported filter field {field!r}; supported: {', '.join(FILTER_FIELDS)}"
    condition = facet.get("condition") or "EQUAL"
    if condition != "EQUAL":
        return f"Unsupported filter condition {condition!r}; supported: EQUAL"
    return None


def _facet_matches(query: QueryEntry, facet: Dict[str, Any]) -> bool:
    error = _facet_error(facet)
    if error is not None:
        raise GraphQLError(error)
    field = facet["field"]
    wanted = facet.get("values") or []
    matched = any(value in wanted for value in _facet_values(query, field))
    return not matched if facet.get("negated") else matched


def _matches(query: QueryEntry, args: Dict[str, Any]) -> bool:
    source = args.get("source")
    if source is not None and query.source != source:
        return False
    text = args.get("query")
    if text not in (None, "", "*"):
        if text.lower() not in (query.statement or "").lower():
            return False
    or_filters = args.get("orFilters")
    if not or_filters:
        return True
    return any(
        all(_facet_matches(query, facet) for facet in (group.get("and") or []))
        for group in or_filters
    )


def _lookup_key(value: str) -> str:
    """An ``entities`` value as the snapshot keys datasets; other values unchanged."""
    try:
        return dataset_key(value)
    except InvalidUrnError:
        return value


def _normalised_filters(or_filters: List[Dict[str, Any]]) -> List[Dict[str, Any]]:
    """``orFilters`` with the dataset URNs of ``entities`` facets in their stored form."""
    groups = []
    for group in or_filters:
        facets = []
        for facet in group.get("and") or []:
            if facet["field"] == "entities" and facet.get("values"):
                facet = {**facet, "values": [_lookup_key(v) for v in facet["values"]]}
            facets.append(facet)
        groups.append({**group, "and": facets})
    return groups


def _sorted(queries: List[QueryEntry], sort_input: Optional[Dict[str, Any]]) -> List[QueryEntry]:
    criterion = (sort_input or {}).get("sortCriterion")
    if not criterion:
        return queries
    field = criterion["field"]
    if field not in SORT_FIELDS:
        raise GraphQLError(f"Unsupported sort field {field!r}; supported: {', '.join(SORT_FIELDS)}")
    descending = criterion.get("sortOrder") == "DESCENDING"
    with_value = [q for q in queries if q.runsPercentileLast30days is not None]
    without_value = [q for q in queries if q.runsPercentileLast30days is None]
    with_value.sort(key=lambda q: q.runsPercentileLast30days, reverse=descending)
    return with_value + without_value


def _query_entity(query: QueryEntry) -> Dict[str, Any]:
    properties = None
    if query.statement is not None:
        properties = {
            "statement": {"value": query.statement, "language": query.language},
            "source": query.source,
        }
    subjects = []
    for subject in query.subjects:
        schema_field = None
        if subject.column is not None:
            schema_field = {"urn": subject.schema_field_urn, "fieldPath": subject.column}
        subjects.append({"dataset": {"urn": subject.dataset}, "schemaField": schema_field})
    return {"urn": query.urn, "properties": properties, "subjects": subjects}


class CatalogRoot:
    """Root value of the schema: graphql-core calls ``listQueries(info, input=...)``."""

    def __init__(self, snapshot: CatalogSnapshot) -> None:
        self._queries = snapshot.queries
        self._by_dataset = query_index(snapshot)

    def _candidates(self, or_filters: Optional[List[Dict[str, Any]]]) -> Sequence[QueryEntry]:
        """The queries that may match ``or_filters``, in snapshot order.

        When every group has a positive ``entities`` facet, only the queries of
        its datasets can match. Otherwise, or when a facet cannot be applied
        (so that the error is raised just as a scan of all queries raises it),
        all queries.
        """
        if not or_filters or any(_facet_error(f) for g in or_filters for f in g["and"]):
            return self._queries
        positions = set()
        for group in or_filters:
            facet = next((f for f in group["and"] if f["field"] == "entities" and not f.get("negated")), None)
            if facet is None:
                return self._queries
            for value in facet.get("values") or []:
                positions.update(self._by_dataset.get(value, ()))
        return [self._queries[i] for i in sorted(positions)]

    def listQueries(self, info: Any, input: Dict[str, Any]) -> Dict[str, Any]:  # noqa: A002
        start = input.get("start")
        count = input.get("count")
        start = 0 if start is None else start
        count = DEFAULT_COUNT if count is None else count
        if start < 0 or count < 0:
            raise GraphQLError("start and count must not be negative")
        if input.get("orFilters"):
            input = {**input, "orFilters": _normalised_filters(input["orFilters"])}
        matching = [q for q in self._candidates(input.get("orFilters")) if _matches(q, input)]
        ordered = _sorted(matching, input.get("sortInput"))
        page = ordered[start:start + count]
        return {
            "start": start,
            "count": len(page),
            "total": len(ordered),
            "queries": [_query_entity(q) for q in page],
        }
