"""The Cortex Analyst double over real TLS, driven by requests."""

import json
import os
import shutil
import signal
import subprocess
import sys
import textwrap

import pytest
import requests

from localstack.cortex import MESSAGE_PATH, CortexAnalystDouble, semantic_model_of

TOKEN = "session-token-123"
DOG_QUESTION = ("What are the most common dog breeds in the dog_breeds table? "
                "Can you show me the top 10 breeds and their origins?")
SHOP_QUESTION = ("Show me all customers who have purchased products from the Electronics category "
                 "but have never bought anything from the Clothing category.")
ALL_TABLES = ["pet_details", "dog_breeds", "customers", "orders", "order_lines", "products", "product_categories"]


def model_text(tables=ALL_TABLES):
    model = {"name": "generated", "tables": [
        {"name": t, "base_table": {"database": "quendal", "schema": "analytics", "table": t}} for t in tables]}
    return json.dumps(model, separators=(",", ":"))


def body(question, **model):
    body = {"messages": [{"role": "user", "content": [{"type": "text", "text": question}]}], "stream": False}
    body.update(model or {"semantic_model": model_text()})
    return body


@pytest.fixture(scope="module")
def running():
    with CortexAnalystDouble(expected_token=TOKEN) as double:
        yield double


@pytest.fixture
def cortex(running):
    running.reset()
    return running


def post(double, payload, token=TOKEN, headers=None, **kwargs):
    sent = {"Authorization": f'Snowflake Token="{token}"', "Content-Type": "application/json"}
    sent.update(headers or {})
    return requests.post(double.url + MESSAGE_PATH, json=payload, headers=sent,
                         verify=str(double.ca_pem_path), timeout=10, **kwargs)


@pytest.mark.parametrize(
    "question, model, types, sql_has",
    [
        pytest.param(DOG_QUESTION, {}, ["text", "sql"], ["dog_breeds", "pet_details", "LIMIT 10"], id="dog-breeds"),
        pytest.param(SHOP_QUESTION, {}, ["text", "sql"], ["NOT EXISTS", "'Electronics'", "'Clothing'"], id="shop"),
        pytest.param(DOG_QUESTION, {"semantic_model_file": "@quendal.analytics.models/model.yaml"},
                     ["text", "sql"], ["dog_breeds"], id="stage-file"),
        pytest.param("How is the weather?", {}, ["text", "suggestions"], [], id="unknown-question"),
        pytest.param(DOG_QUESTION, {"semantic_model": model_text(["pet_details"])}, ["text", "suggestions"], [],
                     id="model-lacks-a-table"),
    ],
)
def test_answers(cortex, question, model, types, sql_has):
    reply = post(cortex, body(question, **model))
    assert reply.status_code == 200
    answer = reply.json()
    assert answer["message"]["role"] == "analyst" and answer["request_id"]
    blocks = answer["message"]["content"]
    assert [b["type"] for b in blocks] == types
    for block in blocks:
        expected_key = {"text": "text", "sql": "statement", "suggestions": "suggestions"}[block["type"]]
        assert expected_key in block
    statements = [b["statement"] for b in blocks if b["type"] == "sql"]
    for fragment in sql_has:
        assert fragment in statements[0]
    suggestions = [b["suggestions"] for b in blocks if b["type"] == "suggestions"]
    assert all(isinstance(s, list) and all(isinstance(x, str) for x in s) for s in suggestions)


def test_records_headers_and_parsed_body(cortex):
    post(cortex, body(DOG_QUESTION))
    (seen,) = cortex.message_requests
    assert seen.method == "POST"
    assert seen.header("Authorization") == f'Snowflake Token="{TOKEN}"'
    assert seen.header("content-type") == "application/json"
    names = [n.lower() for n in seen.header_names]
    assert names.index("authorization") < names.index("content-type")
    assert list(seen.json) == ["messages", "stream", "semantic_model"]
    assert semantic_model_of(seen)["tables"][1]["name"] == "dog_breeds"


@pytest.mark.parametrize(
    "change, status",
    [
        pytest.param(dict(token="wrong"), 401, id="wrong-token"),
        pytest.param(dict(token=""), 401, id="empty-token"),
        pytest.param(dict(headers={"Authorization": f"Bearer {TOKEN}"}), 401, id="bearer-scheme"),
        pytest.param(dict(headers={"Authorization": f"Snowflake Token={TOKEN}"}), 401, id="token-unquoted"),
        pytest.param(dict(headers={"Content-Type": "text/plain"}), 415, id="not-json-content-type"),
        pytest.param(dict(payload=body(DOG_QUESTION, semantic_model=model_text(), semantic_model_file="@s/m.yaml")),
                     400, id="both-model-keys"),
        pytest.param(dict(payload={"messages": body(DOG_QUESTION)["messages"], "stream": False}), 400,
                     id="no-model-key"),
        pytest.param(dict(payload=body(DOG_QUESTION, semantic_model={"tables": []})), 400, id="model-not-a-string"),
        pytest.param(dict(payload=body(DOG_QUESTION, semantic_model="{not json: [")), 400, id="model-unparsable"),
        pytest.param(dict(payload=body(DOG_QUESTION, semantic_model_file="model.yaml")), 400, id="file-not-on-stage"),
        pytest.param(dict(payload={**body(DOG_QUESTION), "stream": True}), 400, id="streaming"),
    ],
)
def test_bad_requests_are_refused(cortex, change, status):
    payload = change.pop("payload", body(DOG_QUESTION))
    reply = post(cortex, payload, **change)
    assert reply.status_code == status
    assert reply.json()["message"]


def test_other_paths_and_methods(cortex):
    ca = str(cortex.ca_pem_path)
    assert requests.post(cortex.url + "/api/v2/cortex/analyst/other", json={}, verify=ca).status_code == 404
    assert requests.get(cortex.url + MESSAGE_PATH, verify=ca).status_code == 405


def test_token_check_can_be_a_predicate():
    with CortexAnalystDouble(expected_token=lambda t: t.startswith("ok-")) as double:
        assert post(double, body(DOG_QUESTION), token="ok-1").status_code == 200
        assert post(double, body(DOG_QUESTION), token="no-1").status_code == 401


def test_faults_and_scripts_apply_once_each_in_order(cortex):
    scripted = {"message": {"role": "analyst", "content": [{"type": "mystery"}]}, "request_id": "r-1"}
    cortex.fail_next(500)
    cortex.fail_next(503, body="upstream unavailable")
    cortex.garbage_next()
    cortex.script(scripted)
    first = post(cortex, body(DOG_QUESTION))
    assert first.status_code == 500 and first.json()["message"]
    second = post(cortex, body(DOG_QUESTION))
    assert (second.status_code, second.text) == (503, "upstream unavailable")
    third = post(cortex, body(DOG_QUESTION))
    assert third.status_code == 200
    with pytest.raises(requests.exceptions.JSONDecodeError):
        third.json()
    assert post(cortex, body(DOG_QUESTION)).json() == scripted
    assert [b["type"] for b in post(cortex, body(DOG_QUESTION)).json()["message"]["content"]] == ["text", "sql"]
    assert cortex.pending_actions == 0


def test_tls_trust_comes_from_the_test_ca(cortex, monkeypatch):
    url = cortex.url + MESSAGE_PATH
    headers = {"Authorization": f'Snowflake Token="{TOKEN}"'}
    with pytest.raises(requests.exceptions.SSLError):
        requests.post(url, json=body(DOG_QUESTION), headers=headers, timeout=10)
    for name, value in cortex.ca_env().items():
        monkeypatch.setenv(name, value)
    # the standard variable alone is enough, by IP address or by name
    assert requests.post(url, json=body(DOG_QUESTION), headers=headers, timeout=10).status_code == 200
    by_name = f"https://localhost:{cortex.port}{MESSAGE_PATH}"
    assert requests.post(by_name, json=body(DOG_QUESTION), headers=headers, timeout=10).status_code == 200
    assert cortex.cert_chain_pem_path.read_bytes().count(b"BEGIN CERTIFICATE") >= 1


def test_a_stopped_double_hangs_up_on_kept_alive_clients(tmp_path):
    with requests.Session() as session:
        with CortexAnalystDouble(cert_dir=tmp_path) as double:
            url, ca = double.url + MESSAGE_PATH, str(double.ca_pem_path)
            headers = {"Authorization": 'Snowflake Token="t"'}
            assert session.post(url, json=body(DOG_QUESTION), headers=headers, verify=ca).status_code == 200
        with pytest.raises(requests.exceptions.ConnectionError):
            session.post(url, json=body(DOG_QUESTION), headers=headers, verify=ca, timeout=10)


def test_cli_serves_until_terminated(tmp_path):
    process = subprocess.Popen(
        [sys.executable, "-m", "localstack", "cortex", "--cert-dir", str(tmp_path), "--token", TOKEN],
        stdout=subprocess.PIPE, text=True)
    try:
        info = json.loads(process.stdout.readline())
        reply = requests.post(info["url"] + MESSAGE_PATH, json=body(DOG_QUESTION), verify=info["ca_pem_path"],
                              headers={"Authorization": f'Snowflake Token="{TOKEN}"'}, timeout=10)
        assert reply.status_code == 200
    finally:
        process.send_signal(signal.SIGTERM)
        assert process.wait(timeout=30) == 0


@pytest.mark.skipif(not shutil.which("unshare"), reason="needs unshare")
def test_default_https_port_in_a_private_network_namespace(tmp_path):
    """Port 443 on loopback inside `unshare -rn`, reached by a URL without a port."""
    probe = subprocess.run(["unshare", "-rn", "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip("user and network namespaces are not available")
    script = textwrap.dedent(
        f"""
        import os, requests
        from localstack.cortex import CortexAnalystDouble, MESSAGE_PATH
        with CortexAnalystDouble(port=443) as double:
            os.environ.update(double.ca_env())
            reply = requests.post("https://127.0.0.1" + MESSAGE_PATH, timeout=10,
                                  headers={{"Authorization": 'Snowflake Token="t"'}},
                                  json={body(DOG_QUESTION)!r})
            print(reply.status_code, double.port)
        """
    )
    up = "ip link set lo up 2>/dev/null; " if shutil.which("ip") else ""
    done = subprocess.run(["unshare", "-rn", "sh", "-c", f'{up}exec "$0" -c "$1"', sys.executable, script],
                          capture_output=True, text=True, timeout=120, env=os.environ)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["200", "443"]
