"""`python -m localstack all`: every double in one process, stopped by SIGTERM."""

import json
import pathlib
import signal
import socket
import subprocess
import sys

import requests
import snowflake.connector

from localstack.cortex import MESSAGE_PATH

FIXTURE_SQL = pathlib.Path(__file__).parent / "fixtures" / "sample.sql"


def test_all_serves_then_stops_everything(tmp_path):
    process = subprocess.Popen(
        [sys.executable, "-m", "localstack", "all", "--state-dir", str(tmp_path), "--seed", str(FIXTURE_SQL)],
        stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(process.stdout.readline())
        env = info["env"]
        assert env["OPENAI_API_BASE"] == info["llm"]["url"] + "/v1"
        assert env["MLFLOW_TRACKING_URI"] == (tmp_path / "mlruns").resolve().as_uri()
        assert env["REQUESTS_CA_BUNDLE"] == str(tmp_path / "certs" / "cortex-ca.pem")
        assert {"LITELLM_LOCAL_MODEL_COST_MAP", "TIKTOKEN_CACHE_DIR", "MLFLOW_ALLOW_FILE_STORE"} <= set(env)

        with snowflake.connector.connect(**info["snowflake"]["connection_kwargs"]) as connection:
            cursor = connection.cursor()
            cursor.execute("SELECT COUNT(*) FROM quendal.analytics.dog_breeds")
            assert cursor.fetchone() == (3,)
            token = connection.rest.token
        reply = requests.post(
            info["cortex"]["url"] + MESSAGE_PATH,
            json={"messages": [{"role": "user", "content": [{"type": "text", "text": "hi"}]}],
                  "stream": False, "semantic_model_file": "@s/m.yaml"},
            headers={"Authorization": f'Snowflake Token="{token}"'}, verify=env["REQUESTS_CA_BUNDLE"], timeout=10)
        assert reply.status_code == 200
        reply = requests.post(env["OPENAI_API_BASE"] + "/chat/completions", json={"messages": []},
                              headers={"Authorization": "Bearer " + env["OPENAI_API_KEY"]}, timeout=10)
        assert reply.status_code == 200
    finally:
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=60) == 0

    for url in (info["llm"]["url"], info["cortex"]["url"], info["snowflake"]["url"]):
        port = int(url.rsplit(":", 1)[1])
        with socket.socket() as probe:
            assert probe.connect_ex(("127.0.0.1", port)) != 0, url
