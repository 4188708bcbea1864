"""The dataset entity as ``client.entities.get`` returns it."""

from __future__ import annotations

from dataclasses import dataclass, field
from typing import List, Optional

from nexorum.metadata.schema_classes import SchemaFieldClass, SchemaFieldDataTypeClass
from nexorum.metadata.urns import DatasetUrn

__all__ = ["Dataset", "SchemaField"]


class SchemaField:
    """One column of a dataset, a read-only view of its ``SchemaFieldClass`` record."""

    __slots__ = ("_field",)

    def __init__(self, base: SchemaFieldClass) -> None:
        self._field = base

    @property
    def field_path(self) -> str:
        return self._field.fieldPath

    @property
    def native_type(self) -> str:
        return self._field.nativeDataType

    @property
    def description(self) -> Optional[str]:
        return self._field.description

    @property
    def mapped_type(self) -> SchemaFieldDataTypeClass:
        return self._field.type

    def _base_schema_field(self) -> SchemaFieldClass:
        return self._field

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, SchemaField):
            return NotImplemented
        return self._field == other._field

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        return (
            f"SchemaField(field_path={self.field_path!r}, native_type={self.native_type!r}, "
            f"mapped_type={type(self.mapped_type.type).__name__}, "
            f"is_part_of_key={self._field.isPartOfKey})"
        )


@dataclass
class Dataset:
    """A dataset: a table or view of a data platform."""

    urn: DatasetUrn
    qualified_name: Optional[str] = None
    display_name: Optional[str] = None
    description: Optional[str] = None
    schema: List[SchemaField] = field(default_factory=list)
