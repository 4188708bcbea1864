"""Record classes of the catalogue's metadata: column types, schema fields and aspects.

Field names follow the catalogue's wire names (camelCase). Aspect classes carry
their aspect name in ``ASPECT_NAME``; ``get_aspect`` and ``get_entity_semityped``
hand out instances of them.
"""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import ClassVar, Dict, List, Optional, Union

__all__ = [
    "StringTypeClass",
    "NumberTypeClass",
    "BooleanTypeClass",
    "DateTypeClass",
    "TimeTypeClass",
    "EnumTypeClass",
    "BytesTypeClass",
    "NullTypeClass",
    "ArrayTypeClass",
    "MapTypeClass",
    "RecordTypeClass",
    "UnionTypeClass",
    "SchemaFieldDataTypeClass",
    "SchemaFieldClass",
    "UsageFeaturesClass",
    "QueryStatementClass",
    "QueryPropertiesClass",
    "QuerySubjectClass",
    "QuerySubjectsClass",
    "DataPlatformInstanceClass",
    "MAPPED_TYPE_CLASSES",
]


# Column type classes: the type of a schema field, independent of the source
# database's own spelling (which is kept in ``nativeDataType``).


@dataclass(frozen=True)
class StringTypeClass:
    pass


@dataclass(frozen=True)
class NumberTypeClass:
    pass


@dataclass(frozen=True)
class BooleanTypeClass:
    pass


@dataclass(frozen=True)
class DateTypeClass:
    pass


@dataclass(frozen=True)
class TimeTypeClass:
    """Time of day or timestamp."""


@dataclass(frozen=True)
class EnumTypeClass:
    pass


@dataclass(frozen=True)
class BytesTypeClass:
    pass


@dataclass(frozen=True)
class NullTypeClass:
    pass


@dataclass(frozen=True)
class ArrayTypeClass:
    nestedType: Optional[List[str]] = None


@dataclass(frozen=True)
class MapTypeClass:
    keyType: Optional[str] = None
    valueType: Optional[str] = None


@dataclass(frozen=True)
class RecordTypeClass:
    pass


@dataclass(frozen=True)
class UnionTypeClass:
    nestedTypes: Optional[List[str]] = None


ColumnType = Union[
    StringTypeClass,
    NumberTypeClass,
    BooleanTypeClass,
    DateTypeClass,
    TimeTypeClass,
    EnumTypeClass,
    BytesTypeClass,
    NullTypeClass,
    ArrayTypeClass,
    MapTypeClass,
    RecordTypeClass,
    UnionTypeClass,
]

#: The mapped type names used in catalogue snapshots, and their classes.
MAPPED_TYPE_CLASSES: Dict[str, type] = {
    "string": StringTypeClass,
    "number": NumberTypeClass,
    "boolean": BooleanTypeClass,
    "date": DateTypeClass,
    "time": TimeTypeClass,
    "enum": EnumTypeClass,
    "bytes": BytesTypeClass,
    "null": NullTypeClass,
    "array": ArrayTypeClass,
    "map": MapTypeClass,
    "record": RecordTypeClass,
    "union": UnionTypeClass,
}


@dataclass
class SchemaFieldDataTypeClass:
    """Wrapper of a column type instance, e.g. ``SchemaFieldDataTypeClass(type=NumberTypeClass())``."""

    type: ColumnType


@dataclass
class SchemaFieldClass:
    """One column of a dataset's schema."""

    fieldPath: str
    nativeDataType: str
    type: SchemaFieldDataTypeClass
    description: Optional[str] = None
    isPartOfKey: bool = False
    nullable: bool = False


# Aspects.


@dataclass
class UsageFeaturesClass:
    """Usage statistics of a dataset."""

    ASPECT_NAME: ClassVar[str] = "usageFeatures"

    queryCountPercentileLast30Days: Optional[float] = None
    queryCountLast30Days: Optional[int] = None
    uniqueUserCountLast30Days: Optional[int] = None


@dataclass
class QueryStatementClass:
    value: str
    language: str = "SQL"


@dataclass
class QueryPropertiesClass:
    """Properties of a query entity: its statement and where it came from."""

    ASPECT_NAME: ClassVar[str] = "queryProperties"

    statement: QueryStatementClass
    source: str = "SYSTEM"
    name: Optional[str] = None
    description: Optional[str] = None


@dataclass
class QuerySubjectClass:
    """A dataset URN, or a schema-field URN for a column subject."""

    entity: str


@dataclass
class QuerySubjectsClass:
    ASPECT_NAME: ClassVar[str] = "querySubjects"

    subjects: List[QuerySubjectClass] = field(default_factory=list)


@dataclass
class DataPlatformInstanceClass:
    """The platform (a data platform URN text) and optional platform instance of an entity."""

    ASPECT_NAME: ClassVar[str] = "dataPlatformInstance"

    platform: str
    instance: Optional[str] = None
