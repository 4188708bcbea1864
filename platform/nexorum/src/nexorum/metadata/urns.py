"""URNs: the catalogue's identifiers of entities.

Every URN has the form ``urn:qz:<entity type>:<entity id>``. The entity type is
an identifier (letters, digits and "_", starting with a letter). The entity id
is either a plain word (no parentheses or commas) or a parenthesised tuple of
comma-separated parts, where a part may itself be a URN. A URN holds no
whitespace.

Well-known forms:

* ``urn:qz:dataPlatform:<platform name>``, e.g. ``urn:qz:dataPlatform:snowflake``
* ``urn:qz:dataset:(<data platform URN>,<dataset name>,<env>)``, e.g.
  ``urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.pet_details,PROD)``
* ``urn:qz:query:<query id>``

``Urn.from_string`` returns a ``DatasetUrn``, ``QueryUrn`` or ``DataPlatformUrn``
for those forms and a plain ``Urn`` for any other entity type. URNs are
immutable; two URNs are equal, and hash alike, when their texts are equal,
except that dataset names are compared normalised (``normalise_dataset_name``):
``DB.SCH.ORDERS`` and ``db.sch.orders`` are one dataset, and
``DatasetUrn.normalised()`` is the form the catalogue stores and SQL lineage
reports. Malformed text raises ``InvalidUrnError``.
"""

from __future__ import annotations

import re
from typing import ClassVar, List, Optional, Union

__all__ = [
    "InvalidUrnError",
    "Urn",
    "DataPlatformUrn",
    "DatasetUrn",
    "QueryUrn",
    "normalise_dataset_name",
]

_PREFIX = "urn:qz:"
_ENTITY_TYPE_RE = re.compile(r"[A-Za-z][A-Za-z0-9_]*")
_WHITESPACE_RE = re.compile(r"\s")


class InvalidUrnError(ValueError):
    """A text that is not a well-formed URN, or not a URN of the expected type."""


def normalise_dataset_name(name: str) -> str:
    """The form in which dataset names are stored and compared: lower case.

    Snowflake reports unquoted names in upper case while SQL text may write them
    in any case; the catalogue and SQL lineage both key datasets by this form.
    """
    return name.lower()


def _split_tuple(text: str, inner: str) -> List[str]:
    """Split the inside of a parenthesised id at its top-level commas."""
    parts: List[str] = []
    depth = 0
    current: List[str] = []
    for char in inner:
        if char == "(":
            depth += 1
        elif char == ")":
            depth -= 1
            if depth < 0:
                raise InvalidUrnError(f"Invalid URN {text!r}: unbalanced parentheses")
        if char == "," and depth == 0:
            parts.append("".join(current))
            current = []
        else:
            current.append(char)
    if depth != 0:
        raise InvalidUrnError(f"Invalid URN {text!r}: unbalanced parentheses")
    parts.append("".join(current))
    if any(part == "" for part in parts):
        raise InvalidUrnError(f"Invalid URN {text!r}: empty part in {'(' + inner + ')'!r}")
    return parts


def _parse(text: str) -> tuple[str, str, List[str]]:
    """Check the general URN form; return (entity type, entity id, id parts)."""
    if not isinstance(text, str):
        raise TypeError(f"A URN must be given as text, not {type(text).__name__}")
    if not text.startswith(_PREFIX):
        raise InvalidUrnError(f"Invalid URN {text!r}: it must start with {_PREFIX!r}")
    if _WHITESPACE_RE.search(text):
        raise InvalidUrnError(f"Invalid URN {text!r}: it must not contain whitespace")
    rest = text[len(_PREFIX):]
    entity_type, sep, entity_id = rest.partition(":")
    if not sep or not _ENTITY_TYPE_RE.fullmatch(entity_type):
        raise InvalidUrnError(f"Invalid URN {text!r}: missing or malformed entity type")
    if entity_id == "":
        raise InvalidUrnError(f"Invalid URN {text!r}: empty entity id")
    if entity_id.startswith("("):
        if not entity_id.endswith(")"):
            raise InvalidUrnError(f"Invalid URN {text!r}: tuple id must end with ')'")
        parts = _split_tuple(text, entity_id[1:-1])
    else:
        if any(c in entity_id for c in "(),"):
            raise InvalidUrnError(
                f"Invalid URN {text!r}: a plain id must not contain parentheses or commas"
            )
        parts = [entity_id]
    return entity_type, entity_id, parts


def _identity(entity_type: str, parts: List[str]) -> Optional[str]:
    """The text by which a URN is compared when it is not its own text: a dataset's
    URN with the name normalised. None for every other URN."""
    if entity_type != "dataset" or len(parts) != 3:
        return None
    platform, name, env = parts
    return f"{_PREFIX}{entity_type}:({platform},{normalise_dataset_name(name)},{env})"


class Urn:
    """A URN of any entity type. Subclasses add typed accessors."""

    __slots__ = ("_text", "_entity_type", "_entity_id", "_key")

    ENTITY_TYPE: ClassVar[str] = ""

    def __init__(self, entity_type: str, entity_id: str) -> None:
        text = f"{_PREFIX}{entity_type}:{entity_id}"
        parsed_type, parsed_id, parts = _parse(text)
        self._init(text, parsed_type, parsed_id, _identity(parsed_type, parts))

    def _init(self, text: str, entity_type: str, entity_id: str, key: Optional[str] = None) -> None:
        """``key`` is the text that equality, hashing and ordering use (by default ``text``)."""
        object.__setattr__(self, "_text", text)
        object.__setattr__(self, "_entity_type", entity_type)
        object.__setattr__(self, "_entity_id", entity_id)
        object.__setattr__(self, "_key", text if key is None else key)

    @classmethod
    def from_string(cls, text: Union[str, "Urn"]) -> "Urn":
        """Parse ``text``; the result is of the class that fits its entity type.

        Called on a subclass, the URN must be of that subclass's entity type.
        An already parsed URN is accepted and parsed again from its text.
        """
        if isinstance(text, Urn):
            text = text._text
        entity_type, entity_id, parts = _parse(text)
        target = _TYPES.get(entity_type, Urn)
        if cls is not Urn and target is not cls:
            raise InvalidUrnError(
                f"Invalid {cls.__name__} {text!r}: expected entity type "
                f"{cls.ENTITY_TYPE!r}, got {entity_type!r}"
            )
        urn = object.__new__(target)
        if target is Urn:
            urn._init(text, entity_type, entity_id)
        else:
            target._init_from_parts(urn, text, entity_id, parts)
        return urn

    @property
    def entity_type(self) -> str:
        return self._entity_type

    @property
    def entity_id(self) -> str:
        return self._entity_id

    def urn(self) -> str:
        return self._text

    def __str__(self) -> str:
        return self._text

    def __repr__(self) -> str:
        return f"{type(self).__name__}({self._text!r})"

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Urn):
            return NotImplemented
        return self._key == other._key

    def __hash__(self) -> int:
        return hash(self._key)

    def __lt__(self, other: "Urn") -> bool:
        if not isinstance(other, Urn):
            return NotImplemented
        return self._key < other._key

    def __setattr__(self, name: str, value: object) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{type(self).__name__} is immutable")

    def __reduce__(self):
        return (Urn.from_string, (self._text,))

    def __copy__(self) -> "Urn":
        return self

    def __deepcopy__(self, memo: dict) -> "Urn":
        return self


class DataPlatformUrn(Urn):
    """``urn:qz:dataPlatform:<platform name>``."""

    __slots__ = ("_platform_name",)
    ENTITY_TYPE = "dataPlatform"

    def __init__(self, platform_name: str) -> None:
        if isinstance(platform_name, str) and platform_name.startswith(_PREFIX):
            parsed = DataPlatformUrn.from_string(platform_name)
            platform_name = parsed.platform_name
        text = f"{_PREFIX}{self.ENTITY_TYPE}:{platform_name}"
        _, entity_id, parts = _parse(text)
        self._init_from_parts(text, entity_id, parts)

    def _init_from_parts(self, text: str, entity_id: str, parts: List[str]) -> None:
        if entity_id.startswith("("):
            raise InvalidUrnError(f"Invalid DataPlatformUrn {text!r}: the platform must be a name")
        self._init(text, self.ENTITY_TYPE, entity_id)
        object.__setattr__(self, "_platform_name", entity_id)

    @property
    def platform_name(self) -> str:
        return self._platform_name


class DatasetUrn(Urn):
    """``urn:qz:dataset:(<data platform URN>,<name>,<env>)``.

    ``platform`` may be given as a platform name ("snowflake") or as a data
    platform URN; ``.platform`` is always the data platform URN's text.
    """

    __slots__ = ("_platform", "_name", "_env")
    ENTITY_TYPE = "dataset"

    def __init__(self, platform: Union[str, DataPlatformUrn], name: str, env: str = "PROD") -> None:
        platform_urn = platform if isinstance(platform, DataPlatformUrn) else DataPlatformUrn(platform)
        text = f"{_PREFIX}{self.ENTITY_TYPE}:({platform_urn},{name},{env})"
        _, entity_id, parts = _parse(text)
        self._init_from_parts(text, entity_id, parts)

    def _init_from_parts(self, text: str, entity_id: str, parts: List[str]) -> None:
        if not entity_id.startswith("(") or len(parts) != 3:
            raise InvalidUrnError(
                f"Invalid DatasetUrn {text!r}: expected (<platform URN>,<name>,<env>)"
            )
        platform, name, env = parts
        try:
            platform_urn = DataPlatformUrn.from_string(platform)
        except InvalidUrnError as exc:
            raise InvalidUrnError(
                f"Invalid DatasetUrn {text!r}: {platform!r} is not a data platform URN"
            ) from exc
        if any(c in name + env for c in "()"):
            raise InvalidUrnError(f"Invalid DatasetUrn {text!r}: name and env must be plain")
        self._init(text, self.ENTITY_TYPE, entity_id, _identity(self.ENTITY_TYPE, parts))
        object.__setattr__(self, "_platform", str(platform_urn))
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_env", env)

    @classmethod
    def from_string(cls, text: Union[str, Urn]) -> "DatasetUrn":
        return super().from_string(text)  # type: ignore[return-value]

    @property
    def platform(self) -> str:
        return self._platform

    @property
    def name(self) -> str:
        return self._name

    @property
    def env(self) -> str:
        return self._env

    def get_data_platform_urn(self) -> DataPlatformUrn:
        return DataPlatformUrn.from_string(self._platform)  # type: ignore[return-value]

    def normalised(self) -> "DatasetUrn":
        """This dataset's URN with the name normalised: the text the catalogue keys it by."""
        if self._key == self._text:
            return self
        return DatasetUrn.from_string(self._key)


class QueryUrn(Urn):
    """``urn:qz:query:<query id>``."""

    __slots__ = ("_query_id",)
    ENTITY_TYPE = "query"

    def __init__(self, query_id: str) -> None:
        text = f"{_PREFIX}{self.ENTITY_TYPE}:{query_id}"
        _, entity_id, parts = _parse(text)
        self._init_from_parts(text, entity_id, parts)

    def _init_from_parts(self, text: str, entity_id: str, parts: List[str]) -> None:
        if entity_id.startswith("("):
            raise InvalidUrnError(f"Invalid QueryUrn {text!r}: the query id must be plain")
        self._init(text, self.ENTITY_TYPE, entity_id)
        object.__setattr__(self, "_query_id", entity_id)

    @classmethod
    def from_string(cls, text: Union[str, Urn]) -> "QueryUrn":
        return super().from_string(text)  # type: ignore[return-value]

    @property
    def query_id(self) -> str:
        return self._query_id


_TYPES = {
    DataPlatformUrn.ENTITY_TYPE: DataPlatformUrn,
    DatasetUrn.ENTITY_TYPE: DatasetUrn,
    QueryUrn.ENTITY_TYPE: QueryUrn,
}
