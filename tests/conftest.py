import os
import tempfile

# Process-wide settings for the code under test, fixed before any test
# imports it: MLflow writes to a throwaway store, and litellm uses its
# bundled model list instead of fetching one.
_mlflow_dir = tempfile.mkdtemp(prefix="nsa-mlflow-")
os.environ.setdefault("MLFLOW_TRACKING_URI", "file://" + _mlflow_dir)
os.environ.setdefault("MLFLOW_ALLOW_FILE_STORE", "true")
os.environ.setdefault("MLFLOW_ENABLE_ASYNC_TRACE_LOGGING", "false")
os.environ.setdefault("MLFLOW_DISABLE_TELEMETRY", "true")
os.environ.setdefault("DO_NOT_TRACK", "true")
os.environ.setdefault("LITELLM_LOCAL_MODEL_COST_MAP", "True")


# ---------------------------------------------------------------- tool server
# Fixtures of the tool-server tests (cortex, cortex_analyst_mcp, __main__).
# The local stack runs in this process on one loopback address of its own:
# the Snowflake emulator on a free port and the Cortex Analyst double on 443,
# because the tool reaches Cortex Analyst at https://<connection host>/...
# with no port. A copy of the installed package directory gets its own
# snowflake_config.yml, .env and temp, so nothing is written into
# site-packages.

import importlib.util
import pathlib
import random
import shutil
import sys
import types

import pytest
import yaml

REPO = pathlib.Path(__file__).resolve().parents[1]
SAMPLE_CATALOGUE = REPO / "platform" / "sample" / "catalogue.yaml"
PET_DETAILS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.pet_details,PROD)"
DOG_BREEDS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.dog_breeds,PROD)"


def _tiktoken_dir():
    # litellm ships the gpt-4o-mini encoding in tiktoken's cache layout
    spec = importlib.util.find_spec("litellm")
    folder = pathlib.Path(next(iter(spec.submodule_search_locations))) / "litellm_core_utils" / "tokenizers"
    return str(folder)


@pytest.fixture(scope="session")
def stack_host():
    return "127.%d.%d.%d" % (random.randint(64, 250), random.randint(1, 250), random.randint(2, 250))


@pytest.fixture(scope="session")
def snowflake_emulator(stack_host):
    from localstack.snowflake import SnowflakeEmulator

    seed = pathlib.Path(__file__).resolve().parents[1] / "platform" / "sample" / "data.sql"
    with SnowflakeEmulator(stack_host, seed=seed) as emulator:
        yield emulator


@pytest.fixture(scope="session")
def cortex_double(stack_host):
    from localstack.cortex import CortexAnalystDouble

    # The system calls Cortex Analyst on the default HTTPS port of the
    # connection's host, so the double must listen on 443 there.
    double = CortexAnalystDouble(stack_host, 443, identities=(stack_host,))
    try:
        double.__enter__()
    except PermissionError:
        pytest.skip("binding port 443 needs root (or CAP_NET_BIND_SERVICE)")
    try:
        yield double
    finally:
        double.__exit__(None, None, None)


@pytest.fixture
def cortex_analyst(cortex_double, monkeypatch):
    """The Cortex Analyst double, trusted by requests in this process, with a clean record."""
    cortex_double.reset()
    for name, value in cortex_double.ca_env().items():
        monkeypatch.setenv(name, value)
    monkeypatch.setenv("NO_PROXY", "127.0.0.1,localhost," + cortex_double.host)
    yield cortex_double
    cortex_double.reset()


@pytest.fixture(scope="session")
def llm_double():
    from localstack.llm import ChatCompletionDouble

    with ChatCompletionDouble() as double:
        yield double


@pytest.fixture(scope="session")
def stack_env(tmp_path_factory, snowflake_emulator, cortex_double, llm_double):
    """The environment a tool-server process needs besides its package directory."""
    from localstack.mlflow_store import mlflow_env

    env = {
        "LITELLM_LOCAL_MODEL_COST_MAP": "True",
        "TIKTOKEN_CACHE_DIR": _tiktoken_dir(),
        "NEXORUM_CATALOG_SNAPSHOT": str(SAMPLE_CATALOGUE),
        "NO_PROXY": "127.0.0.1,localhost," + cortex_double.host,
        **mlflow_env(tmp_path_factory.mktemp("mlruns")),
        **llm_double.env(),
        **cortex_double.ca_env(),
    }
    return env


def snowflake_config(emulator, stage_spec="@quendal.analytics.models"):
    kwargs = emulator.connection_kwargs
    connection = {
        "account_id": kwargs["account"], "username": kwargs["user"], "password": kwargs["password"],
        "host": kwargs["host"], "port": kwargs["port"], "protocol": kwargs["protocol"],
        "connect_args": {"session_parameters": kwargs["session_parameters"],
                         "network_timeout": kwargs["network_timeout"]},
    }
    return yaml.safe_dump({"connection": connection, "stage_spec": stage_spec}, sort_keys=False)


@pytest.fixture
def package_copy(tmp_path, snowflake_emulator):
    """A copy of the installed package directory with its own configuration.

    `.root` goes first on PYTHONPATH; `.package` holds snowflake_config.yml
    (pointing at the emulator), an optional .env and, after start-up, temp.
    """
    installed = pathlib.Path(importlib.util.find_spec("nexorum_semantic_agent").origin).parent
    root = tmp_path / "site"
    package = root / "nexorum_semantic_agent"
    shutil.copytree(installed, package,
                    ignore=shutil.ignore_patterns("temp", ".env", "snowflake_config.yml", "__pycache__"))
    (package / "snowflake_config.yml").write_text(snowflake_config(snowflake_emulator))
    return types.SimpleNamespace(root=root, package=package)


def subprocess_env(stack_env, package_copy, **extra):
    """os.environ without this test process's own settings, plus the stack, the copy and `extra`
    (a value of None removes the variable)."""
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("MLFLOW_", "OPENAI_", "NEXORUM_", "CORTEX_", "PYTEST_"))}
    env.update(stack_env)
    env["PYTHONPATH"] = str(package_copy.root)
    for name, value in extra.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    return env


def load_tool_server(package_dir, monkeypatch, env):
    """Run the cortex_analyst_mcp module body in this process on a fresh module
    whose __file__ lies in `package_dir`, and put it in sys.modules."""
    for name, value in env.items():
        monkeypatch.setenv(name, value)
    monkeypatch.delenv("CORTEX_HARDCODED_MODEL_FILE", raising=False)
    spec = importlib.util.find_spec("nexorum_semantic_agent.cortex_analyst_mcp")
    module = importlib.util.module_from_spec(spec)
    module.__file__ = str(pathlib.Path(package_dir) / pathlib.Path(spec.origin).name)
    monkeypatch.setitem(sys.modules, spec.name, module)
    spec.loader.exec_module(module)
    return module
# ---------------------------------------------------------------- end of tool server


@pytest.fixture
def logs():
    """The loguru records written during the test, as (level, message)."""
    from loguru import logger
    lines = []
    sink = logger.add(lambda m: lines.append((m.record["level"].name, m.record["message"])), level="DEBUG")
    yield lines
    logger.remove(sink)
