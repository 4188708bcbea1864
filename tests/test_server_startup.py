"""Start-up of the tool server, each run in a fresh interpreter from a copy of
the installed package directory that has its own snowflake_config.yml, .env
and temp, against the local stack (Snowflake emulator, Cortex Analyst and
chat-completion doubles, an MLflow store)."""

import ast
import json
import subprocess
import sys
import textwrap

import pytest
import yaml

from conftest import DOG_BREEDS, PET_DETAILS, snowflake_config, subprocess_env

DOG_QUESTION = ("What are the most common dog breeds in the dog_breeds table? Can you show me the top 10 breeds "
                "and their origins?")
SHOP_QUESTION = ("Show me all customers who have purchased products from the Electronics category but have never "
                 "bought anything from the Clothing category.")


@pytest.fixture
def run(package_copy, stack_env, tmp_path):
    """Run Python in a fresh interpreter on the package copy; extra environment as keywords."""
    cwd = tmp_path / "cwd"
    cwd.mkdir()

    def run(*args, timeout=240, **env):
        return subprocess.run(
            [sys.executable, "-P", *args], cwd=cwd, env=subprocess_env(stack_env, package_copy, **env),
            capture_output=True, text=True, timeout=timeout, stdin=subprocess.DEVNULL)

    return run


def report(proc):
    assert proc.returncode == 0, proc.stderr[-4000:]
    return json.loads(proc.stdout.splitlines()[-1])


IMPORT_AND_REPORT = textwrap.dedent("""
    import json, logging, os
    import nexorum_semantic_agent.cortex_analyst_mcp as m
    print(json.dumps({
        "file": m.__file__, "hardcoded": m.CORTEX_HARDCODED_MODEL_FILE, "temp": str(m.temp_dir),
        "catalogue": m.client.source, "stage_spec": m.CONFIG.stage_spec,
        "tools": [t.name for t in m.mcp._tool_manager.list_tools()],
    }))
""")


@pytest.mark.parametrize(
    "dotenv, process_env, expected",
    [
        (None, {}, None),
        ("CORTEX_HARDCODED_MODEL_FILE=/from/dotenv.yml\n", {}, "/from/dotenv.yml"),
        ("CORTEX_HARDCODED_MODEL_FILE=/from/dotenv.yml\n",
         {"CORTEX_HARDCODED_MODEL_FILE": "/from/process.yml"}, "/from/process.yml"),
    ],
    ids=["no-dotenv", "dotenv", "process-wins"],
)
def test_dotenv_fills_what_the_environment_lacks(run, package_copy, dotenv, process_env, expected):
    if dotenv is not None:
        (package_copy.package / ".env").write_text(dotenv)
    got = report(run("-c", IMPORT_AND_REPORT, **process_env))
    assert got["hardcoded"] == expected
    assert got["file"].startswith(str(package_copy.package))
    assert got["temp"] == str(package_copy.package / "temp")
    assert (package_copy.package / "temp").is_dir()
    assert got["stage_spec"] == "@quendal.analytics.models"
    assert got["tools"] == ["run_cortex_analyst"]


def test_catalogue_client_reads_dotenv(run, package_copy, stack_env):
    (package_copy.package / ".env").write_text(
        "NEXORUM_CATALOG_SNAPSHOT=%s\n" % stack_env["NEXORUM_CATALOG_SNAPSHOT"])
    got = report(run("-c", IMPORT_AND_REPORT, NEXORUM_CATALOG_SNAPSHOT=None))
    assert got["catalogue"] == stack_env["NEXORUM_CATALOG_SNAPSHOT"]


def test_dotenv_comes_too_late_for_generate(run, package_copy):
    # generate selects its MLflow experiment while being imported, before .env
    # is loaded: a setting that only .env holds does not reach it
    (package_copy.package / ".env").write_text("MLFLOW_ALLOW_FILE_STORE=true\n")
    proc = run("-c", IMPORT_AND_REPORT, MLFLOW_ALLOW_FILE_STORE=None)
    assert proc.returncode != 0
    assert "MLFLOW_ALLOW_FILE_STORE" in proc.stderr
    assert not (package_copy.package / "temp").exists()


def test_existing_temp_is_left_alone(run, package_copy):
    old = package_copy.package / "temp" / "semantic_model_old.yml"
    old.parent.mkdir()
    old.write_text("name: old\n")
    report(run("-c", IMPORT_AND_REPORT))
    assert old.read_text() == "name: old\n"
    assert [p.name for p in old.parent.iterdir()] == [old.name]


@pytest.mark.parametrize(
    "config, message",
    [
        (" @models", "Stage spec must start with @"),
        ("missing", "FileNotFoundError"),
        ("unknown-key", "Extra inputs are not permitted"),
    ],
)
def test_bad_provisioning_file_aborts_start_up(run, package_copy, snowflake_emulator, config, message):
    path = package_copy.package / "snowflake_config.yml"
    if config == "missing":
        path.unlink()
    elif config == "unknown-key":
        path.write_text(snowflake_config(snowflake_emulator) + "warehouse: WH\n")
    else:
        path.write_text(snowflake_config(snowflake_emulator, stage_spec=config))
    proc = run("-m", "nexorum_semantic_agent")
    assert proc.returncode != 0
    assert message in proc.stderr
    assert proc.stdout == ""
    assert not (package_copy.package / "temp").exists()


def test_logging_configuration_of_the_host(run):
    code = textwrap.dedent("""
        import json, logging, sys
        root = logging.getLogger()
        if sys.argv[1] == "configured":
            root.addHandler(logging.StreamHandler())
            root.setLevel(logging.WARNING)
        handlers = list(root.handlers)
        import nexorum_semantic_agent.cortex_analyst_mcp as m
        print(json.dumps({"level": logging.getLevelName(root.level), "kept": root.handlers[:len(handlers)] == handlers,
                          "handlers": len(root.handlers), "logger": m.logger.name}))
    """)
    assert report(run("-c", code, "bare")) == {
        "level": "INFO", "kept": True, "handlers": 1, "logger": "nexorum_semantic_agent.cortex_analyst_mcp"}
    assert report(run("-c", code, "configured")) == {
        "level": "WARNING", "kept": True, "handlers": 1, "logger": "nexorum_semantic_agent.cortex_analyst_mcp"}


def test_package_alone_starts_nothing_and_main_by_name_does_not_serve(run, package_copy, stack_env):
    alone = report(run("-c", "import json, sys, nexorum_semantic_agent; "
                             "print(json.dumps(sorted(m for m in sys.modules if m.startswith('nexorum'))))"))
    assert alone == ["nexorum_semantic_agent"]
    assert not (package_copy.package / "temp").exists()

    # imported by name, __main__ runs the start-up but does not call main():
    # with standard input held open, serving would never return
    code = textwrap.dedent("""
        import inspect, json
        import nexorum_semantic_agent.__main__ as entry
        import nexorum_semantic_agent.cortex_analyst_mcp as server
        print(json.dumps({"same": entry.mcp is server.mcp, "main": str(inspect.signature(entry.main))}))
    """)
    proc = subprocess.Popen(
        [sys.executable, "-P", "-c", code], cwd=package_copy.root, env=subprocess_env(stack_env, package_copy),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        proc.wait(timeout=240)
    except subprocess.TimeoutExpired:
        proc.kill()
        raise
    out, err = proc.communicate()
    assert proc.returncode == 0, err[-4000:]
    assert json.loads(out.splitlines()[-1]) == {"same": True, "main": "() -> None"}
    assert (package_copy.package / "temp").is_dir()


# ---------------------------------------------------------------- the main program


def fixed_model_file(tmp_path):
    path = tmp_path / "fixed.yml"
    path.write_text(yaml.safe_dump({
        "name": "shop",
        "tables": [{"name": "customers",
                    "base_table": {"database": "quendal", "schema": "analytics", "table": "customers"}}],
    }))
    return str(path)


@pytest.mark.parametrize(
    "args, hardcoded, question",
    [
        (["test"], None, DOG_QUESTION),
        (["test", "--verbose", "more"], "fixed", SHOP_QUESTION),
        (["test"], "", DOG_QUESTION),
    ],
    ids=["generated", "hardcoded-extra-args", "empty-hardcoded"],
)
def test_self_test_prints_the_three_keys_in_order(
        run, cortex_analyst, llm_double, tmp_path, args, hardcoded, question):
    if hardcoded == "fixed":
        hardcoded = fixed_model_file(tmp_path)
    statement = "SELECT breed_name FROM quendal.analytics.dog_breeds ORDER BY breed_id LIMIT 2"
    cortex_analyst.script({"message": {"content": [
        {"type": "text", "text": "Top breeds."}, {"type": "sql", "statement": statement}]}})
    llm_double.reset()
    proc = run("-m", "nexorum_semantic_agent.cortex_analyst_mcp", *args, CORTEX_HARDCODED_MODEL_FILE=hardcoded)
    assert proc.returncode == 0, proc.stderr[-4000:]
    result = ast.literal_eval(proc.stdout[proc.stdout.index("{'text'"):])
    assert list(result) == ["text", "sql", "results"]
    assert result == {"text": "Top breeds.", "sql": statement,
                      "results": [{"BREED_NAME": "Labrador Retriever"}, {"BREED_NAME": "German Shepherd"}]}

    (request,) = cortex_analyst.message_requests
    assert request.json["messages"][0]["content"][0]["text"] == question
    model = json.loads(request.json["semantic_model"])
    if hardcoded:
        assert model["name"] == "shop" and llm_double.chat_requests == []
    else:
        tables = {t["base_table"]["table"] for t in model["tables"]}
        assert {"pet_details", "dog_breeds"} <= tables
        assert "Building semantic model file for [DatasetUrn('%s'), DatasetUrn('%s')]" % (
            PET_DETAILS, DOG_BREEDS) in proc.stderr


@pytest.mark.parametrize("args", [[], ["TEST", "test"]])
def test_anything_else_serves_stdio(run, cortex_analyst, args):
    # standard input is empty, so the stdio server ends at once and answers nothing
    proc = run("-m", "nexorum_semantic_agent.cortex_analyst_mcp", *args)
    assert proc.returncode == 0, proc.stderr[-4000:]
    assert proc.stdout == ""
    assert cortex_analyst.requests == []
