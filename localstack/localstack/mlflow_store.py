"""An MLflow tracking store in a local folder.

Nothing is served: MLflow writes straight into the folder. mlflow-skinny has
no SQL store (it lacks sqlalchemy), so the store is MLflow's file store, which
MLflow only opens with `MLFLOW_ALLOW_FILE_STORE=true`. A `sqlite:///` URI needs
the full `mlflow` distribution.
"""

from __future__ import annotations

import os
import pathlib
import shutil
import tempfile
from typing import Any

EXPERIMENT = "semantic_model_generation"


def mlflow_env(folder: str | os.PathLike) -> dict[str, str]:
    """Environment for a process that should trace into `folder`.

    - `MLFLOW_TRACKING_URI`: the folder as a `file://` URI.
    - `MLFLOW_ALLOW_FILE_STORE`: without it MLflow refuses the file store.
    - `MLFLOW_ENABLE_ASYNC_TRACE_LOGGING=false`: traces are written when the
      traced call returns, not from a queue at some later point, so another
      process can read them as soon as the call has answered.
    - `MLFLOW_DISABLE_TELEMETRY`, `DO_NOT_TRACK`: MLflow otherwise contacts its
      telemetry host on first use.
    """
    path = pathlib.Path(folder).resolve()
    path.mkdir(parents=True, exist_ok=True)
    return {
        "MLFLOW_TRACKING_URI": path.as_uri(),
        "MLFLOW_ALLOW_FILE_STORE": "true",
        "MLFLOW_ENABLE_ASYNC_TRACE_LOGGING": "false",
        "MLFLOW_DISABLE_TELEMETRY": "true",
        "DO_NOT_TRACK": "true",
    }


class MlflowStore:
    """A store folder (a temporary one, removed on exit, when `folder` is None)."""

    def __init__(self, folder: str | os.PathLike | None = None):
        self._own = folder is None
        self.path = pathlib.Path(tempfile.mkdtemp(prefix="mlflow-store-") if folder is None else folder).resolve()
        self.env = mlflow_env(self.path)
        self.tracking_uri = self.env["MLFLOW_TRACKING_URI"]

    def __enter__(self) -> "MlflowStore":
        return self

    def __exit__(self, *exc_info) -> None:
        if self._own:
            shutil.rmtree(self.path, ignore_errors=True)

    def traces(self, experiment: str = EXPERIMENT) -> list[Any]:
        """The traces of one experiment, read back with the MLflow client.

        Reads with the store's URI whatever this process's own tracking URI
        is. The variable that opens the file store is set for the read if the
        process does not have it.
        """
        os.environ.setdefault("MLFLOW_ALLOW_FILE_STORE", "true")
        from mlflow import MlflowClient

        client = MlflowClient(tracking_uri=self.tracking_uri)
        found = client.get_experiment_by_name(experiment)
        if found is None:
            return []
        return list(client.search_traces(locations=[found.experiment_id]))
