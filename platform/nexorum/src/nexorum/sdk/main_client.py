"""The catalogue client.

``NexorumClient.from_env()`` reads the catalogue snapshot named by the
environment variable ``NEXORUM_CATALOG_SNAPSHOT`` (a JSON or YAML file, see the
package README) once, and serves every read from memory:

* ``client.entities.get(urn)``: a ``Dataset``;
* ``client._graph``: aspects, GraphQL (``listQueries``) and SQL lineage.
"""

from __future__ import annotations

import os
from pathlib import Path
from typing import Any, Optional, Union

from nexorum.sdk.entities import EntityClient, EntityNotFoundError
from nexorum.sdk.graph import CatalogGraph, GraphQLQueryError
from nexorum.sdk.snapshot import CatalogSnapshot, CatalogSnapshotError, load_snapshot_file, parse_snapshot

__all__ = [
    "SNAPSHOT_ENV_VAR",
    "NexorumClient",
    "CatalogSnapshotError",
    "EntityNotFoundError",
    "GraphQLQueryError",
]

SNAPSHOT_ENV_VAR = "NEXORUM_CATALOG_SNAPSHOT"


class NexorumClient:
    def __init__(self, snapshot: CatalogSnapshot, source: Optional[str] = None) -> None:
        self.source = source
        self.entities = EntityClient(snapshot)
        self._graph = CatalogGraph(snapshot)

    @classmethod
    def from_env(cls) -> "NexorumClient":
        """A client over the snapshot file that ``NEXORUM_CATALOG_SNAPSHOT`` names."""
        value = os.environ.get(SNAPSHOT_ENV_VAR, "")
        if not value.strip():
            raise CatalogSnapshotError(
                f"The environment variable {SNAPSHOT_ENV_VAR} is not set: it must name the "
                "catalogue snapshot file (JSON or YAML)"
            )
        path = Path(value).expanduser()
        if not path.exists():
            raise CatalogSnapshotError(
                f"{SNAPSHOT_ENV_VAR} names {path}, which does not exist"
            )
        return cls.from_file(path)

    @classmethod
    def from_file(cls, path: Union[str, Path]) -> "NexorumClient":
        return cls(load_snapshot_file(path), source=str(path))

    @classmethod
    def from_data(cls, data: Any, source: str = "<data>") -> "NexorumClient":
        """A client over already decoded snapshot data (a dict in the file's format)."""
        return cls(parse_snapshot(data, source), source=source)

    def __repr__(self) -> str:
        return f"NexorumClient(source={self.source!r})"
