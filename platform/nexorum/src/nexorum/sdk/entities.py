"""Typed entity reads: ``client.entities``."""

from __future__ import annotations

from typing import Union

from nexorum.metadata.urns import DatasetUrn, Urn
from nexorum.sdk.dataset import Dataset, SchemaField
from nexorum.sdk.snapshot import CatalogSnapshot, dataset_index

__all__ = ["EntityNotFoundError", "EntityClient"]


class EntityNotFoundError(LookupError):
    """The catalogue holds no entity with the requested URN."""


class EntityClient:
    def __init__(self, snapshot: CatalogSnapshot) -> None:
        self._datasets = dataset_index(snapshot)

    def get(self, urn: Union[DatasetUrn, Urn, str]) -> Dataset:
        """The dataset with this URN, as a new ``Dataset`` object on each call.

        The dataset name may be written in any case; the ``Dataset`` carries the
        URN in the normalised form the catalogue keys it by.
        """
        asked = DatasetUrn.from_string(urn)
        dataset_urn = asked.normalised()
        entry = self._datasets.get(str(dataset_urn))
        if entry is None:
            raise EntityNotFoundError(f"No dataset {asked} in the catalogue")
        return Dataset(
            urn=dataset_urn,
            qualified_name=entry.qualified_name,
            display_name=entry.display_name,
            description=entry.description,
            schema=[SchemaField(column.to_schema_field()) for column in entry.columns],
        )
