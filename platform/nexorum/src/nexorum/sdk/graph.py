"""Low-level catalogue reads: ``client._graph``."""

from __future__ import annotations

from functools import lru_cache
from typing import Any, Dict, List, Optional, Set, Type, TypeVar

from graphql import DocumentNode, GraphQLError, execute_sync, parse, validate

from nexorum.metadata import schema_classes as sc
from nexorum.metadata.urns import DatasetUrn, Urn
from nexorum.sdk.graphql_api import CatalogRoot, build_catalog_schema
from nexorum.sdk.snapshot import CatalogSnapshot, DatasetEntry, QueryEntry, dataset_index
from nexorum.sql_parsing.sqlglot_lineage import SqlParsingResult, parse_sql_lineage

__all__ = ["GraphQLQueryError", "CatalogGraph"]

A = TypeVar("A")

#: How many distinct GraphQL documents a client keeps parsed and validated.
DOCUMENT_CACHE_SIZE = 64


class GraphQLQueryError(RuntimeError):
    """A GraphQL document was rejected or failed; ``errors`` holds the GraphQL error messages."""

    def __init__(self, errors: List[str]) -> None:
        self.errors = errors
        super().__init__("GraphQL request failed: " + "; ".join(errors))


def _dataset_aspects(entry: DatasetEntry) -> Dict[str, Any]:
    aspects: Dict[str, Any] = {}
    urn = DatasetUrn.from_string(entry.urn)
    aspects[sc.DataPlatformInstanceClass.ASPECT_NAME] = sc.DataPlatformInstanceClass(platform=urn.platform)
    if entry.usage_features is not None:
        aspects[sc.UsageFeaturesClass.ASPECT_NAME] = sc.UsageFeaturesClass(
            **entry.usage_features.model_dump()
        )
    return aspects


def _query_aspects(entry: QueryEntry) -> Dict[str, Any]:
    aspects: Dict[str, Any] = {}
    if entry.statement is not None:
        aspects[sc.QueryPropertiesClass.ASPECT_NAME] = sc.QueryPropertiesClass(
            statement=sc.QueryStatementClass(value=entry.statement, language=entry.language),
            source=entry.source,
            name=entry.name,
            description=entry.description,
        )
    if entry.subjects:
        aspects[sc.QuerySubjectsClass.ASPECT_NAME] = sc.QuerySubjectsClass(
            subjects=[
                sc.QuerySubjectClass(entity=s.schema_field_urn or s.dataset) for s in entry.subjects
            ]
        )
    if entry.platform is not None:
        aspects[sc.DataPlatformInstanceClass.ASPECT_NAME] = sc.DataPlatformInstanceClass(
            platform=entry.platform, instance=entry.instance
        )
    return aspects


class CatalogGraph:
    """Aspect reads, GraphQL and SQL lineage over one in-memory snapshot."""

    def __init__(self, snapshot: CatalogSnapshot) -> None:
        self._snapshot = snapshot
        self._datasets = dataset_index(snapshot)
        self._queries = {q.urn: q for q in snapshot.queries}
        self._schema = build_catalog_schema()
        self._root = CatalogRoot(snapshot)
        self._document = lru_cache(maxsize=DOCUMENT_CACHE_SIZE)(self._parse_and_validate)

    def _aspects(self, urn: str) -> Dict[str, Any]:
        parsed = Urn.from_string(urn)
        if isinstance(parsed, DatasetUrn):
            entry = self._datasets.get(str(parsed.normalised()))
            return {} if entry is None else _dataset_aspects(entry)
        entry = self._queries.get(str(parsed))
        return {} if entry is None else _query_aspects(entry)

    def get_entity_semityped(self, urn: str) -> Dict[str, Any]:
        """All aspects of an entity by aspect name; an unknown entity gives an empty dict."""
        return self._aspects(urn)

    def get_aspect(self, urn: str, aspect_class: Type[A]) -> Optional[A]:
        """One aspect of an entity, or None when the entity or the aspect is absent."""
        name = getattr(aspect_class, "ASPECT_NAME", None)
        if name is None:
            return None
        aspect = self._aspects(urn).get(name)
        return aspect if isinstance(aspect, aspect_class) else None

    def execute_graphql(
        self,
        query: str,
        variables: Optional[Dict[str, Any]] = None,
        operation_name: Optional[str] = None,
    ) -> Dict[str, Any]:
        """Run a GraphQL document against the catalogue; returns the response data.

        A document is parsed and validated on its first use and kept for later
        calls; a rejected one is not kept, so it fails alike on every call.
        """
        result = execute_sync(
            self._schema,
            self._document(query),
            root_value=self._root,
            variable_values=variables,
            operation_name=operation_name,
        )
        if result.errors:
            raise GraphQLQueryError([error.message for error in result.errors])
        return result.data or {}

    def _parse_and_validate(self, query: str) -> DocumentNode:
        try:
            document = parse(query)
        except GraphQLError as error:
            raise GraphQLQueryError([error.message]) from None
        errors = validate(self._schema, document)
        if errors:
            raise GraphQLQueryError([error.message for error in errors])
        return document

    def _columns_of(self, urn: str) -> Optional[Set[str]]:
        entry = self._datasets.get(urn)
        if entry is None:
            return None
        return {column.field_path.lower() for column in entry.columns}

    def parse_sql_lineage(
        self,
        sql: str,
        platform: str,
        platform_instance: Optional[str] = None,
        default_db: Optional[str] = None,
        default_schema: Optional[str] = None,
        env: str = "PROD",
    ) -> SqlParsingResult:
        """Tables and joins of ``sql``; unqualified columns are placed with the catalogue's schemas."""
        return parse_sql_lineage(
            sql=sql,
            platform=platform,
            platform_instance=platform_instance,
            default_db=default_db,
            default_schema=default_schema,
            env=env,
            schema_lookup=self._columns_of,
        )
