"""The tool server over MCP, driven by the MCP SDK's own client over stdio,
end to end against the local stack: the real generator on the sample
catalogue with the chat-completion double, the Cortex Analyst double and the
Snowflake emulator. Both entries are served: `python -m
nexorum_semantic_agent` and the tool-server module run as the main program."""

import json
import logging
import sys

import anyio
import pytest
from mcp import ClientSession, StdioServerParameters
from mcp.client.stdio import stdio_client

from conftest import DOG_BREEDS, PET_DETAILS, subprocess_env

ENTRIES = {
    "package": ["-m", "nexorum_semantic_agent"],
    "module": ["-m", "nexorum_semantic_agent.cortex_analyst_mcp"],
}
STATEMENT = ("SELECT b.breed_name, b.origin_country, COUNT(*) AS pets FROM quendal.analytics.pet_details p "
             "JOIN quendal.analytics.dog_breeds b ON p.breed_id = b.breed_id "
             "GROUP BY b.breed_name, b.origin_country ORDER BY pets DESC, b.breed_name LIMIT 3")


@pytest.fixture(params=list(ENTRIES))
def session(request, package_copy, stack_env, tmp_path, caplog):
    """Run `body(session)` against a freshly started server; returns what body returns."""
    env = subprocess_env(stack_env, package_copy)
    env.pop("LITELLM_LOG", None)
    params = StdioServerParameters(command=sys.executable, args=["-P", *ENTRIES[request.param]],
                                   env=env, cwd=str(tmp_path))
    errlog_path = tmp_path / "server.stderr"
    caplog.set_level(logging.WARNING, logger="mcp.client.stdio")

    def run(body):
        async def main():
            with errlog_path.open("w") as errlog:
                async with stdio_client(params, errlog=errlog) as (read, write):
                    async with ClientSession(read, write) as client:
                        with anyio.fail_after(240):
                            await client.initialize()
                            return await body(client)

        result = anyio.run(main)
        # every line the server wrote to standard output was a protocol message
        assert not [r for r in caplog.records if r.name == "mcp.client.stdio"], errlog_path.read_text()[-4000:]
        return result

    run.stderr = lambda: errlog_path.read_text()
    return run


def tool_result(result):
    assert not result.isError, result.content
    (content,) = result.content
    return json.loads(content.text)


def test_the_one_tool_over_stdio(session, cortex_analyst, snowflake_emulator, package_copy):
    cortex_analyst.script({"message": {"content": [
        {"type": "text", "text": "These are the breeds "},
        {"type": "sql", "statement": STATEMENT},
        {"type": "text", "text": "with the most pets."},
        {"type": "suggestions", "suggestions": ["Which breeds are hypoallergenic?"]},
    ]}})

    async def body(client):
        listed = await client.list_tools()
        bad = await client.call_tool("run_cortex_analyst", {"query": "q", "candidate_urns": []})
        good = await client.call_tool("run_cortex_analyst", {
            "query": "Which breeds do our pets have?", "candidate_urns": [PET_DETAILS, DOG_BREEDS]})
        return listed, bad, good

    listed, bad, good = session(body)

    (tool,) = listed.tools
    assert tool.name == "run_cortex_analyst"
    assert len(tool.description) == 789 and tool.description.count("\n") == 5
    assert tool.description.startswith("The Cortex Analyst is an agent that's an expert")
    schema = tool.inputSchema
    assert schema["type"] == "object"
    assert schema["required"] == ["query", "candidate_urns"]
    assert schema["properties"]["query"]["type"] == "string"
    assert schema["properties"]["candidate_urns"]["type"] == "array"
    assert schema["properties"]["candidate_urns"]["items"] == {"type": "string"}

    # a call that raises comes back as an MCP error, and the server goes on
    assert bad.isError
    assert "No candidate urns provided" in bad.content[0].text

    answer = tool_result(good)
    assert list(answer) == ["text", "sql", "results"]
    assert answer["text"] == "These are the breeds with the most pets."
    assert answer["sql"] == STATEMENT
    assert len(answer["results"]) == 3
    assert set(answer["results"][0]) == {"BREED_NAME", "ORIGIN_COUNTRY", "PETS"}
    assert answer["results"] == sorted(answer["results"], key=lambda r: (-r["PETS"], r["BREED_NAME"]))

    # the model sent inline was generated around the two start tables
    (request,) = cortex_analyst.message_requests
    model = json.loads(request.json["semantic_model"])
    assert model["name"] == "semantic_model"
    assert {"pet_details", "dog_breeds"} <= {t["base_table"]["table"] for t in model["tables"]}
    assert STATEMENT in snowflake_emulator.queries
    (written,) = (package_copy.package / "temp").iterdir()
    assert len(written.name) == 55
