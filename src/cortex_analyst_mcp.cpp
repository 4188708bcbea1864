// nexorum_semantic_agent.cortex_analyst_mcp: the MCP server "cortex_agent".
// Importing it loads .env, configures logging, creates the server, the
// catalogue client and the one Snowflake connection, and registers the tool
// run_cortex_analyst. Run as the main program it serves MCP over stdio, or
// runs the self-test with the argument `test`.
#include "runtime/call.hpp"

namespace {
namespace py = pybind11;

// Goes out with the tool's registration, so a calling model plans by it. Its demand for at least
// one urn is enforced in run_cortex_analyst when no hardcoded model file is set; the text and that
// check have to change together.
constexpr const char *kToolDescription =
    R"(The Cortex Analyst is an agent that's an expert in writing and executing Snowflake SQL queries.

However, it cannot find relevant datasets on its own - so you must first use the Nexorum tools to find relevant datasets, and then pass your findings in as candidate_urns.
Questions that are about metadata and governance can be answered using Nexorum tools alone. Questions that require access to data should utilize both Nexorum and Cortex Analyst.

The query should be a natural language question that you'd like to answer. The candidate urns should be a list of dataset urns that may be relevant for answering the query. At least one Nexorum Snowflake urn must be provided. The agent may use joins and other inference logic to find additional datasets relevant to the query/candidate urns.)";

// Used by the self-test when CORTEX_HARDCODED_MODEL_FILE is set. The model then comes from that
// file, and the self-test urns are passed along without being read.
constexpr const char *kSelfTestHardcodedQuestion =
    "Show me all customers who have purchased products from the Electronics category but have never "
    "bought anything from the Clothing category.";
// Used by the self-test when no model file is set. It asks about the dog_breeds table, which is
// among the urns below, so the generated model can cover it.
constexpr const char *kSelfTestQuestion =
    "What are the most common dog breeds in the dog_breeds table? Can you show me the top 10 breeds and "
    "their origins?";
// Two snowflake dataset urns: the list is not empty, stays within the limit of four and has the
// right kind and platform for run_cortex_analyst.
constexpr const char *kSelfTestUrns[] = {
    "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.pet_details,PROD)",
    "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.dog_breeds,PROD)",
};

using nsa::equals;
using nsa::truthy;


// Leaves by exception, so the code after a guarded call can rely on the condition having held.
void raise_value_error(const char *message) { nsa::raise(PyExc_ValueError, message); }

// Over stdio, standard output is the MCP channel. litellm writes its records
// below WARNING there (INFO passes once the root logger is at INFO), and a
// help banner for every error it maps; both would corrupt the protocol.
void keep_stdout_for_protocol(py::object logging) {
    nsa::import("litellm").attr("suppress_debug_info") = true;
    for (const char *name : {"LiteLLM", "LiteLLM Router", "LiteLLM Proxy"}) {
        // getLogger hands out one shared object per name, so the level set here also applies where
        // litellm uses the same logger.
        logging.attr("getLogger")(name).attr("setLevel")(logging.attr("WARNING"));
    }
}

// The steps run on import and depend on their order: the .env file is loaded before the
// environment is read, and the config is read before the connection is opened. A failure along the
// way, such as a missing snowflake_config.yml, stops the import, so the server does not start half
// configured.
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

    // Paths start at the module's own directory, so .env, snowflake_config.yml and temp are found
    // whatever working directory the MCP client starts the server in.
    py::object here = g["pathlib"].attr("Path")(g["__file__"]).attr("parent");
    // By default load_dotenv does not replace variables that are already set, so the process
    // environment wins over the file. It has to run before getenv and from_env below.
    g["load_dotenv"](here.attr("__truediv__")(".env"));
    // basicConfig writes to standard error unless told otherwise, which leaves standard output to
    // the protocol.
    g["logging"].attr("basicConfig")(py::arg("level") = g["logging"].attr("INFO"));
    keep_stdout_for_protocol(g["logging"]);
    g["logger"] = g["logging"].attr("getLogger")(g["__name__"]);
    g["mcp"] = g["FastMCP"]("cortex_agent");
    // None when the variable is unset, which the truth tests below treat as "build a model". It is
    // read once, so a later change of the environment has no effect.
    g["CORTEX_HARDCODED_MODEL_FILE"] = g["os"].attr("getenv")("CORTEX_HARDCODED_MODEL_FILE");
    g["client"] = g["NexorumClient"].attr("from_env")();
    g["CONFIG"] = g["cortex"].attr("SnowflakeProvisioningConfig").attr("read_file")(
        here.attr("__truediv__")("snowflake_config.yml"));
    // Shared by both uses of Snowflake: execute_sql runs its queries over it, and
    // call_snowflake_analyst takes the host and the session token from it.
    g["snowflake_connection"] = g["CONFIG"].attr("connection").attr("get_native_connection")();
    g["temp_dir"] = here.attr("__truediv__")("temp");
    g["temp_dir"].attr("mkdir")(py::arg("parents") = true, py::arg("exist_ok") = true);

    py::object str = nsa::builtin("str");
    py::object dict_of_any = nsa::subscript(g["Dict"], {str, py::object(g["Any"])});

    g["execute_sql"] = nsa::function(
        g, {"execute_sql", {nsa::arg("sql", str)}, dict_of_any}, [](nsa::Args &a) -> py::object {
            auto &g = a.g;
            py::object df = nsa::call_method(nsa::global(g, NSA_ID("pd")), NSA_ID("read_sql"),
                                             {a.ptr(0), nsa::global(g, NSA_ID("snowflake_connection"))});
            // The detour through JSON text leaves plain JSON types in the records: NaN and nulls
            // become None and numpy numbers become Python ones. A column N holding 1.0 and a null
            // gives [{"N": 1.0}, {"N": None}].
            return nsa::call_method(nsa::global(g, NSA_ID("json")), NSA_ID("loads"),
                                    {nsa::call_method(df, NSA_ID("to_json"), {}, NSA_KW("orient"), {NSA_STR("records")})});
        });

    g["TOOL_DESCRIPTION"] = kToolDescription;
    py::object register_tool = g["mcp"].attr("tool")(py::arg("description") = g["TOOL_DESCRIPTION"]);
    py::object run_cortex_analyst = nsa::function(
        g,
        {"run_cortex_analyst",
         {nsa::arg("query", str), nsa::arg("candidate_urns", nsa::subscript(nsa::builtin("list"), str))},
         dict_of_any},
        [](nsa::Args &a) -> py::object {
            using nsa::attr;
            using nsa::call_method;
            using nsa::global;
            auto &g = a.g;
            py::handle query = a.ptr(0), candidate_urns = a.ptr(1);
            py::object logger = global(g, NSA_ID("logger"));
            py::object hardcoded = global(g, NSA_ID("CORTEX_HARDCODED_MODEL_FILE"));
            py::object semantic_model;

            // A configured model file takes precedence, and candidate_urns is then neither checked
            // nor read.
            if (truthy(hardcoded)) {
                call_method(logger, NSA_ID("info"), {nsa::join({NSA_STR("Using hardcoded semantic model file: "), hardcoded})});
                py::object yaml_text =
                    call_method(call_method(global(g, NSA_ID("pathlib")), NSA_ID("Path"), {hardcoded}), NSA_ID("read_text"));
                // SemanticModel is not among this module's globals; it is reached through cortex,
                // which imports the class into its own namespace.
                semantic_model =
                    call_method(attr(global(g, NSA_ID("cortex")), NSA_ID("SemanticModel")), NSA_ID("from_yaml"), {yaml_text});
            } else {
                if (!truthy(candidate_urns)) raise_value_error("No candidate urns provided");
                // The urns are counted as given, before duplicates could be noticed, so five
                // copies of one urn are refused too.
                if (nsa::length(candidate_urns) > 4) raise_value_error("Only up to 4 candidate urns are supported");
                py::list raw_parsed_urns;
                // Parsing, the test for datasets and the test for the platform are separate
                // passes. The last one calls a method of dataset urns, so it must not meet another
                // kind.
                for (py::handle urn : candidate_urns) {
                    raw_parsed_urns.append(call_method(global(g, NSA_ID("Urn")), NSA_ID("from_string"), {urn}));
                }
                for (py::handle urn : raw_parsed_urns) {
                    if (!py::isinstance(urn, global(g, NSA_ID("DatasetUrn")))) {
                        raise_value_error("Only dataset urns are supported");
                    }
                }
                py::list parsed_urns;
                for (py::handle urn : raw_parsed_urns) {
                    parsed_urns.append(call_method(global(g, NSA_ID("DatasetUrn")), NSA_ID("from_string"), {urn}));
                }
                for (py::handle urn : parsed_urns) {
                    py::object platform = attr(call_method(urn, NSA_ID("get_data_platform_urn")), NSA_ID("platform_name"));
                    // One dataset from another platform refuses the whole request; it is not
                    // dropped from the list.
                    if (!equals(platform, NSA_STR("snowflake"))) {
                        raise_value_error("Only snowflake datasets are supported");
                    }
                }
                call_method(logger, NSA_ID("info"), {nsa::join({NSA_STR("Building semantic model file for "), parsed_urns})});
                // A new generator per request keeps the tables and joins found for one question
                // out of the next. max_tables is not passed, so the generator's default of 30
                // applies.
                py::object semantic_model_generator =
                    nsa::call(global(g, NSA_ID("SemanticModelGenerator")), {}, NSA_KW("client", "start_urns"),
                              {global(g, NSA_ID("client")), parsed_urns});
                semantic_model = call_method(semantic_model_generator, NSA_ID("build"));
                call_method(logger, NSA_ID("info"),
                            {nsa::join({NSA_STR("Semantic model: "),
                                        call_method(semantic_model, NSA_ID("model_dump_json"), {},
                                                    NSA_KW("indent", "exclude_defaults"), {NSA_INT(2), Py_True})})});
            }

            // A random id gives each request its own file name, so overlapping calls do not
            // overwrite one another. The dashes are turned into underscores: 1b-2c would become
            // 1b_2c.
            py::str request_id = nsa::str(call_method(global(g, NSA_ID("uuid")), NSA_ID("uuid4")));
            py::object file_name = nsa::join({NSA_STR("semantic_model_"),
                                              call_method(request_id, NSA_ID("replace"), {NSA_STR("-"), NSA_STR("_")}),
                                              NSA_STR(".yml")});
            py::object local_semantic_model_file =
                call_method(global(g, NSA_ID("temp_dir")), NSA_ID("__truediv__"), {file_name});
            nsa::with(call_method(local_semantic_model_file, NSA_ID("open"), {NSA_STR("w")}), [&](py::handle f) {
                call_method(f, NSA_ID("write"), {call_method(semantic_model, NSA_ID("to_yaml"))});
            });

            // The model object itself is passed, not the path of the file just written, so
            // call_snowflake_analyst sends it inline and nothing has to be uploaded to a stage
            // first.
            py::object response =
                call_method(global(g, NSA_ID("cortex")), NSA_ID("call_snowflake_analyst"),
                            {global(g, NSA_ID("snowflake_connection"))}, NSA_KW("semantic_model_file", "prompt"),
                            {semantic_model, query});

            py::object text = nsa::borrow(NSA_STR(""));
            py::object sql = py::none();
            for (py::handle content : response) {
                if (PyTuple_Check(content.ptr())) {
                    // Tuples of another kind, such as suggestions, match nothing here and do not
                    // reach the tool's result.
                    if (equals(nsa::at(content, 0), NSA_STR("sql"))) {
                        // The result has room for one statement. Execution waits until the loop is
                        // done, so a second statement ends the call before either has run.
                        if (!sql.is_none()) nsa::raise(PyExc_AssertionError, "Multiple SQL queries generated");
                        sql = nsa::at(content, 1);
                    }
                } else {
                    // Text parts are joined without a separator: "A" and "B" give "AB".
                    text = nsa::add(text, content);
                }
            }
            // An answer without SQL is a normal outcome: the text is returned, and sql and results
            // are both None.
            py::object results = truthy(sql) ? nsa::call(global(g, NSA_ID("execute_sql")), {sql}) : py::none();

            return nsa::dict({{NSA_ID("text"), text}, {NSA_ID("sql"), sql}, {NSA_ID("results"), results}});
        });
    // FastMCP's decorator registers the function and returns it, so the self-test below can call
    // it directly without going through MCP.
    g["run_cortex_analyst"] = register_tool(run_cortex_analyst);

    if (py::str(g["__name__"]).equal(py::str("__main__"))) {
        g["sys"] = nsa::import("sys");
        py::object argv = g["sys"].attr("argv");
        // argv[0] is the program itself, so the length is tested before argv[1] is read. Without
        // an argument, or with a different one, the server starts.
        if (py::len(argv) > 1 && equals(argv[py::int_(1)], "test")) {
            g["question"] = truthy(g["CORTEX_HARDCODED_MODEL_FILE"]) ? kSelfTestHardcodedQuestion : kSelfTestQuestion;
            py::list urns;
            for (const char *urn : kSelfTestUrns) urns.append(urn);
            py::object result = g["run_cortex_analyst"](g["question"], urns);
            // sort_dicts=False prints the keys in the order they were built: text, sql, results.
            g["pprint"].attr("pprint")(result, py::arg("sort_dicts") = false);
        } else {
            // Blocks while it serves the client, so nothing may depend on code placed after it.
            g["mcp"].attr("run")(py::arg("transport") = "stdio");
        }
    }
}

} // namespace
