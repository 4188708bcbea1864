"""Base class of configuration records."""

from __future__ import annotations

from pydantic import BaseModel, ConfigDict

__all__ = ["ConfigModel"]


class ConfigModel(BaseModel):
    """A pydantic record that rejects unknown keys, so a misspelt setting is an error."""

    model_config = ConfigDict(extra="forbid")
