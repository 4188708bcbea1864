"""A mutable set that iterates in first-insertion order."""

from __future__ import annotations

from collections.abc import MutableSet
from collections.abc import Set as AbstractSet
from typing import Dict, Generic, Iterable, Iterator, TypeVar

__all__ = ["OrderedSet"]

T = TypeVar("T")


class OrderedSet(MutableSet, Generic[T]):
    """A set whose iteration order is the order in which items were first added.

    Adding an item that is already present keeps its original position;
    discarding and re-adding an item moves it to the end.
    """

    __slots__ = ("_items",)

    def __init__(self, iterable: Iterable[T] = ()) -> None:
        self._items: Dict[T, None] = dict.fromkeys(iterable)

    def __contains__(self, item: object) -> bool:
        return item in self._items

    def __iter__(self) -> Iterator[T]:
        return iter(self._items)

    def __reversed__(self) -> Iterator[T]:
        return reversed(self._items)

    def __len__(self) -> int:
        return len(self._items)

    def add(self, item: T) -> None:
        self._items[item] = None

    def discard(self, item: T) -> None:
        self._items.pop(item, None)

    def update(self, *iterables: Iterable[T]) -> None:
        for iterable in iterables:
            for item in iterable:
                self._items[item] = None

    def __and__(self, other: Iterable[object]) -> "OrderedSet[T]":
        # The base class would iterate ``other``; keep this set's order instead.
        if not isinstance(other, AbstractSet):
            other = set(other)
        return self._from_iterable(item for item in self if item in other)

    def __getitem__(self, index: int) -> T:
        return list(self._items)[index]

    def __repr__(self) -> str:
        return f"{type(self).__name__}({list(self._items)!r})"

    @classmethod
    def _from_iterable(cls, iterable: Iterable[T]) -> "OrderedSet[T]":
        return cls(iterable)
