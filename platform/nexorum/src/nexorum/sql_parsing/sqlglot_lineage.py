"""Table-level lineage and joins of a SQL text, found with sqlglot.

``parse_sql_lineage`` parses the text in the platform's dialect and reports:

* ``in_tables``: the dataset URNs read, in order of first appearance;
* ``out_tables``: the dataset URNs written (INSERT, CREATE, UPDATE, DELETE, MERGE targets);
* ``joins``: one ``JoinInfo`` per JOIN, in the order of the JOINs in the text.

How the two sides of a join are found:

* JOIN ... ON: the condition's columns are resolved to their tables through the
  aliases, sub-queries and CTEs in scope. Columns of the joined table go right,
  columns of the tables before it in the FROM list go left. A join whose
  condition uses two earlier tables therefore has both on its left, and a
  self-join has the same URN on both sides. An unqualified column is given to
  the one table in scope whose catalogue schema has it (when a schema lookup is
  given); otherwise it is not counted. Columns of sub-queries inside the
  condition are not counted.
* JOIN ... USING (cols): the joined table goes right; left are the earlier
  tables whose catalogue schema has one of the columns, or, when no schema
  tells, the table just before the join.
* A join without condition (CROSS, NATURAL, comma, LATERAL), or whose condition
  names no column that can be resolved: the joined table goes right and the
  table just before it goes left.
* A sub-query or CTE stands for the tables it reads: for a column, the tables
  behind the matching select item; otherwise all tables it reads.
  Table functions (LATERAL FLATTEN, VALUES, ...) stand for no table.

Table names are qualified with ``default_db`` and ``default_schema`` where they
lack those parts, prefixed with ``platform_instance`` when one is given, and
normalised (``DatasetUrn.normalised``: lower case), as the catalogue keys them.
A text that does not parse, or that holds something other than SQL statements,
gives ``joins`` None and the error text in ``error``; a text without joins gives
an empty list.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import Callable, Dict, Iterable, List, Optional, Set

import sqlglot
from sqlglot import exp
from sqlglot.errors import SqlglotError

from nexorum.metadata.urns import DataPlatformUrn, DatasetUrn
from nexorum.utilities.ordered_set import OrderedSet

__all__ = [
    "ColumnRef",
    "JoinInfo",
    "SqlParsingResult",
    "SchemaLookup",
    "dialect_for_platform",
    "parse_sql_lineage",
]

#: Given a dataset URN string, the set of its lower-case column names, or None when unknown.
SchemaLookup = Callable[[str], Optional[Set[str]]]

# Platform names whose sqlglot dialect has another name.
_DIALECT_ALIASES = {
    "postgresql": "postgres",
    "mssql": "tsql",
    "sqlserver": "tsql",
    "awsathena": "athena",
    "synapse": "tsql",
    "mariadb": "mysql",
}

_STATEMENT_TYPES = (exp.Query, exp.DML, exp.DDL, exp.Command, exp.Use, exp.Set, exp.Describe,
                    exp.Transaction, exp.Commit, exp.Rollback)


@dataclass(frozen=True)
class ColumnRef:
    table: str
    column: str


@dataclass
class JoinInfo:
    """One JOIN: the dataset URNs whose columns the join links on each side."""

    left_tables: List[str]
    right_tables: List[str]
    join_type: str = "INNER"
    on_clause: Optional[str] = None
    columns_involved: List[ColumnRef] = field(default_factory=list)


@dataclass
class SqlParsingResult:
    in_tables: List[str] = field(default_factory=list)
    out_tables: List[str] = field(default_factory=list)
    joins: Optional[List[JoinInfo]] = None
    error: Optional[str] = None


def dialect_for_platform(platform: Optional[str]) -> Optional[str]:
    """The sqlglot dialect for a platform given as a name or a data platform URN."""
    if not platform:
        return None
    name = DataPlatformUrn(platform).platform_name.lower() if platform.startswith("urn:") else platform.lower()
    name = _DIALECT_ALIASES.get(name, name)
    try:
        sqlglot.Dialect.get_or_raise(name)
    except (ValueError, SqlglotError):
        return None
    return name


class _Source:
    """One entry of a FROM list: a catalogue table, a derived table (sub-query or CTE) or other."""

    __slots__ = ("name", "urn", "query")

    def __init__(self, name: str, urn: Optional[str] = None, query: Optional[exp.Expression] = None):
        self.name = name
        self.urn = urn
        self.query = query


class _Resolver:
    def __init__(self, platform: str, platform_instance: Optional[str], default_db: Optional[str],
                 default_schema: Optional[str], env: str, schema_lookup: Optional[SchemaLookup]):
        self.platform = platform
        self.platform_instance = platform_instance
        self.default_db = default_db
        self.default_schema = default_schema
        self.env = env
        self.schema_lookup = schema_lookup

    # --- tables ---------------------------------------------------------------

    def table_urn(self, table: exp.Table) -> Optional[str]:
        if not isinstance(table.this, exp.Identifier):
            return None  # a table function such as TABLE(FLATTEN(...))
        parts = [p.name for p in table.parts]
        if len(parts) == 1:
            parts.insert(0, self.default_schema)
        if len(parts) == 2:
            parts.insert(0, self.default_db)
        parts = [p for p in parts if p]
        if self.platform_instance:
            parts.insert(0, self.platform_instance)
        return str(DatasetUrn(self.platform, ".".join(parts), self.env).normalised())

    @staticmethod
    def cte_of(table: exp.Table) -> tuple[bool, Optional[exp.Expression]]:
        """Whether an unqualified table name refers to a CTE in scope, and that CTE's body.

        A reference of a recursive CTE to itself is a CTE reference without body.
        """
        if table.args.get("db") or table.args.get("catalog") or not isinstance(table.this, exp.Identifier):
            return False, None
        name = table.name.lower()
        ancestors: List[exp.Expression] = []
        node: Optional[exp.Expression] = table
        while node is not None:
            ancestors.append(node)
            with_ = node.args.get("with_") or node.args.get("with")
            if isinstance(with_, exp.With):
                for cte in with_.expressions:
                    if cte.alias.lower() == name:
                        if any(a is cte for a in ancestors):
                            return True, None
                        return True, cte.this
            node = node.parent
        return False, None

    def source(self, node: exp.Expression) -> _Source:
        name = (node.alias_or_name or "").lower()
        if isinstance(node, exp.Table):
            is_cte, body = self.cte_of(node)
            if is_cte:
                return _Source(name, query=body)
            return _Source(name, urn=self.table_urn(node))
        if isinstance(node, exp.Subquery):
            return _Source(name, query=node.this)
        return _Source(name)

    def owner_sources(self, owner: exp.Expression) -> List[_Source]:
        """The FROM list of a SELECT, or of a parenthesised join, in order."""
        if isinstance(owner, exp.Select):
            from_ = owner.args.get("from_") or owner.args.get("from")
            head = self.flatten(from_.this) if from_ is not None else []
        else:
            head = [self.source(owner)]
        return head + [s for j in owner.args.get("joins") or [] for s in self.flatten(j.this)]

    def flatten(self, node: exp.Expression) -> List[_Source]:
        """The sources one FROM entry makes visible: a parenthesised join shows all its tables."""
        if isinstance(node, exp.Subquery) and not node.alias and isinstance(node.this, exp.Table) \
                and node.this.args.get("joins"):
            return self.owner_sources(node.this)
        if isinstance(node, exp.Table) and node.args.get("joins"):
            return self.owner_sources(node)
        return [self.source(node)]

    def query_tables(self, query: exp.Expression, depth: int = 0) -> List[str]:
        """All catalogue tables that a query reads, CTEs followed."""
        if depth > 20:
            return []
        urns: OrderedSet[str] = OrderedSet()
        for table in query.find_all(exp.Table, bfs=False):
            is_cte, body = self.cte_of(table)
            if is_cte:
                if body is not None:
                    urns.update(self.query_tables(body, depth + 1))
            else:
                urn = self.table_urn(table)
                if urn:
                    urns.add(urn)
        return list(urns)

    # --- columns --------------------------------------------------------------

    def source_columns(self, source: _Source) -> Optional[Set[str]]:
        if source.urn is not None:
            return self.schema_lookup(source.urn) if self.schema_lookup else None
        if isinstance(source.query, exp.Select):
            names = {(e.alias_or_name or "").lower() for e in source.query.expressions}
            return None if "*" in names else names
        return None

    def tables_of_column(self, source: _Source, column: str, depth: int = 0) -> List[str]:
        """The catalogue tables behind ``source.column``."""
        if source.urn is not None:
            return [source.urn]
        query = source.query
        if query is None or depth > 20:
            return []
        if isinstance(query, exp.SetOperation):
            urns: OrderedSet[str] = OrderedSet()
            for side in (query.this, query.expression):
                urns.update(self.tables_of_column(_Source(source.name, query=side), column, depth + 1))
            return list(urns)
        if isinstance(query, exp.Subquery):
            return self.tables_of_column(_Source(source.name, query=query.this), column, depth + 1)
        if not isinstance(query, exp.Select):
            return self.query_tables(query, depth + 1)
        item = next((e for e in query.expressions if (e.alias_or_name or "").lower() == column), None)
        if item is None or isinstance(item, exp.Star):
            return self.query_tables(query, depth + 1)
        inner_sources = self.owner_sources(query)
        urns = OrderedSet()
        for col in _own_columns(item, query):
            for inner in self.sources_of_column(col, inner_sources):
                urns.update(self.tables_of_column(inner, col.name.lower(), depth + 1))
        return list(urns)

    def sources_of_column(self, column: exp.Column, sources: List[_Source]) -> List[_Source]:
        qualifier = column.table.lower()
        if qualifier:
            return [s for s in sources if s.name == qualifier][:1]
        name = column.name.lower()
        owners = [s for s in sources if name in (self.source_columns(s) or ())]
        return owners if len(owners) == 1 else []


def _own_columns(node: exp.Expression, select: exp.Expression) -> Iterable[exp.Column]:
    """Columns of ``node`` that belong to ``select`` itself, not to a nested sub-query."""
    for column in node.find_all(exp.Column):
        if column.find_ancestor(exp.Select) is select and isinstance(column.this, exp.Identifier):
            yield column


def _join_type(join: exp.Join) -> str:
    words = [w for w in (join.method, join.side, join.kind) if w]
    if not words and join.args.get("on") is None and not join.args.get("using"):
        return "CROSS" if not isinstance(join.this, exp.Lateral) else "LATERAL"
    return " ".join(words).upper() or "INNER"


def _position(node: exp.Expression) -> int:
    identifier = node.find(exp.Identifier)
    meta = identifier.meta if identifier is not None else {}
    return meta.get("start", -1) if isinstance(meta, dict) else -1


def _join_info(join: exp.Join, resolver: _Resolver) -> JoinInfo:
    owner = join.parent
    sources = resolver.owner_sources(owner)
    joins = owner.args.get("joins") or []
    counts = [len(resolver.flatten(j.this)) for j in joins]
    position = next(i for i, j in enumerate(joins) if j is join)
    index = len(sources) - sum(counts) + sum(counts[:position])
    before = sources[:index]
    joined = sources[index:index + counts[position]]

    left: OrderedSet[str] = OrderedSet()
    right: OrderedSet[str] = OrderedSet()
    columns: List[ColumnRef] = []
    condition = join.args.get("on")
    using = join.args.get("using")
    resolved_any = False

    select = owner if isinstance(owner, exp.Select) else owner.find_ancestor(exp.Select)
    if condition is not None:
        hits: Dict[int, List[str]] = {}
        for column in _own_columns(condition, select):
            for source in resolver.sources_of_column(column, before + joined):
                position = (before + joined).index(source)
                urns = resolver.tables_of_column(source, column.name.lower())
                hits.setdefault(position, []).extend(urns)
                for urn in urns:
                    columns.append(ColumnRef(urn, column.name.lower()))
                resolved_any = True
        for position in sorted(hits):
            (left if position < len(before) else right).update(hits[position])
    elif using:
        names = {u.name.lower() for u in using}
        for source in joined:
            right.update(_source_tables(resolver, source))
        for source in before:
            known = resolver.source_columns(source)
            if known and names & known:
                left.update(_source_tables(resolver, source))
        resolved_any = bool(left)
        for urn in list(left) + list(right):
            for name in sorted(names):
                columns.append(ColumnRef(urn, name))

    if not resolved_any:
        right = OrderedSet(u for s in joined for u in _source_tables(resolver, s))
        left = OrderedSet(_source_tables(resolver, before[-1])) if before else OrderedSet()

    return JoinInfo(
        left_tables=list(left),
        right_tables=list(right),
        join_type=_join_type(join),
        on_clause=condition.sql(dialect=None) if condition is not None else None,
        columns_involved=columns,
    )


def _source_tables(resolver: _Resolver, source: _Source) -> List[str]:
    if source.urn is not None:
        return [source.urn]
    if source.query is not None:
        return resolver.query_tables(source.query)
    return []


def _written_table(statement: exp.Expression) -> Optional[exp.Table]:
    if isinstance(statement, (exp.Insert, exp.Create, exp.Update, exp.Delete, exp.Merge)):
        target = statement.this
        if isinstance(target, exp.Schema):
            target = target.this
        if isinstance(target, exp.Table):
            return target
    return None


def parse_sql_lineage(
    sql: str,
    platform: str,
    platform_instance: Optional[str] = None,
    default_db: Optional[str] = None,
    default_schema: Optional[str] = None,
    env: str = "PROD",
    schema_lookup: Optional[SchemaLookup] = None,
) -> SqlParsingResult:
    """Find the tables and joins of ``sql``; see the module documentation."""
    platform_urn = str(DataPlatformUrn(platform))
    dialect = dialect_for_platform(platform)
    try:
        statements = [s for s in sqlglot.parse(sql, dialect=dialect) if s is not None]
    except SqlglotError as exc:
        return SqlParsingResult(error=f"Cannot parse SQL: {exc}")
    if not statements:
        return SqlParsingResult(error="No SQL statement found")
    for statement in statements:
        if not isinstance(statement, _STATEMENT_TYPES):
            return SqlParsingResult(
                error=f"Not a SQL statement: {statement.sql(dialect=dialect)[:200]!r}"
            )

    resolver = _Resolver(platform_urn, platform_instance, default_db, default_schema, env, schema_lookup)
    in_tables: OrderedSet[str] = OrderedSet()
    out_tables: OrderedSet[str] = OrderedSet()
    joins: List[JoinInfo] = []
    for statement in statements:
        target = _written_table(statement)
        if target is not None:
            urn = resolver.table_urn(target)
            if urn:
                out_tables.add(urn)
        for table in statement.find_all(exp.Table, bfs=False):
            if table is target or resolver.cte_of(table)[0]:
                continue
            urn = resolver.table_urn(table)
            if urn:
                in_tables.add(urn)
        found = sorted(statement.find_all(exp.Join, bfs=False), key=_position)
        joins.extend(_join_info(join, resolver) for join in found)
    return SqlParsingResult(in_tables=list(in_tables), out_tables=list(out_tables), joins=joins)
