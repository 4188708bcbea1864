"""The native runtime at its edges: what Python code can do to a native
function and a native module, and what it gets back, must be what it would
do to, and get from, a Python one."""

import copy
import gc
import json
import pickle
import shutil
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import nexorum_semantic_agent
import nexorum_semantic_agent.generate as generate
from nexorum_semantic_agent.semantic_model import SemanticModel

from generate_support import Catalogue, ScriptedModel, column, urn

PACKAGE = "nexorum_semantic_agent"


TESTS = Path(__file__).parent


def run(code, env_path=None, timeout=240):
    """Run `code` in a fresh interpreter with CPython's debug allocator, so that a use of freed
    memory shows; a crash shows as a negative return code."""
    import os
    env = dict(os.environ, PYTHONMALLOC="debug")
    if env_path is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(env_path), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-P", "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


def last_json(proc):
    assert proc.returncode == 0, (proc.returncode, proc.stderr)
    return json.loads(proc.stdout.splitlines()[-1])


# ---------------------------------------------------------------- the function type

@pytest.mark.parametrize("attempt", [
    "T()",
    "T.__new__(T)",
    "object.__new__(T)",
    "T.__new__(T)(x=1)",
    "type('Sub', (T,), {})",
    "T.__call__(object())",
    "T.__get__(f, None, None)",
    "f(*range(20))",
    "f(1, self=2)",
    "f(nope=1)",
    "f.__qualname__ = 3",
    "setattr(T, '__call__', None)",
    "f.__dict__ = 1",
])
def test_the_function_type_cannot_be_misused_into_a_crash(attempt):
    proc = run(f"""
        import json
        from {PACKAGE}.semantic_model import SemanticModel
        f = SemanticModel.to_yaml
        T = type(f)
        try:
            {attempt}
        except TypeError as error:
            print(json.dumps(["TypeError", str(error)]))
        else:
            print(json.dumps(["no error", None]))
    """)
    outcome = last_json(proc)
    assert outcome[0] == "TypeError", outcome


def test_native_function_binds_like_a_python_function():
    f = generate.SemanticModelGenerator.__dict__["get_tables"]
    gen = generate.SemanticModelGenerator(client=Catalogue())
    assert f.__get__(None, generate.SemanticModelGenerator) is f
    assert generate.SemanticModelGenerator.get_tables is f
    bound = gen.get_tables
    assert bound.__self__ is gen and bound.__func__ is f and bound == gen.get_tables
    gen.get_tables = lambda: "instance attribute"
    assert gen.get_tables() == "instance attribute"
    assert f.__globals__ is vars(generate)


@pytest.mark.parametrize("function", [
    SemanticModel.to_yaml,
    generate.SemanticModelGenerator.get_tables,
    generate.SemanticModelGenerator.build_logical_table,
], ids=["to_yaml", "get_tables", "memoised"])
def test_native_functions_pickle_by_name_and_copy_as_themselves(function):
    assert copy.copy(function) is function
    assert copy.deepcopy(function) is function
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(function, protocol)) is function


def test_bound_native_method_pickles_and_copies_with_its_instance():
    model = SemanticModel(name="m", tables=[])
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        loaded = pickle.loads(pickle.dumps(model.to_yaml, protocol))
        assert loaded.__func__ is SemanticModel.to_yaml and loaded() == model.to_yaml()
    assert copy.deepcopy(model.to_yaml)() == model.to_yaml()


# ---------------------------------------------------------------- text

SURROGATE = "caf\udce9"


def build_with(catalogue, answer, monkeypatch):
    monkeypatch.setattr(generate, "instructor", ScriptedModel(answer))
    start = generate.DatasetUrn.from_string(urn("A"))
    return generate.SemanticModelGenerator(client=catalogue, start_urns=[start]).build()


@pytest.fixture
def two_tables():
    cat = Catalogue()
    cat.table("A", columns=[column("id", key=True), column("b_id")])
    cat.table("B", columns=[column("id", key=True)])
    return cat


def relationship(left="A", right="B", description="d"):
    return {"description": description, "relationship_type": "many_to_one", "join_type": "inner",
            "left_table": left, "right_table": right,
            "relationship_columns": [{"left_column": "b_id", "right_column": "id"}]}


class TestTextPassesThrough:
    def test_surrogate_in_a_relationship_description(self, two_tables, monkeypatch):
        two_tables.query("q1", ["A"], joins=[("A", "B")])
        result = build_with(two_tables, lambda rm, m: relationship(description=SURROGATE), monkeypatch)
        assert [r.name for r in result.relationships] == [f"A -> B: {SURROGATE}"]
        assert SemanticModel.from_yaml(result.to_yaml()) == result

    def test_surrogate_in_a_column_name_reaches_the_bad_relationship_line(self, two_tables, monkeypatch, logs):
        two_tables.query("q1", ["A"], joins=[("A", "B")])
        answer = dict(relationship(), relationship_type="one_to_one",
                      relationship_columns=[{"left_column": SURROGATE, "right_column": "id"}])
        result = build_with(two_tables, lambda rm, m: answer, monkeypatch)
        assert result.relationships == []
        message = f"Relationship A -> B: d left table references column {SURROGATE} that is not in the primary key"
        assert ("WARNING", f"Bad relationships: {[(0, message)]}") in logs

    def test_surrogate_in_an_example_sql_text(self, two_tables, monkeypatch):
        sql = f"SELECT * FROM a JOIN b ON a.b_id = b.id WHERE a.label = '{SURROGATE}'"
        two_tables.query("q1", ["A"], sql=sql, joins=[("A", "B")])
        seen = []

        def answer(response_model, messages):
            seen.append(messages[1]["content"])
            return relationship()
        result = build_with(two_tables, answer, monkeypatch)
        assert f"<example_sql>{sql}</example_sql>" in seen[-1]
        assert [r.name for r in result.relationships] == ["A -> B: d"]

    @pytest.mark.parametrize("missing", ["Z\x00tail", SURROGATE])
    def test_missing_table_error_keeps_the_whole_name(self, two_tables, monkeypatch, missing):
        two_tables.query("q1", ["A"], joins=[("A", "B")])
        with pytest.raises(ValueError) as info:
            build_with(two_tables, lambda rm, m: relationship(right=missing), monkeypatch)
        assert str(info.value) == f"Relationship 0 references table that is not in the semantic model: A -> {missing}: d"

    @pytest.mark.parametrize("key", ["\udc80", "x\x00y", "caf\xe9"])
    def test_unknown_keyword_names_are_type_errors_quoted_exactly(self, key):
        with pytest.raises(TypeError) as info:
            SemanticModel.to_yaml(SemanticModel(name="m", tables=[]), **{key: 1})
        assert str(info.value) == f"to_yaml() got an unexpected keyword argument '{key}'"

    @pytest.mark.parametrize("name", [123, None, b"nexorum_semantic_agent.generate"])
    def test_the_finder_refuses_a_name_that_is_not_str(self, name):
        finder = next(f for f in sys.meta_path if type(f).__qualname__ == "NativeModuleFinder")
        with pytest.raises(TypeError):
            finder.find_spec(name)

    def test_the_finder_takes_any_str(self):
        finder = next(f for f in sys.meta_path if type(f).__qualname__ == "NativeModuleFinder")
        assert finder.find_spec(f"{PACKAGE}.\udc80") is None
        assert finder.find_spec(f"{PACKAGE}.semantic_model\x00") is None


# ---------------------------------------------------------------- garbage collection

def test_a_dropped_module_is_collected_with_what_it_held():
    proc = run(f"""
        import gc, json, sys, weakref
        import {PACKAGE} as package
        import {PACKAGE}.cortex as cortex

        class Held:
            pass
        held = Held()
        cortex.client = held  # as the tool server's module holds its client and connection
        refs = {{"held": weakref.ref(held), "class": weakref.ref(cortex.SnowflakeProvisioningConfig),
                 "function": weakref.ref(cortex.put_file), "namespace_kept_by_functions": weakref.ref(cortex.put_file)}}
        del held, cortex
        del sys.modules["{PACKAGE}.cortex"], package.cortex
        gc.collect()
        print(json.dumps(sorted(name for name, ref in refs.items() if ref() is not None)))
    """)
    assert last_json(proc) == []


def test_the_tool_server_module_releases_its_client_and_connection(package_copy, stack_env, monkeypatch):
    import gc
    import weakref
    from conftest import load_tool_server

    server = load_tool_server(package_copy.package, monkeypatch, stack_env)
    refs = [weakref.ref(server.client), weakref.ref(server.CONFIG), weakref.ref(server.mcp),
            weakref.ref(server.run_cortex_analyst)]
    server.snowflake_connection.close()
    del server
    del sys.modules[f"{PACKAGE}.cortex_analyst_mcp"]
    gc.collect()
    assert [ref() for ref in refs] == [None] * len(refs)


# ---------------------------------------------------------------- the finder

def test_submodules_import_again_after_meta_path_is_put_back():
    proc = run(f"""
        import importlib, json, sys
        saved = list(sys.meta_path)
        import {PACKAGE}.semantic_model
        sys.meta_path[:] = saved
        for name in [m for m in sys.modules if m.split(".")[0] == "{PACKAGE}"]:
            del sys.modules[name]
        module = importlib.import_module("{PACKAGE}.semantic_model")
        finders = [f.__name__ if isinstance(f, type) else type(f).__qualname__ for f in sys.meta_path]
        print(json.dumps([module.__file__ == sys.modules["{PACKAGE}"].__file__, finders.count("NativeModuleFinder"),
                          finders.index("NativeModuleFinder") < finders.index("PathFinder")]))
    """)
    assert last_json(proc) == [True, 1, True]


def test_a_stray_python_file_beside_the_library_does_not_shadow_a_native_module(tmp_path):
    target = tmp_path / "site" / PACKAGE
    shutil.copytree(Path(nexorum_semantic_agent.__file__).parent, target,
                    ignore=shutil.ignore_patterns("temp", "snowflake_config.yml", ".env", "__pycache__"))
    (target / "semantic_model.py").write_text("raise SystemExit('the stray file was imported')\n")
    (target / "_version.py").write_text("raise SystemExit('the stray file was imported')\n")
    proc = run(f"""
        import json, sys
        import {PACKAGE}, {PACKAGE}.semantic_model as m, {PACKAGE}._version as v
        print(json.dumps([{PACKAGE}.__file__, m.__file__, v.__file__, hasattr(m, "SemanticModel")]))
    """, env_path=tmp_path / "site")
    package_file, model_file, version_file, defined = last_json(proc)
    assert Path(package_file).parent == target  # the copy's library, not the installed one
    assert model_file == version_file == package_file and defined


def test_a_subinterpreter_gets_a_clear_import_error(tmp_path):
    pytest.importorskip("_testcapi")
    out = tmp_path / "out.json"
    code = "\n".join([
        "import json",
        "try:",
        f"    import {PACKAGE}",
        "except ImportError as error:",
        "    result = ['ImportError', str(error)]",
        "else:",
        "    result = ['imported', None]",
        f"open({str(out)!r}, 'w').write(json.dumps(result))",
    ])
    proc = run(f"""
        import _testcapi, json
        import {PACKAGE}.semantic_model  # the main interpreter keeps working
        status = _testcapi.run_in_subinterp({code!r})
        import {PACKAGE}.semantic_model as again
        print(json.dumps([status, hasattr(again, "SemanticModel")]))
    """)
    assert last_json(proc) == [0, True]
    kind, message = json.loads(out.read_text())
    assert kind == "ImportError"
    assert "main interpreter" in message and "subinterpreter" in message


def test_a_finder_whose_metaclass_grows_meta_path_does_not_crash_the_import():
    proc = run(f"""
        import json, sys

        class Null:
            def find_spec(self, *args):
                return None

        class Growing(type):
            @property
            def __module__(cls):
                sys.meta_path.extend(Null() for _ in range(200))
                return "elsewhere"

        class Finder(Null, metaclass=Growing):
            pass

        sys.meta_path.insert(0, Finder())
        import {PACKAGE}.semantic_model as m
        print(json.dumps(hasattr(m, "SemanticModel")))
    """)
    assert last_json(proc) is True


@pytest.mark.parametrize("raised, outcome", [
    ("KeyboardInterrupt", "KeyboardInterrupt"),
    ("RuntimeError('metaclass')", "RuntimeError"),
    ("AttributeError('__module__')", "imported"),  # a missing name: not the package's finder
])
def test_an_error_in_a_finders_type_names_propagates_from_the_import(raised, outcome):
    proc = run(f"""
        import json, sys

        class Failing(type):
            @property
            def __module__(cls):
                raise {raised}

        class Finder(metaclass=Failing):
            def find_spec(self, *args):
                return None

        sys.meta_path.insert(0, Finder())
        try:
            import {PACKAGE}.semantic_model
        except BaseException as error:
            print(json.dumps(type(error).__name__))
        else:
            print(json.dumps("imported"))
    """)
    assert last_json(proc) == outcome


# ---------------------------------------------------------------- the memo

# Python code that runs inside a memo lookup (the key's __hash__ and __eq__,
# the method itself) drops the generator's memo slot, or its owner, on the
# way; functools.cache answers the computed value each time.
MEMO_ATTACKS = {
    "key hash calls the memo's own callback": """
        gen = G(client=cat)
        gen._get_popularity(f)
        class Key(Equal):
            def __hash__(self):
                drop_slots(gen)
                return hash(f)
        values = [gen._get_popularity(Key()), gen._get_popularity(Key())]
    """,
    "key eq calls the memo's own callback": """
        gen = G(client=cat)
        gen._get_popularity(f)
        class Key(Equal):
            def __eq__(self, other):
                drop_slots(gen)
                return other == f
            __hash__ = Equal.__hash__
        values = [gen._get_popularity(Key()), gen._get_popularity(Key())]
    """,
    "slot owner dies during the key's hash": """
        class Same(G):
            def __eq__(self, other):
                return isinstance(other, Same)
            def __hash__(self):
                return 1
        owner = Same(client=cat)
        owner._get_popularity(f)
        other = Same(client=cat)
        class Key(Equal):
            def __hash__(self):
                global owner
                owner = None
                gc.collect()
                churn()
                return hash(f)
        values = [other._get_popularity(Key()), other._get_popularity(f)]
    """,
    "the method drops its own slot": """
        class Dropping(G):
            pass
        gen = Dropping(client=cat)
        gen.build_logical_table(t)
        entities = cat.entities
        class Entities:
            def get(self, urn):
                drop_slots(gen)
                return entities.get(urn)
        cat.entities = Entities()
        values = [gen._get_popularity(f), gen.build_logical_table(generate.DatasetUrn.from_string(str(f))).name,
                  gen._get_popularity(f)]
    """,
}


@pytest.mark.parametrize("attack", MEMO_ATTACKS.values(), ids=MEMO_ATTACKS.keys())
def test_python_code_that_drops_memo_entries_during_a_lookup_does_not_crash(attack):
    prelude = f"""
        import gc, json, weakref
        import {PACKAGE}.generate as generate
        from generate_support import Catalogue
        cat = Catalogue()
        f = cat.table("F", popularity=7)
        t = cat.table("T")
        G = generate.SemanticModelGenerator

        def churn():
            return [{{i: str(i)}} for i in range(200)]

        def drop_slots(gen):
            for ref in weakref.getweakrefs(gen):
                if ref.__callback__ is not None:
                    ref.__callback__(ref)
            churn()

        class Equal:
            def __eq__(self, other):
                return other == f
            def __hash__(self):
                return hash(f)
            def __str__(self):
                return str(f)
    """
    proc = run(textwrap.dedent(prelude) + textwrap.dedent(attack) + "print(json.dumps(values))\n", env_path=TESTS)
    values = last_json(proc)
    assert values[0] == 7 and values[-1] == 7


MEMOISED = {"build_logical_table": "entity", "_get_popularity": "aspect"}


@pytest.mark.parametrize("method, read", MEMOISED.items(), ids=MEMOISED.keys())
def test_memoised_methods_have_the_functools_cache_controls(method, read):
    import functools
    wrapper = getattr(generate.SemanticModelGenerator, method)
    cat = Catalogue()
    a, b = cat.table("A", popularity=3), cat.table("B", popularity=4)
    first, second = generate.SemanticModelGenerator(client=cat), generate.SemanticModelGenerator(client=cat)
    assert wrapper.cache_parameters() == functools.cache(lambda: None).cache_parameters()
    wrapper.cache_clear()
    assert wrapper.cache_info() == functools._CacheInfo(0, 0, None, 0)
    for gen, key in [(first, a), (first, a), (first, b), (second, a)]:
        getattr(gen, method)(key)
    assert wrapper.cache_info() == (1, 3, None, 3)
    assert first.__getattribute__(method).cache_info() == (1, 3, None, 3)  # through the bound method too
    assert cat.count(read) == 3
    wrapper.cache_clear()
    assert wrapper.cache_info() == (0, 0, None, 0)
    getattr(first, method)(a)
    assert cat.count(read) == 4 and wrapper.cache_info() == (0, 1, None, 1)
    del first, second
    gc.collect()
    assert wrapper.cache_info().currsize == 0


@pytest.mark.parametrize("warm", [False, True], ids=["first-call", "after-a-call"])
@pytest.mark.parametrize("method, read", MEMOISED.items(), ids=MEMOISED.keys())
def test_an_unhashable_key_fails_before_any_catalogue_read(method, read, warm):
    cat = Catalogue()
    a = cat.table("A")
    gen = generate.SemanticModelGenerator(client=cat)
    if warm:
        getattr(gen, method)(a)
    before = cat.count(read)
    with pytest.raises(TypeError, match="unhashable"):
        getattr(gen, method)([str(a)])
    assert cat.count(read) == before


# ---------------------------------------------------------------- logging

@pytest.mark.parametrize("file_value", ["None", "pathlib.Path(generate.__file__)", "3"])
def test_a_method_logs_whatever_its_modules_file_holds(file_value):
    proc = run(f"""
        import json, pathlib
        from loguru import logger
        import {PACKAGE}.generate as generate
        from generate_support import Catalogue
        records = []
        logger.remove()
        logger.add(lambda m: records.append([m.record["name"], m.record["function"], m.record["message"]]),
                   level="DEBUG")
        generate.__file__ = {file_value}
        cat = Catalogue()
        gen = generate.SemanticModelGenerator(client=cat)
        gen.request_table(cat.table("F"))
        print(json.dumps(records))
    """, env_path=TESTS)
    records = last_json(proc)
    assert [r[:2] for r in records] == [[f"{PACKAGE}.generate", "request_table"]]
    assert records[0][2].startswith("Adding ") and records[0][2].endswith(" to queue")


# ---------------------------------------------------------------- recursion

def test_native_recursion_without_python_frames_is_a_recursion_error():
    # __len__ is the native _has_next_candidate, whose len() of _candidate_tables
    # calls it again: no Python frame between two levels.
    proc = run(f"""
        import json, threading
        import {PACKAGE}.generate as generate
        from generate_support import Catalogue

        class Looping(generate.SemanticModelGenerator):
            __len__ = generate.SemanticModelGenerator._has_next_candidate

        outcome = []
        def recurse():
            gen = Looping(client=Catalogue())
            gen._candidate_tables = gen
            try:
                gen._has_next_candidate()
            except RecursionError as error:
                outcome.append(["RecursionError", "while calling a Python object" in str(error)])
        threading.stack_size(256 * 1024 * 1024)
        thread = threading.Thread(target=recurse)
        thread.start()
        thread.join()
        print(json.dumps(outcome))
    """, env_path=TESTS)
    assert last_json(proc) == [["RecursionError", True]]
