// nexorum_semantic_agent.cortex_analyst_mcp: the MCP server "cortex_agent".
// Importing it loads .env, configures logging, creates the server, the
// catalogue client and the one Snowflake connection, and registers the tool
// run_cortex_analyst. Run as the main program it serves MCP over stdio, or
// runs the self-test with the argument `test`.
#include "runtime/runtime.hpp"

namespace {
namespace py = pybind11;

// MCP clients receive this text as the tool's description, so it steers when a calling model picks
// the tool and what it passes. Keep it in step with the checks in run_cortex_analyst.
constexpr const char *kToolDescription =
    R"(The Cortex Analyst is an agent that's an expert in writing and executing Snowflake SQL queries.

However, it cannot find relevant datasets on its own - so you must first use the Nexorum tools to find relevant datasets, and then pass your findings in as candidate_urns.
Questions that are about metadata and governance can be answered using Nexorum tools alone. Questions that require access to data should utilize both Nexorum and Cortex Analyst.

The query should be a natural language question that you'd like to answer. The candidate urns should be a list of dataset urns that may be relevant for answering the query. At least one Nexorum Snowflake urn must be provided. The agent may use joins and other inference logic to find additional datasets relevant to the query/candidate urns.)";

// Asked by the self-test when CORTEX_HARDCODED_MODEL_FILE is set; kSelfTestQuestion is asked
// otherwise.
constexpr const char *kSelfTestHardcodedQuestion =
    "Show me all customers who have purchased products from the Electronics category but have never "
    "bought anything from the Clothing category.";
constexpr const char *kSelfTestQuestion =
    "What are the most common dog breeds in the dog_breeds table? Can you show me the top 10 breeds and "
    "their origins?";
// Passed in both self-test modes, but run_cortex_analyst reads them only when it has to build a
// model from the catalogue.
constexpr const char *kSelfTestUrns[] = {
    "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.pet_details,PROD)",
    "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.dog_breeds,PROD)",
};

using nsa::equals;
using nsa::truthy;


void raise_value_error(const char *message) { nsa::raise(PyExc_ValueError, message); }

// Over stdio, standard output is the MCP channel. litellm writes its records
// below WARNING there (INFO passes once the root logger is at INFO), and a
// help banner for every error it maps; both would corrupt the protocol.
void keep_stdout_for_protocol(py::object logging) {
    nsa::import("litellm").attr("suppress_debug_info") = true;
    // getLogger returns the same object for the same name, so these levels also apply to code that
    // fetches the loggers later. The root logger stays at INFO for the server's own records.
    for (const char *name : {"LiteLLM", "LiteLLM Router", "LiteLLM Proxy"}) {
        logging.attr("getLogger")(name).attr("setLevel")(logging.attr("WARNING"));
    }
}

// The steps depend on their order: the environment is loaded before it is read, the configuration
// before the connection is opened, and the server exists before its tool is registered. An
// exception in one of them makes the import fail.
NSA_MODULE(cortex_analyst_mcp, "cortex_analyst_mcp") {
    for (const char *name : {"json", "logging", "os", "pathlib", "pprint", "uuid"}) g[name] = nsa::import(name);
    g["Any"] = nsa::import_from("typing", "Any");
    g["Dict"] = nsa::import_from("typing", "Dict");
    g["pd"] = nsa::import("pandas");
    g["DatasetUrn"] = nsa::import_from("nexorum.metadata.urns", "DatasetUrn");
    g["Urn"] = nsa::import_from("nexorum.metadata.urns", "Urn");
    g["NexorumClient"] = nsa::import_from("nexorum.sdk.main_client", "NexorumClient");
    g["load_dotenv"] = nsa::import_from("dotenv", "load_dotenv");
    g["FastMCP"] = nsa::import_from("mcp.server.fastmcp", "FastMCP");
    g["cortex"] = nsa::import("nexorum_semantic_agent.cortex");
    g["SemanticModelGenerator"] = nsa::import_from("nexorum_semantic_agent.generate", "SemanticModelGenerator");

    py::object here = g["pathlib"].attr("Path")(g["__file__"]).attr("parent");
    // load_dotenv keeps variables that are already set in the process and does not raise when the
    // file is absent. It runs after the imports above, so code they execute at import time does
    // not see the values this call adds.
    g["load_dotenv"](here.attr("__truediv__")(".env"));
    // basicConfig logs to standard error by default, which leaves standard output free for the
    // protocol.
    g["logging"].attr("basicConfig")(py::arg("level") = g["logging"].attr("INFO"));
    keep_stdout_for_protocol(g["logging"]);
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);
    g["mcp"] = g["FastMCP"]("cortex_agent");
    // Read once at import, after .env is loaded, so a change takes effect on restart. It is None
    // when unset, which selects the catalogue path.
    g["CORTEX_HARDCODED_MODEL_FILE"] = g["os"].attr("getenv")("CORTEX_HARDCODED_MODEL_FILE");
    g["client"] = g["NexorumClient"].attr("from_env")();
    g["CONFIG"] = g["cortex"].attr("SnowflakeProvisioningConfig").attr("read_file")(
        here.attr("__truediv__")("snowflake_config.yml"));
    // This one connection serves both halves of a request: call_snowflake_analyst takes its host
    // and session token, and execute_sql runs the generated query on it.
    g["snowflake_connection"] = g["CONFIG"].attr("connection").attr("get_native_connection")();
    g["temp_dir"] = here.attr("__truediv__")("temp");
    g["temp_dir"].attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    py::object str = nsa::builtin("str");
    py::object dict_of_any = nsa::subscript(g["Dict"], {str, py::object(g["Any"])});

    // The round trip through JSON turns pandas and numpy values into plain Python ones and missing
    // values into None, so the result can be serialised for the client. Rows become a list of
    // dicts: two rows of a column n give [{"n": 1}, {"n": 2}], and no rows give an empty list.
    g["execute_sql"] = nsa::function(
        g, {"execute_sql", {nsa::arg("sql", str)}, dict_of_any}, [](nsa::Args &a) -> py::object {
            auto &g = a.g;
            py::object df = g["pd"].attr("read_sql")(a[0], g["snowflake_connection"]);
            return g["json"].attr("loads")(df.attr("to_json")(py::arg("orient") = "records"));
        });

    g["TOOL_DESCRIPTION"] = kToolDescription;
    // tool(...) returns a decorator; the function is registered only when that decorator is
    // applied to it below.
    py::object register_tool = g["mcp"].attr("tool")(py::arg("description") = g["TOOL_DESCRIPTION"]);
    py::object run_cortex_analyst = nsa::function(
        g,
        {"run_cortex_analyst",
         {nsa::arg("query", str), nsa::arg("candidate_urns", nsa::subscript(nsa::builtin("list"), str))},
         dict_of_any},
        [](nsa::Args &a) -> py::object {
            auto &g = a.g;
            py::object query = a[0], candidate_urns = a[1];
            py::object logger = g["logger"];
            py::object hardcoded = g["CORTEX_HARDCODED_MODEL_FILE"];
            py::object semantic_model;

            // With a hardcoded model the candidate urns are neither checked nor used, and the
            // catalogue is not queried.
            if (truthy(hardcoded)) {
                logger.attr("info")(nsa::join({py::str("Using hardcoded semantic model file: "), hardcoded}));
                py::object yaml_text = g["pathlib"].attr("Path")(hardcoded).attr("read_text")();
                semantic_model = g["cortex"].attr("SemanticModel").attr("from_yaml")(yaml_text);
            } else {
                if (!truthy(candidate_urns)) raise_value_error("No candidate urns provided");
                // One to four urns pass and a fifth raises. Both limits are tested before an urn
                // is parsed or the catalogue is asked.
                if (py::len(candidate_urns) > 4) raise_value_error("Only up to 4 candidate urns are supported");
                py::list raw_parsed_urns;
                // The checks run in separate passes, so a malformed urn anywhere in the list is
                // reported before a wrong entity type, and a wrong type before a wrong platform.
                // The type test relies on from_string returning a class that fits the entity.
                for (py::handle urn : candidate_urns) {
                    raw_parsed_urns.append(g["Urn"].attr("from_string")(urn));
                }
                for (py::handle urn : raw_parsed_urns) {
                    if (!py::isinstance(urn, g["DatasetUrn"])) raise_value_error("Only dataset urns are supported");
                }
                py::list parsed_urns;
                for (py::handle urn : raw_parsed_urns) {
                    parsed_urns.append(g["DatasetUrn"].attr("from_string")(urn));
                }
                for (py::handle urn : parsed_urns) {
                    py::object platform = urn.attr("get_data_platform_urn")().attr("platform_name");
                    if (!equals(platform, "snowflake")) {
                        raise_value_error("Only snowflake datasets are supported");
                    }
                }
                logger.attr("info")(nsa::join({py::str("Building semantic model file for "), parsed_urns}));
                // A new generator per request starts with no tables or joins from earlier
                // questions. max_tables is not passed, so its default of 30 applies.
                py::object semantic_model_generator = g["SemanticModelGenerator"](
                    py::arg("client") = g["client"], py::arg("start_urns") = parsed_urns);
                semantic_model = semantic_model_generator.attr("build")();
                logger.attr("info")(nsa::join(
                    {py::str("Semantic model: "),
                     semantic_model.attr("model_dump_json")(py::arg("indent") = 2, py::arg("exclude_defaults") = true)}));
            }

            py::str request_id = py::str(g["uuid"].attr("uuid4")());
            // The random id gives each request its own file, so one request does not overwrite
            // another's. The file is a record of the model used; the call below sends the model
            // object itself and does not read the file.
            py::object file_name =
                nsa::join({py::str("semantic_model_"), request_id.attr("replace")("-", "_"), py::str(".yml")});
            py::object local_semantic_model_file = g["temp_dir"].attr("__truediv__")(file_name);
            nsa::with(local_semantic_model_file.attr("open")("w"),
                      [&](py::handle f) { f.attr("write")(semantic_model.attr("to_yaml")()); });

            py::object response = g["cortex"].attr("call_snowflake_analyst")(
                g["snowflake_connection"], py::arg("semantic_model_file") = semantic_model,
                py::arg("prompt") = query);

            py::object text = py::str("");
            py::object sql = py::none();
            // Strings are text and are concatenated without a separator. Of the tuples only "sql"
            // is used; "suggestions" falls through and does not reach the result.
            for (py::handle content : response) {
                if (PyTuple_Check(content.ptr())) {
                    if (equals(content[py::int_(0)], "sql")) {
                        // Only one statement can be run and reported, so a second one raises
                        // instead of silently replacing the first.
                        if (!sql.is_none()) nsa::raise(PyExc_AssertionError, "Multiple SQL queries generated");
                        sql = content[py::int_(1)];
                    }
                } else {
                    text = nsa::steal(PyNumber_Add(text.ptr(), content.ptr()));
                }
            }
            // Without a statement nothing is executed and results is None, for example when the
            // answer is text alone. Both branches are spelled as py::object because the
            // conditional needs one common type.
            py::object results = truthy(sql) ? py::object(g["execute_sql"](sql)) : py::object(py::none());

            py::dict result;
            result["text"] = text;
            result["sql"] = sql;
            result["results"] = results;
            return std::move(result);
        });
    g["run_cortex_analyst"] = register_tool(run_cortex_analyst);

    if (py::str(g["__name__"]).equal(py::str("__main__"))) {
        g["sys"] = nsa::import("sys");
        py::object argv = g["sys"].attr("argv");
        // The length is tested first because argv holds just the program name when no argument is
        // given.
        if (py::len(argv) > 1 && equals(argv[py::int_(1)], "test")) {
            g["question"] = truthy(g["CORTEX_HARDCODED_MODEL_FILE"]) ? kSelfTestHardcodedQuestion : kSelfTestQuestion;
            py::list urns;
            for (const char *urn : kSelfTestUrns) urns.append(urn);
            // Calls the function directly, without an MCP client. Printing to standard output is
            // fine in this branch because the server is not started.
            py::object result = g["run_cortex_analyst"](g["question"], urns);
            g["pprint"].attr("pprint")(result, py::arg("sort_dicts") = false);
        } else {
            g["mcp"].attr("run")(py::arg("transport") = "stdio");
        }
    }
}

} // namespace
