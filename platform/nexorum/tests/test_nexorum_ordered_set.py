from nexorum.utilities.ordered_set import OrderedSet


def test_iterates_in_first_insertion_order_without_duplicates():
    items = OrderedSet(["b", "a", "b", "c", "a"])
    assert list(items) == ["b", "a", "c"]
    assert len(items) == 3 and "a" in items and "z" not in items
    items.add("a")
    assert list(items) == ["b", "a", "c"]
    items.discard("b")
    items.add("b")
    assert list(items) == ["a", "c", "b"]
    items.update(["d", "a"])
    assert list(items) == ["a", "c", "b", "d"]


def test_set_operations_keep_order_and_compare_as_sets():
    left = OrderedSet([3, 1, 2])
    assert list(left | OrderedSet([5, 1, 4])) == [3, 1, 2, 5, 4]
    assert list(left & {2, 3}) == [3, 2]
    assert list(left - {1}) == [3, 2]
    assert left == {1, 2, 3}
    assert left == OrderedSet([1, 2, 3])  # equality is set equality
    assert list(OrderedSet()) == []
