"""The chat-completion double, driven by the real litellm + instructor client."""

import json
import os
import subprocess
import sys
import textwrap
from typing import List, Literal

import pydantic
import pytest

from helpers import logical_table, primary_key_messages, relationship_messages
from localstack.llm import ChatCompletionDouble

litellm = pytest.importorskip("litellm")
instructor = pytest.importorskip("instructor")


class RelationshipColumn(pydantic.BaseModel):
    left_column: str
    right_column: str


class JoinRelationship(pydantic.BaseModel):
    description: str
    relationship_type: Literal["many_to_one", "one_to_one"]
    join_type: Literal["left_outer", "inner"]
    left_table: str
    right_table: str
    relationship_columns: List[RelationshipColumn]


@pytest.fixture(scope="module")
def double():
    with ChatCompletionDouble() as d:
        yield d


@pytest.fixture
def llm(double, monkeypatch):
    """A typed client pointed at the double, made the way the agent makes it."""
    double.reset()
    for name, value in double.env().items():
        monkeypatch.setenv(name, value)
    client = instructor.from_litellm(litellm.completion)

    def ask(response_model, messages):
        return client.chat.completions.create(model="gpt-4o-mini", response_model=response_model, messages=messages)

    return ask


ORDERS = logical_table("orders", dimensions=["customer_id", "order_id"], time_dimensions=["order_date"])
CUSTOMERS = logical_table("customers", dimensions=["customer_id", "first_name", "referred_by_customer_id"])
PETS = logical_table("pet_details", dimensions=["pet_name", "pet_id", "breed_id"], facts=["weight_kg"])
BREEDS = logical_table("dog_breeds", dimensions=["breed_name", "breed_id", "origin_country"])
ORDER_LINES = logical_table("order_lines", dimensions=["order_id", "line_number", "product_id"], facts=["quantity"])


@pytest.mark.parametrize(
    "table, expected",
    [
        pytest.param(ORDERS, ["order_id"], id="singular-table-name-beats-first-id"),
        pytest.param(BREEDS, ["breed_id"], id="singular-last-word"),
        pytest.param(PETS, ["pet_id"], id="first-id-column"),
        pytest.param(ORDER_LINES, ["order_id", "line_number"], id="numbered-within-parent"),
        pytest.param(logical_table("things", facts=["weight", "ID"]), ["ID"], id="id-in-facts-as-given"),
        pytest.param(logical_table("events", time_dimensions=["event_id"]), ["event_id"], id="key-in-time-dimensions"),
        pytest.param(logical_table("countries", dimensions=["code", "label"]), ["code"], id="first-column"),
    ],
)
def test_primary_key_answer(llm, double, table, expected):
    assert llm(List[str], primary_key_messages(table)) == expected
    (body,) = double.chat_requests
    assert body["model"] == "gpt-4o-mini"


def test_instructor_wire_format(llm, double):
    """What instructor sends (and so what the double must understand)."""
    llm(List[str], primary_key_messages(ORDERS))
    llm(JoinRelationship, relationship_messages([PETS, BREEDS]))
    list_body, class_body = double.chat_requests
    for body, name in ((list_body, "Response"), (class_body, "JoinRelationship")):
        (tool,) = body["tools"]
        assert tool["type"] == "function" and tool["function"]["name"] == name
        assert body["tool_choice"] == {"type": "function", "function": {"name": name}}
        assert [m["role"] for m in body["messages"]] == ["system", "user"]
    assert list_body["tools"][0]["function"]["parameters"]["properties"]["content"]["type"] == "array"
    properties = class_body["tools"][0]["function"]["parameters"]["properties"]
    assert list(properties) == list(JoinRelationship.model_fields)
    assert properties["join_type"]["enum"] == ["left_outer", "inner"]


PETS_WITH_KEY = logical_table("pet_details", dimensions=["pet_name", "pet_id", "breed_id"], primary_key=["pet_id"])
BREEDS_WITH_KEY = logical_table(
    "dog_breeds", dimensions=["breed_name", "breed_id", "origin_country"], primary_key=["breed_id"]
)
ORDERS_WITH_KEY = logical_table("orders", dimensions=["order_id", "customer_id"], primary_key=["order_id"])
LINES_WITH_KEY = logical_table(
    "order_lines", dimensions=["order_id", "line_number", "product_id"], primary_key=["order_id", "line_number"]
)


@pytest.mark.parametrize(
    "tables, sqls, left, right, pairs",
    [
        pytest.param([PETS_WITH_KEY, BREEDS_WITH_KEY], [], "pet_details", "dog_breeds", [("breed_id", "breed_id")],
                     id="foreign-key-by-name"),
        pytest.param([BREEDS_WITH_KEY, PETS_WITH_KEY], [], "pet_details", "dog_breeds", [("breed_id", "breed_id")],
                     id="many-side-left-whatever-the-order"),
        pytest.param([ORDERS_WITH_KEY, LINES_WITH_KEY], [], "order_lines", "orders", [("order_id", "order_id")],
                     id="composite-key-child"),
        pytest.param([PETS, BREEDS], [], "pet_details", "dog_breeds", [("breed_id", "breed_id")],
                     id="keys-inferred-when-missing"),
        pytest.param(
            [logical_table("pet_details", dimensions=["pet_id", "owner_customer_id"], primary_key=["pet_id"]),
             logical_table("customers", dimensions=["customer_id", "email"], primary_key=["customer_id"])],
            ["SELECT c.first_name, p.pet_name FROM quendal.analytics.pet_details p "
             "JOIN quendal.analytics.customers c ON c.customer_id = p.owner_customer_id"],
            "pet_details", "customers", [("owner_customer_id", "customer_id")], id="columns-from-example-sql"),
        pytest.param([CUSTOMERS], ["SELECT * FROM customers c JOIN customers r ON c.referred_by_customer_id = r.customer_id"],
                     "customers", "customers", [("referred_by_customer_id", "customer_id")], id="self-join"),
        pytest.param([logical_table("a_things", dimensions=["x"]), logical_table("b_things", dimensions=["y"])], [],
                     "a_things", "b_things", [], id="no-match-still-answers"),
    ],
)
def test_relationship_answer(llm, tables, sqls, left, right, pairs):
    answer = llm(JoinRelationship, relationship_messages(tables, sqls))
    assert (answer.left_table, answer.right_table) == (left, right)
    assert [(c.left_column, c.right_column) for c in answer.relationship_columns] == pairs
    assert (answer.relationship_type, answer.join_type) == ("many_to_one", "inner")
    assert answer.description and "\n" not in answer.description


def test_scripted_answers_override_the_heuristic_in_order(llm, double):
    scripted = {
        "description": "scripted",
        "relationship_type": "one_to_one",
        "join_type": "left_outer",
        "left_table": "dog_breeds",
        "right_table": "pet_details",
        "relationship_columns": [],
    }
    double.script(["pet_name", "pet_name"])
    double.script(scripted)
    assert llm(List[str], primary_key_messages(PETS)) == ["pet_name", "pet_name"]
    assert llm(JoinRelationship, relationship_messages([PETS, BREEDS])).model_dump() == scripted
    assert llm(List[str], primary_key_messages(PETS)) == ["pet_id"]


# One typed call makes 3 HTTP requests on a retryable status (the openai
# client retries twice) and 4 on an answer that does not validate (instructor
# retries three times), so a fault meant to fail the call is queued that often.
@pytest.mark.parametrize(
    "inject, requests_per_call, error",
    [
        pytest.param(lambda d, n: d.fail_next(500, count=n), 3, "InternalServerError", id="http-500"),
        pytest.param(lambda d, n: d.fail_next(429, body={"error": {"message": "slow down"}}, count=n), 3,
                     "slow down", id="http-429-custom-body"),
        pytest.param(lambda d, n: d.fail_next(400, count=n), 1, "BadRequestError", id="http-400-not-retried"),
        pytest.param(lambda d, n: d.malformed_next("json", count=n), 4, "Invalid JSON", id="arguments-not-json"),
        pytest.param(lambda d, n: d.malformed_next("schema", count=n), 4, "Field required", id="arguments-off-schema"),
    ],
)
def test_faults_fail_the_typed_call_then_clear(llm, double, inject, requests_per_call, error):
    inject(double, requests_per_call)
    with pytest.raises(Exception, match=error):
        llm(List[str], primary_key_messages(ORDERS))
    assert len(double.chat_requests) == requests_per_call
    assert double.pending_actions == 0
    assert llm(List[str], primary_key_messages(ORDERS)) == ["order_id"]


def test_one_retryable_failure_is_absorbed_by_client_retries(llm, double):
    double.fail_next(503)
    assert llm(List[str], primary_key_messages(ORDERS)) == ["order_id"]
    assert len(double.chat_requests) == 2


def test_requests_without_key_or_to_unknown_paths_are_refused(double):
    import requests

    chat = double.url + "/v1/chat/completions"
    assert requests.post(chat, json={"messages": []}).status_code == 401
    assert requests.post(double.url + "/v1/embeddings", json={}, headers={"Authorization": "Bearer x"}).status_code == 404
    reply = requests.post(chat, json={"messages": [{"role": "user", "content": "hello"}]},
                          headers={"Authorization": "Bearer x"})
    assert reply.status_code == 200
    assert reply.json()["choices"][0]["message"]["role"] == "assistant"


def test_litellm_and_tokenizer_work_offline_in_a_fresh_process():
    """A new interpreter with only the offline environment reaches nothing but loopback."""
    script = textwrap.dedent(
        """
        import json, os, sys
        contacts = []
        def audit(event, args):
            if event == "socket.getaddrinfo":
                contacts.append(str(args[0]))
            elif event == "socket.connect" and isinstance(args[1], tuple):
                contacts.append(str(args[1][0]))
        sys.addaudithook(audit)

        from typing import List
        from localstack.llm import ChatCompletionDouble
        with ChatCompletionDouble() as double:
            os.environ.update(double.env())
            import litellm, instructor, tiktoken
            encoding = tiktoken.encoding_for_model("gpt-4o-mini").name
            client = instructor.from_litellm(litellm.completion)
            answer = client.chat.completions.create(
                model="gpt-4o-mini", response_model=List[str],
                messages=[{"role": "user", "content": '<logical_table>\\n{"name": "orders", '
                           '"dimensions": [{"name": "order_id"}]}\\n</logical_table>'}])
        print(json.dumps({"contacts": contacts, "encoding": encoding, "answer": answer}))
        """
    )
    from localstack import offline_env

    env = {k: v for k, v in os.environ.items() if not k.startswith(("OPENAI_", "TIKTOKEN_", "LITELLM_"))}
    env.update(offline_env())
    done = subprocess.run([sys.executable, "-c", script], env=env, capture_output=True, text=True, timeout=300)
    assert done.returncode == 0, done.stderr
    result = json.loads(done.stdout.strip().splitlines()[-1])
    assert result["encoding"] == "o200k_base"
    assert result["answer"] == ["order_id"]
    assert set(result["contacts"]) <= {"127.0.0.1", "localhost"}, result["contacts"]
