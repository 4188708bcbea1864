"""An MLflow file store written by a traced process and read back here."""

import json
import os
import subprocess
import sys
import textwrap

import pytest

from localstack import offline_env
from localstack.llm import ChatCompletionDouble
from localstack.mlflow_store import MlflowStore

pytest.importorskip("mlflow")

TRACED_PROCESS = textwrap.dedent(
    """
    import json, sys
    contacts = []
    def audit(event, args):
        if event == "socket.getaddrinfo":
            contacts.append(str(args[0]))
    sys.addaudithook(audit)

    import litellm, mlflow, mlflow.entities
    mlflow.set_experiment("semantic_model_generation")
    completion = mlflow.trace(litellm.completion, span_type=mlflow.entities.SpanType.LLM)

    @mlflow.trace()
    def build():
        reply = completion(model="gpt-4o-mini", messages=[{"role": "user", "content": "hello"}])
        return reply.choices[0].message.content

    build()
    print(json.dumps(contacts))
    """
)


def test_a_traced_process_leaves_a_readable_trace():
    with ChatCompletionDouble() as llm, MlflowStore() as store:
        env = {k: v for k, v in os.environ.items() if not k.startswith(("MLFLOW_", "OPENAI_"))}
        env.update({**offline_env(), **llm.env(), **store.env})
        done = subprocess.run([sys.executable, "-c", TRACED_PROCESS], env=env, capture_output=True, text=True,
                              timeout=300)
        assert done.returncode == 0, done.stderr
        assert set(json.loads(done.stdout.strip().splitlines()[-1])) <= {"127.0.0.1", "localhost"}

        (trace,) = store.traces("semantic_model_generation")
        spans = {span.name: span for span in trace.data.spans}
        assert spans["build"].parent_id is None
        assert spans["completion"].span_type == "LLM"
        assert spans["completion"].parent_id == spans["build"].span_id
        assert len(llm.chat_requests) == 1
        assert store.traces("some_other_experiment") == []
