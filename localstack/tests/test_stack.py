"""`python -m localstack stack -- COMMAND` in a private network namespace: the
command sees the stack through its environment and the package directory's
configuration files, a test drives the doubles through the control socket, and
the stack stops everything and restores the files on exit or Ctrl-C."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import textwrap

import pytest
import yaml

from localstack.stack import StackControl, command_line, unshare_available

SAMPLE = pathlib.Path(__file__).resolve().parents[2] / "platform" / "sample"
FIXTURE_SQL = pathlib.Path(__file__).parent / "fixtures" / "sample.sql"

_NO_NETNS = unshare_available()
pytestmark = pytest.mark.skipif(_NO_NETNS is not None, reason=f"needs a private network namespace: {_NO_NETNS}")

# What the command reports: its environment, the files in its package directory,
# and whether, after loading .env as the tool server does, the Cortex Analyst
# double answers on 127.0.0.1:443 with the CA trusted.
REPORT = textwrap.dedent("""
    import json, os, pathlib, sys
    import requests
    from dotenv import load_dotenv
    package = pathlib.Path(sys.argv[1])
    env = dict(os.environ)
    load_dotenv(package / ".env")
    reply = requests.post("https://127.0.0.1/api/v2/cortex/analyst/message", json={}, timeout=10)
    print(json.dumps({
        "env": env,
        "dotenv": (package / ".env").read_text(),
        "config": (package / "snowflake_config.yml").read_text(),
        "cortex_status": reply.status_code,
    }))
    sys.exit(3)
""")


def stack_argv(tmp_path, command, *options):
    return command_line(command, "--state-dir", str(tmp_path / "state"), "--package-dir", str(tmp_path / "pkg"),
                        "--catalogue", str(SAMPLE / "catalogue.yaml"), "--seed", str(FIXTURE_SQL), *options)


def running(text: str) -> list[str]:
    found = []
    for proc in pathlib.Path("/proc").glob("[0-9]*"):
        try:
            if text.encode() in (proc / "cmdline").read_bytes():
                found.append(proc.name)
        except OSError:
            pass
    return found


def test_command_sees_the_stack_and_its_status_is_the_stacks(tmp_path):
    (tmp_path / "pkg").mkdir()
    env = {**os.environ, "OPENAI_API_KEY": "sk-real-key-of-the-user", "HTTPS_PROXY": "http://proxy.invalid:3128"}
    proc = subprocess.run(stack_argv(tmp_path, [sys.executable, "-c", REPORT, str(tmp_path / "pkg")]),
                          capture_output=True, text=True, timeout=120, env=env)
    assert proc.returncode == 3, proc.stderr
    got = json.loads(proc.stdout)  # the stack itself writes nothing to standard output

    assert got["cortex_status"] == 401  # TLS to the double on 443 verified; it refused the missing token
    child_env, dotenv = got["env"], got["dotenv"]
    # settings read after .env is loaded live in .env, and the process environment does not override them
    for key in ("NEXORUM_CATALOG_SNAPSHOT", "OPENAI_API_BASE", "OPENAI_API_KEY", "REQUESTS_CA_BUNDLE"):
        assert f"{key}=" in dotenv and key not in child_env
    assert f'NEXORUM_CATALOG_SNAPSHOT="{SAMPLE / "catalogue.yaml"}"' in dotenv
    assert "sk-real-key-of-the-user" not in dotenv
    # settings needed at import time live in the environment
    assert child_env["MLFLOW_TRACKING_URI"] == (tmp_path / "state" / "mlflow").as_uri()
    assert {"LITELLM_LOCAL_MODEL_COST_MAP", "TIKTOKEN_CACHE_DIR"} <= set(child_env)
    assert "HTTPS_PROXY" not in child_env
    connection = yaml.safe_load(got["config"])["connection"]
    assert (connection["host"], connection["protocol"]) == ("127.0.0.1", "http")

    assert sorted(p.name for p in (tmp_path / "pkg").iterdir()) == []  # both files removed again


def test_control_socket_drives_the_doubles_and_ctrl_c_stops_everything(tmp_path):
    package = tmp_path / "pkg"
    package.mkdir()
    (package / ".env").write_text("MY_SETTING=1\n")
    key = os.urandom(16)
    argv = stack_argv(tmp_path, [sys.executable, "-c", "import time; time.sleep(600)"],
                      "--control", str(tmp_path / "control.sock"))
    stack = subprocess.Popen(argv, env={**os.environ, "LOCALSTACK_CONTROL_KEY": key.hex()},
                             stderr=subprocess.PIPE, text=True, start_new_session=True)
    control = StackControl(tmp_path / "control.sock", key, timeout=60)
    try:
        assert control.snowflake.fetch("SELECT COUNT(*) AS n FROM quendal.analytics.dog_breeds") == [{"N": 3}]
        assert control.stack.info()["package_dir"] == str(package)
        control.llm.fail_next(503)
        assert control.llm.pending_actions() == 1
        with pytest.raises(RuntimeError, match="AttributeError"):
            control.llm.no_such_method()
        assert "OPENAI_API_BASE=" in (package / ".env").read_text()
    finally:
        control.close()
        os.killpg(stack.pid, signal.SIGINT)  # Ctrl-C in a terminal reaches the whole process group
        _, stderr = stack.communicate(timeout=60)
    assert stack.returncode == 130, stderr
    assert (package / ".env").read_text() == "MY_SETTING=1\n"
    assert not (package / "snowflake_config.yml").exists()
    assert running(str(tmp_path)) == []
