"""The version constants module, nexorum_semantic_agent._version."""

import importlib.metadata

import nexorum_semantic_agent._version as version_module


def own_names(namespace):
    """The names a module body bound: everything from its `__annotations__` on."""
    names = list(namespace)
    return names[names.index("__annotations__"):]


def test_globals_are_bound_in_order():
    assert own_names(vars(version_module)) == [
        "__annotations__",
        "__all__",
        "TYPE_CHECKING",
        "VERSION_TUPLE",
        "__version__",
        "version",
        "__version_tuple__",
        "version_tuple",
    ]


def test_annotations_are_entered_in_order():
    annotations = vars(version_module)["__annotations__"]
    assert type(annotations) is dict
    assert list(annotations.items()) == [
        ("version", str),
        ("__version__", str),
        ("__version_tuple__", object),
        ("version_tuple", object),
    ]
    assert annotations["version_tuple"] is version_module.VERSION_TUPLE


def test_values():
    v = version_module
    assert v.TYPE_CHECKING is False
    assert v.VERSION_TUPLE is object
    assert type(v.__version__) is str and v.__version__ == v.version == "0.1.1"
    assert type(v.__version_tuple__) is tuple and v.__version_tuple__ == v.version_tuple == (0, 1, 1)


def test_version_matches_the_installed_distribution():
    assert importlib.metadata.version("nexorum-semantic-agent") == version_module.__version__


def test_star_import_offers_exactly_all():
    assert type(version_module.__all__) is list
    assert version_module.__all__ == ["__version__", "__version_tuple__", "version", "version_tuple"]
    namespace = {}
    exec("from nexorum_semantic_agent._version import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(version_module.__all__)
