"""Loading the package and its submodules from the one native library.

Every check that depends on what is already imported runs in a fresh
interpreter (`sys.executable -P`, started in an empty directory), so that
the test process's own imports do not leak in.
"""

import json
import runpy
import shutil
import subprocess
import sys
import sysconfig
import textwrap
from pathlib import Path

import pytest

import nexorum_semantic_agent

PACKAGE = "nexorum_semantic_agent"
SUBMODULES = ("__main__", "_version", "cortex", "cortex_analyst_mcp", "generate", "semantic_model")
# These import without a configured environment (catalogue, Snowflake).
IMPORTABLE = ("_version", "semantic_model", "generate", "cortex")
LIBRARY = Path(nexorum_semantic_agent.__file__)


@pytest.fixture(scope="module")
def python(tmp_path_factory):
    """Run Python code in a fresh interpreter; `.json()` parses the last stdout line."""
    cwd = tmp_path_factory.mktemp("cwd")

    class Run:
        def __call__(self, *args, stdin=None, check=True):
            proc = subprocess.run(
                [sys.executable, "-P", *args],
                cwd=cwd, input=stdin, capture_output=True, text=True, timeout=300,
            )
            if check:
                assert proc.returncode == 0, proc.stderr
            return proc

        def json(self, code):
            return json.loads(self("-c", textwrap.dedent(code)).stdout.splitlines()[-1])

    return Run()


def test_package_import_runs_an_empty_body(python):
    report = python.json(f"""
        import json, os, sys, importlib.util
        directory = os.path.dirname(importlib.util.find_spec("{PACKAGE}").origin)
        before = sorted(os.listdir(directory))
        import {PACKAGE} as pkg
        print(json.dumps({{
            "modules": sorted(m for m in sys.modules if m.split(".")[0] == "{PACKAGE}"),
            "names": [k for k in vars(pkg) if not k.startswith("__")],
            "doc": pkg.__doc__,
            "file": pkg.__file__,
            "path": pkg.__path__,
            "heavy": [m for m in ("pydantic", "yaml", "typing_extensions") if m in sys.modules],
            "listing_unchanged": sorted(os.listdir(directory)) == before,
        }}))
    """)
    assert report["modules"] == [PACKAGE]
    assert report["names"] == []
    assert report["doc"] is None
    library = Path(report["file"])
    assert library.name == "__init__" + sysconfig.get_config_var("EXT_SUFFIX")
    assert report["path"] == [str(library.parent)]
    assert report["heavy"] == []  # no submodule body ran
    assert report["listing_unchanged"]  # nothing created beside the library (no `temp`)


def test_finder_is_installed_once_per_interpreter(python):
    counts = python.json(f"""
        import importlib, json, sys
        def finders():
            return sum(1 for f in sys.meta_path
                       if getattr(f, "find_spec", None) and f.find_spec("{PACKAGE}._version", None))
        import {PACKAGE}
        first = finders()
        del sys.modules["{PACKAGE}"]
        importlib.import_module("{PACKAGE}")
        print(json.dumps([first, finders()]))
    """)
    assert counts == [1, 1]


@pytest.mark.parametrize("name", SUBMODULES)
def test_spec_of_a_submodule(python, name):
    report = python.json(f"""
        import importlib.util, json, sys, types
        import {PACKAGE} as pkg
        full = "{PACKAGE}.{name}"
        spec = importlib.util.find_spec(full)
        print(json.dumps({{
            "name": spec.name,
            "origin_is_library": spec.origin == pkg.__file__,
            "has_location": spec.has_location,
            "parent": spec.parent,
            "search_locations": spec.submodule_search_locations,
            "is_package": spec.loader.is_package(full),
            "code": isinstance(spec.loader.get_code(full), types.CodeType),
            "imported": full in sys.modules,
        }}))
    """)
    assert report == {
        "name": f"{PACKAGE}.{name}",
        "origin_is_library": True,
        "has_location": True,
        "parent": PACKAGE,
        "search_locations": None,
        "is_package": False,
        "code": True,
        "imported": False,
    }


@pytest.mark.parametrize("name", IMPORTABLE)
def test_dotted_import_loads_the_module_once(python, name):
    proc = python("-c", textwrap.dedent(f"""
        import importlib, json, sys
        from pathlib import Path
        full = "{PACKAGE}.{name}"
        module = importlib.import_module(full)
        pkg = sys.modules["{PACKAGE}"]
        # Replace every global the body bound: a second run of the body would rebind them.
        bound = [k for k in vars(module) if not k.startswith("__")]
        marker = object()
        for k in bound:
            setattr(module, k, marker)
        exec("import " + full)
        again = importlib.import_module(full)
        via_from = getattr(__import__("{PACKAGE}", fromlist=["{name}"]), "{name}")
        print(json.dumps({{
            "name": module.__name__,
            "package": module.__package__,
            "file_is_library": module.__file__ == pkg.__file__,
            "parent_is_package_dir": Path(module.__file__).parent == Path(pkg.__path__[0]),
            "same_module": again is module and via_from is module and sys.modules[full] is module,
            "attribute_of_package": getattr(pkg, "{name}", None) is module,
            "bound_something": bool(bound),
            "body_ran_once": all(getattr(module, k) is marker for k in bound),
            "version_imported": "{PACKAGE}._version" in sys.modules,
        }}))
    """))
    report = json.loads(proc.stdout.splitlines()[-1])
    assert report == {
        "name": f"{PACKAGE}.{name}",
        "package": PACKAGE,
        "file_is_library": True,
        "parent_is_package_dir": True,
        "same_module": True,
        "attribute_of_package": True,
        "bound_something": True,
        "body_ran_once": True,
        "version_imported": name == "_version",  # no other module imports _version
    }


@pytest.mark.parametrize(
    "name",
    [f"{PACKAGE}.no_such_module", f"{PACKAGE}.Semantic_model", f"{PACKAGE}.semantic_model.inner",
     "semantic_model", "_version"],
)
def test_a_name_that_is_not_a_submodule_is_not_found(python, name):
    outcome = python.json(f"""
        import importlib, json
        try:
            importlib.import_module("{name}")
        except ModuleNotFoundError as error:
            print(json.dumps(["ModuleNotFoundError", error.name]))
        else:
            print(json.dumps(["imported", None]))
    """)
    assert outcome == ["ModuleNotFoundError", name]


@pytest.mark.parametrize("name", ["_version", "semantic_model"])
def test_python_dash_m_runs_the_module_quietly(python, name):
    proc = python("-m", f"{PACKAGE}.{name}")
    assert (proc.returncode, proc.stdout, proc.stderr) == (0, "", "")


def test_python_dash_m_runs_the_body_in_main(python):
    # -i keeps the interpreter alive after the module ran, so stdin can look at __main__.
    probe = (
        "import json, sys; print('REPORT', json.dumps([__name__, __version__, version_tuple,"
        f" __spec__.name, '{PACKAGE}._version' in sys.modules]))\n"
    )
    proc = python("-i", "-m", f"{PACKAGE}._version", stdin=probe)
    line = next(l for l in proc.stdout.splitlines() if l.startswith("REPORT "))
    assert json.loads(line[len("REPORT "):]) == ["__main__", "0.1.1", [0, 1, 1], f"{PACKAGE}._version", False]


def test_python_dash_m_defines_the_records_in_main(python):
    probe = (
        "import json, sys; m = SemanticModel.from_yaml('name: m\\ntables: []\\n');"
        " print('REPORT', json.dumps([__name__, SemanticModel.__module__, type(m) is SemanticModel,"
        f" '{PACKAGE}.semantic_model' in sys.modules]))\n"
    )
    proc = python("-i", "-m", f"{PACKAGE}.semantic_model", stdin=probe)
    line = next(l for l in proc.stdout.splitlines() if l.startswith("REPORT "))
    assert json.loads(line[len("REPORT "):]) == ["__main__", "__main__", True, False]


# The test process may hold the imported module already; runpy warns about that.
@pytest.mark.filterwarnings("ignore:.*found in sys.modules:RuntimeWarning")
def test_run_module_as_main_returns_the_constants():
    namespace = runpy.run_module(f"{PACKAGE}._version", run_name="__main__")
    assert namespace["__name__"] == "__main__"
    names = list(namespace)
    assert names[names.index("__annotations__"):] == [
        "__annotations__", "__all__", "TYPE_CHECKING", "VERSION_TUPLE",
        "__version__", "version", "__version_tuple__", "version_tuple",
    ]
    assert (namespace["version"], namespace["version_tuple"]) == ("0.1.1", (0, 1, 1))


def tool(name):
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} (binutils) is not installed")
    return path


def test_library_needs_only_the_c_library():
    out = subprocess.run([tool("readelf"), "-d", str(LIBRARY)], capture_output=True, text=True, check=True).stdout
    needed = [line.split("[", 1)[1].rstrip("]") for line in out.splitlines() if "(NEEDED)" in line]
    assert "libc.so.6" in needed
    others = [n for n in needed if n != "libc.so.6" and not n.startswith("ld-linux")]
    assert others == [], needed


def test_library_exports_only_the_init_function():
    out = subprocess.run(
        [tool("nm"), "-D", "--defined-only", str(LIBRARY)], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in out.splitlines() if line.strip()] == ["PyInit_nexorum_semantic_agent"]
