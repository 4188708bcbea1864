"""The catalogue snapshot: the file the client reads its whole catalogue from.

The format is described in the package README. A snapshot is validated when it
is loaded; every problem is reported as ``CatalogSnapshotError`` naming the file.

Dataset URNs are keyed by their normalised form (``dataset_key``), the form SQL
lineage reports, so ``DB.SCH.ORDERS`` in the snapshot and ``db.sch.orders`` from
lineage are one dataset. Two datasets whose URNs differ only in that way are an
error; a dataset's ``qualified_name`` and ``display_name`` are kept as written.
"""

from __future__ import annotations

import json
import re
from pathlib import Path
from typing import Any, Dict, List, Literal, Optional, Union

import yaml
from pydantic import BaseModel, ConfigDict, Field, ValidationError, field_validator, model_validator

from nexorum.metadata import schema_classes as sc
from nexorum.metadata.urns import DataPlatformUrn, DatasetUrn, InvalidUrnError, QueryUrn, Urn

__all__ = [
    "CatalogSnapshotError",
    "CatalogSnapshot",
    "ColumnEntry",
    "DatasetEntry",
    "QueryEntry",
    "SubjectEntry",
    "dataset_index",
    "dataset_key",
    "load_snapshot_file",
    "query_index",
    "mapped_type_for_native",
]


class CatalogSnapshotError(ValueError):
    """The catalogue snapshot cannot be found, read or validated."""


# Snowflake (and common SQL) native type names and the mapped type they get
# when a column in the snapshot does not name its mapped type.
_NATIVE_TYPE_MAP = [
    (r"(NUMBER|DECIMAL|NUMERIC|INT|INTEGER|BIGINT|SMALLINT|TINYINT|BYTEINT|"
     r"FLOAT\d*|DOUBLE( PRECISION)?|REAL)", "number"),
    (r"(VARCHAR|CHAR|CHARACTER|NCHAR|NVARCHAR|STRING|TEXT)", "string"),
    (r"BOOLEAN", "boolean"),
    (r"DATE", "date"),
    (r"(TIME|DATETIME|TIMESTAMP(_NTZ|_LTZ|_TZ)?)", "time"),
    (r"(BINARY|VARBINARY)", "bytes"),
    (r"ARRAY", "array"),
    (r"(OBJECT|MAP)", "map"),
    (r"VARIANT", "union"),
]


def mapped_type_for_native(native_type: str) -> Optional[str]:
    """The mapped type name for a native column type such as "NUMBER(38,0)", or None."""
    base = re.sub(r"\s*\(.*$", "", native_type.strip()).upper()
    for pattern, mapped in _NATIVE_TYPE_MAP:
        if re.fullmatch(pattern, base):
            return mapped
    return None


class _Entry(BaseModel):
    model_config = ConfigDict(extra="forbid")


class ColumnEntry(_Entry):
    field_path: str = Field(min_length=1)
    native_type: str = Field(min_length=1)
    type: Optional[str] = None
    description: Optional[str] = None
    key: bool = False
    nullable: bool = True

    @model_validator(mode="after")
    def _resolve_type(self) -> "ColumnEntry":
        if self.type is None:
            inferred = mapped_type_for_native(self.native_type)
            if inferred is None:
                raise ValueError(
                    f"no mapped type given and none known for native type {self.native_type!r}"
                )
            self.type = inferred
        elif self.type not in sc.MAPPED_TYPE_CLASSES:
            raise ValueError(
                f"unknown mapped type {self.type!r}; expected one of "
                + ", ".join(sc.MAPPED_TYPE_CLASSES)
            )
        return self

    def to_schema_field(self) -> sc.SchemaFieldClass:
        return sc.SchemaFieldClass(
            fieldPath=self.field_path,
            nativeDataType=self.native_type,
            type=sc.SchemaFieldDataTypeClass(type=sc.MAPPED_TYPE_CLASSES[self.type]()),
            description=self.description,
            isPartOfKey=self.key,
            nullable=self.nullable,
        )


class UsageEntry(_Entry):
    queryCountPercentileLast30Days: Optional[Union[int, float]] = None
    queryCountLast30Days: Optional[int] = None
    uniqueUserCountLast30Days: Optional[int] = None


def dataset_key(urn: Union[str, Urn]) -> str:
    """The text under which the catalogue keeps a dataset URN: its normalised form.

    Raises ``InvalidUrnError`` for a text that is no dataset URN.
    """
    return str(DatasetUrn.from_string(urn).normalised())


def _check_dataset_urn(value: str) -> str:
    try:
        DatasetUrn.from_string(value)
    except InvalidUrnError as exc:
        raise ValueError(str(exc)) from None
    return value


def _normalise_dataset_urn(value: str) -> str:
    return dataset_key(_check_dataset_urn(value))


class DatasetEntry(_Entry):
    urn: str
    qualified_name: Optional[str] = None
    display_name: Optional[str] = None
    description: Optional[str] = None
    columns: List[ColumnEntry] = Field(default_factory=list, alias="schema")
    usage_features: Optional[UsageEntry] = None

    _check_urn = field_validator("urn")(_check_dataset_urn)

    @property
    def key(self) -> str:
        """The URN as the catalogue keys it; ``urn`` stays as the snapshot writes it."""
        return dataset_key(self.urn)

    @model_validator(mode="after")
    def _unique_columns(self) -> "DatasetEntry":
        seen = set()
        for column in self.columns:
            if column.field_path in seen:
                raise ValueError(f"column {column.field_path!r} is listed twice")
            seen.add(column.field_path)
        return self


class SubjectEntry(_Entry):
    dataset: str
    column: Optional[str] = None

    _check_dataset = field_validator("dataset")(_normalise_dataset_urn)

    @property
    def schema_field_urn(self) -> Optional[str]:
        if self.column is None:
            return None
        return f"urn:qz:schemaField:({self.dataset},{self.column})"


class QueryEntry(_Entry):
    id: str
    statement: Optional[str] = None
    language: str = "SQL"
    source: Literal["MANUAL", "SYSTEM"] = "SYSTEM"
    platform: Optional[str] = None
    instance: Optional[str] = None
    runsPercentileLast30days: Optional[Union[int, float]] = None
    subjects: List[SubjectEntry] = Field(default_factory=list)
    name: Optional[str] = None
    description: Optional[str] = None

    @field_validator("id")
    @classmethod
    def _check_id(cls, value: str) -> str:
        try:
            QueryUrn(value)
        except InvalidUrnError as exc:
            raise ValueError(str(exc)) from None
        return value

    @field_validator("platform")
    @classmethod
    def _check_platform(cls, value: Optional[str]) -> Optional[str]:
        if value is None:
            return None
        try:
            return str(DataPlatformUrn(value))
        except InvalidUrnError as exc:
            raise ValueError(str(exc)) from None

    @property
    def urn(self) -> str:
        return str(QueryUrn(self.id))


class CatalogSnapshot(_Entry):
    datasets: List[DatasetEntry] = Field(default_factory=list)
    queries: List[QueryEntry] = Field(default_factory=list)

    @model_validator(mode="after")
    def _unique_ids(self) -> "CatalogSnapshot":
        seen: Dict[str, int] = {}
        for index, dataset in enumerate(self.datasets):
            first = seen.setdefault(dataset.key, index)
            if first == index:
                continue
            if self.datasets[first].urn == dataset.urn:
                raise ValueError(f"dataset {dataset.urn!r} is listed twice")
            raise ValueError(
                f"datasets[{first}] {self.datasets[first].urn!r} and datasets[{index}] {dataset.urn!r} "
                "are one dataset: dataset names are compared in lower case"
            )
        ids = set()
        for query in self.queries:
            if query.id in ids:
                raise ValueError(f"query {query.id!r} is listed twice")
            ids.add(query.id)
        return self


def _format_validation_error(error: ValidationError) -> str:
    lines = []
    for item in error.errors():
        location = ""
        for part in item["loc"]:
            location += f"[{part}]" if isinstance(part, int) else (f".{part}" if location else str(part))
        message = item["msg"]
        if message.startswith("Value error, "):
            message = message[len("Value error, "):]
        lines.append(f"  {location or '(top level)'}: {message}")
    return "\n".join(lines)


def parse_snapshot(data: Any, source: str) -> CatalogSnapshot:
    """Validate already decoded snapshot data; ``source`` names it in errors."""
    if data is None:
        raise CatalogSnapshotError(f"Catalogue snapshot {source} is empty")
    if not isinstance(data, dict):
        raise CatalogSnapshotError(
            f"Catalogue snapshot {source} is invalid: the top level must be a mapping "
            f"with 'datasets' and 'queries', not {type(data).__name__}"
        )
    try:
        return CatalogSnapshot.model_validate(data)
    except ValidationError as exc:
        raise CatalogSnapshotError(
            f"Catalogue snapshot {source} is invalid:\n{_format_validation_error(exc)}"
        ) from None


def load_snapshot_file(path: Union[str, Path]) -> CatalogSnapshot:
    """Read and validate a snapshot file: JSON for ".json", YAML (which includes JSON) otherwise."""
    path = Path(path)
    if not path.exists():
        raise CatalogSnapshotError(f"Catalogue snapshot file {path} does not exist")
    if not path.is_file():
        raise CatalogSnapshotError(f"Catalogue snapshot {path} is not a file")
    try:
        text = path.read_text(encoding="utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise CatalogSnapshotError(f"Catalogue snapshot file {path} cannot be read: {exc}") from None
    if path.suffix.lower() == ".json":
        try:
            data = json.loads(text)
        except json.JSONDecodeError as exc:
            raise CatalogSnapshotError(f"Catalogue snapshot file {path} is not valid JSON: {exc}") from None
    else:
        try:
            data = yaml.safe_load(text)
        except yaml.YAMLError as exc:
            raise CatalogSnapshotError(f"Catalogue snapshot file {path} is not valid YAML: {exc}") from None
    return parse_snapshot(data, str(path))


def dataset_index(snapshot: CatalogSnapshot) -> Dict[str, DatasetEntry]:
    """The datasets by ``dataset_key``."""
    return {d.key: d for d in snapshot.datasets}


def query_index(snapshot: CatalogSnapshot) -> Dict[str, List[int]]:
    """For each dataset key, the positions in ``snapshot.queries`` of the queries
    with a subject on that dataset (a dataset or column subject), ascending."""
    index: Dict[str, List[int]] = {}
    for position, query in enumerate(snapshot.queries):
        for dataset in dict.fromkeys(s.dataset for s in query.subjects):
            index.setdefault(dataset, []).append(position)
    return index
