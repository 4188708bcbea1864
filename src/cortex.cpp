// nexorum_semantic_agent.cortex: the Snowflake side of the tool server. The
// provisioning record read from snowflake_config.yml, the stage upload and the
// Cortex Analyst message call.
#include "runtime/call.hpp"

#include <string>

namespace {
namespace py = pybind11;
using nsa::FieldDecl;

// Connect and read time-outs of the Cortex Analyst request, in seconds. The
// connect phase should be quick; generating SQL against a large semantic model
// can take minutes, so the read time-out is generous but finite.
constexpr double kConnectTimeout = 10;
constexpr double kReadTimeout = 300;

using nsa::join;

// One stage reference: "@", a stage name, an optional "/path". Whitespace,
// quotes, semicolons and control characters would let the text leave the
// stage position of the PUT statement, so none is allowed.
bool is_stage_reference(py::handle value) {
    // Values that are not a str are refused first, because the PyUnicode calls below need a real
    // str object.
    if (!PyUnicode_Check(value.ptr())) return false;
    PyObject *s = value.ptr();
    const Py_ssize_t n = PyUnicode_GetLength(s);
    // At least one character must follow the "@", and it may not be the slash that opens the path:
    // "@s" passes, "@" and "@/dir" fail. Position 0 is settled here, so the loop starts at 1.
    if (n < 2 || PyUnicode_ReadChar(s, 0) != '@' || PyUnicode_ReadChar(s, 1) == '/') return false;
    for (Py_ssize_t i = 1; i < n; ++i) {
        // Reads code points, not UTF-8 bytes, so a space outside ASCII such as U+00A0 is caught by
        // Py_UNICODE_ISSPACE as well.
        const Py_UCS4 ch = PyUnicode_ReadChar(s, i);
        if (Py_UNICODE_ISSPACE(ch) || ch < 0x20 || ch == 0x7f) return false;
        if (ch == '\'' || ch == '"' || ch == '`' || ch == ';') return false;
    }
    return true;
}

// A single-quoted Snowflake string literal holding `text`.
py::str quote_literal(py::str text) {
    // Backslashes are doubled before quotes are escaped. In the other order the backslash put in
    // front of a quote would itself be doubled, and the quote would then end the literal early.
    // The text a'b\c becomes a\'b\\c.
    py::object escaped = nsa::call_method(nsa::call_method(text, NSA_ID("replace"), {NSA_STR("\\"), NSA_STR("\\\\")}),
                                          NSA_ID("replace"), {NSA_STR("'"), NSA_STR("\\'")});
    return join({NSA_STR("'"), escaped, NSA_STR("'")});
}

using nsa::equals;

// Header values may not hold line breaks or NUL; requests would reject the
// header with an error that quotes the whole value, token included.
bool is_header_safe(py::handle token) {
    // Built with an explicit length of 1, since a length taken from the C string would stop at the
    // NUL. The reference is released into the static pointer, so the one object stays alive for
    // the rest of the process.
    static PyObject *const nul = nsa::steal(PyUnicode_FromStringAndSize("\0", 1)).release().ptr();
    for (py::handle forbidden : {NSA_STR("\r"), NSA_STR("\n"), py::handle(nul)}) {
        if (nsa::contains(token, forbidden)) return false;
    }
    return true;
}

// The errors of a pydantic ValidationError as ValidationError.from_exception_data
// takes them, every input None. pydantic's own error types keep their context;
// a custom one (it has no documentation URL) keeps its formatted message.
py::list errors_without_inputs(py::handle error) {
    // Asks pydantic to leave the rejected values out from the start, so they are not copied into
    // the entries this function reads.
    py::object errors = error.attr("errors")(py::arg("include_input") = false);
    py::list details;
    for (Py_ssize_t i = 0; i < PyObject_Length(errors.ptr()); ++i) {
        py::object entry = errors[py::int_(i)];
        py::dict detail;
        detail["loc"] = entry["loc"];
        detail["input"] = py::none();
        if (nsa::contains(entry, py::str("url"))) {
            detail["type"] = entry["type"];
            // Some error types can't be rebuilt without their context. The ValueError of
            // validate_stage_spec arrives as type "value_error" with the exception under ctx, and
            // from_exception_data needs it there; a missing field has type "missing" and no ctx.
            if (nsa::contains(entry, py::str("ctx"))) detail["ctx"] = entry["ctx"];
        } else {
            // The message is already formatted and no context is passed with it, so
            // PydanticCustomError shows it as it stands.
            detail["type"] = nsa::import_from("pydantic_core", "PydanticCustomError")(entry["type"], entry["msg"]);
        }
        details.append(detail);
    }
    return details;
}

// Fills the module namespace in dependency order. The imports come first because the field and
// parameter types below are read from `g`; the config class and the two connection functions
// follow. The function bodies reach the same namespace again through a.g when they are called.
NSA_MODULE(cortex, "cortex") {
    g["pathlib"] = nsa::import("pathlib");
    g["pprint"] = nsa::import("pprint");
    g["Any"] = nsa::import_from("typing", "Any");
    g["pydantic"] = nsa::import("pydantic");
    g["requests"] = nsa::import("requests");
    g["yaml"] = nsa::import("yaml");
    g["ConfigModel"] = nsa::import_from("nexorum.configuration.common", "ConfigModel");
    g["SnowflakeConnectionConfig"] =
        nsa::import_from("nexorum.ingestion.source.snowflake.snowflake_connection", "SnowflakeConnectionConfig");
    g["logger"] = nsa::import_from("loguru", "logger");
    g["NativeSnowflakeConnection"] = nsa::import_from("snowflake.connector", "SnowflakeConnection");
    g["SemanticModel"] = nsa::import_from("nexorum_semantic_agent.semantic_model", "SemanticModel");

    py::object str = nsa::builtin("str");
    py::object classmethod = nsa::builtin("classmethod");
    py::object path_type = g["pathlib"].attr("Path");
    // The class does not exist yet when its own classmethods are described, so their return type
    // is given by name, like a forward reference in Python.
    py::object self_name = py::str("SnowflakeProvisioningConfig");

    // ------------------------------------------------ SnowflakeProvisioningConfig
    py::object validate_stage_spec = nsa::function(
        g, {"SnowflakeProvisioningConfig.validate_stage_spec", {nsa::arg("cls"), nsa::arg("v", str)}, str},
        [](nsa::Args &a) -> py::object {
            // Loading the config tests just the prefix. The stricter character rules of
            // is_stage_reference are applied in put_file, at the point where the text goes into a
            // statement.
            if (!nsa::truthy(a[1].attr("startswith")("@"))) {
                nsa::raise(PyExc_ValueError, "Stage spec must start with @");
            }
            // pydantic stores what a field validator returns, so the value has to be handed back
            // even though it is unchanged.
            return a[1];
        });
    py::object from_yaml = nsa::function(
        g, {"SnowflakeProvisioningConfig.from_yaml", {nsa::arg("cls"), nsa::arg("yaml_text", str)}, self_name},
        [](nsa::Args &a) -> py::object {
            auto &g = a.g;
            // safe_load builds plain data and refuses tags that would construct arbitrary Python
            // objects. An empty document loads as None, which goes on to model_validate as the
            // input.
            py::object data = g["yaml"].attr("safe_load")(a[1]);
            return a[0].attr("model_validate")(data);
        });
    // read_file passes its text to from_yaml, which parses it and calls model_validate. Both go
    // through `cls`, so a subclass is built as itself, and the path ends in the wrap validator
    // below.
    py::object read_file = nsa::function(
        g, {"SnowflakeProvisioningConfig.read_file", {nsa::arg("cls"), nsa::arg("file_path", path_type)}, self_name},
        [](nsa::Args &a) -> py::object {
            py::object text = a[1].attr("read_text")();
            return a[0].attr("from_yaml")(text);
        });
    // The file holds a password: a validation error names each field and its
    // problem but carries no input. hide_input_in_errors keeps the inputs out
    // of str and repr only, so the wrap validator also re-raises the error
    // without them (errors() and json() would show them).
    py::object without_inputs = nsa::function(
        g, {"SnowflakeProvisioningConfig._without_inputs", {nsa::arg("cls"), nsa::arg("data"), nsa::arg("handler")}},
        [](nsa::Args &a) -> py::object {
            try {
                // The handler runs the inner validation, including the check on stage_spec. When
                // it succeeds, its result is returned untouched.
                return a[2](a[1]);
            } catch (py::error_already_set &e) {
                py::object validation_error = a.g["pydantic"].attr("ValidationError");
                // Other exceptions travel on unchanged; the rebuilding below makes sense for a
                // ValidationError alone.
                if (!e.matches(validation_error)) throw;
                py::object error = e.value();
                // The replacement keeps the title and the location of each error, so a missing
                // stage_spec is still reported at ("stage_spec",), with None as its input.
                nsa::raise(validation_error.ptr(),
                           validation_error.attr("from_exception_data")(error.attr("title"), errors_without_inputs(error),
                                                                        py::arg("hide_input") = true));
            }
        });
    // No mode is given, so the validator runs after pydantic's own str check and can call
    // startswith on the value. It is wrapped around the classmethod below, the same nesting that
    // stacked decorators give in Python.
    py::object field_validator = g["pydantic"].attr("field_validator")("stage_spec");
    py::dict model_config;
    model_config["hide_input_in_errors"] = py::bool_(true);
    g["SnowflakeProvisioningConfig"] = nsa::model_class(
        g, "SnowflakeProvisioningConfig",
        {FieldDecl{"connection", g["SnowflakeConnectionConfig"], py::object()},
         FieldDecl{"stage_spec", str, py::object()}},
        model_config,
        {{"validate_stage_spec", field_validator(classmethod(validate_stage_spec))},
         {"from_yaml", classmethod(from_yaml)},
         {"read_file", classmethod(read_file)},
         {"_without_inputs", g["pydantic"].attr("model_validator")(py::arg("mode") = "wrap")(classmethod(without_inputs))}},
        g["ConfigModel"]);

    // ------------------------------------------------ put_file
    g["put_file"] = nsa::function(
        g,
        {"put_file",
         {nsa::arg("conn", g["NativeSnowflakeConnection"]), nsa::arg("stage_spec", str),
          nsa::arg("file_path", path_type)},
         str,
         "Put a file into a Snowflake stage."},
        [](nsa::Args &a) -> py::object {
            py::handle conn = a.ptr(0), stage_spec = a.ptr(1), file_path = a.ptr(2);
            // The stage text goes into the statement unquoted, so it has to pass before SQL is put
            // together. A refusal is an AssertionError without a message.
            if (!is_stage_reference(stage_spec)) nsa::raise_bare(PyExc_AssertionError);
            py::str uri = join({NSA_STR("file://"), file_path});
            py::str sql = join({NSA_STR("PUT "), quote_literal(uri), NSA_STR(" "), stage_spec});
            nsa::call_method(nsa::call_method(conn, NSA_ID("cursor")), NSA_ID("execute"), {sql});
            return join({stage_spec, NSA_STR("/"), nsa::attr(file_path, NSA_ID("name"))});
        });

    // ------------------------------------------------ call_snowflake_analyst
    py::object model_or_name = nsa::steal(PyNumber_Or(str.ptr(), g["SemanticModel"].ptr()));
    g["call_snowflake_analyst"] = nsa::function(
        g,
        {"call_snowflake_analyst",
         {nsa::arg("conn", g["NativeSnowflakeConnection"]), nsa::arg("semantic_model_file", model_or_name),
          nsa::arg("prompt", str)},
         nsa::subscript(nsa::builtin("list"), g["Any"]),
         "Call Snowflake Analyst and return the response. Raises on error."},
        [](nsa::Args &a) -> py::object {
            using nsa::attr;
            using nsa::call_method;
            using nsa::global;
            auto &g = a.g;
            py::handle conn = a.ptr(0), semantic_model_file = a.ptr(1), prompt = a.ptr(2);

            py::dict text_block = nsa::dict({{NSA_ID("type"), NSA_STR("text")}, {NSA_ID("text"), prompt}});
            py::dict message = nsa::dict({{NSA_ID("role"), NSA_STR("user")}, {NSA_ID("content"), nsa::list({text_block})}});
            // Streaming is off because the reply is read below as one JSON document.
            py::dict request_body = nsa::dict({{NSA_ID("messages"), nsa::list({message})}, {NSA_ID("stream"), Py_False}});
            if (py::isinstance(semantic_model_file, global(g, NSA_ID("SemanticModel")))) {
                // model_dump_json returns text, so the model travels as a string inside the JSON
                // request, not as a nested object. Fields that still hold their defaults are left
                // out, which keeps the request smaller.
                nsa::set_item(request_body, NSA_ID("semantic_model"),
                              call_method(semantic_model_file, NSA_ID("model_dump_json"), {}, NSA_KW("exclude_defaults"),
                                          {Py_True}));
            } else {
                nsa::set_item(request_body, NSA_ID("semantic_model_file"), semantic_model_file);
            }

            nsa::log(a, NSA_ID("info"),
                     {join({NSA_STR("Making non-streaming request to Snowflake Analyst with prompt: "), prompt})});
            py::object rest = attr(conn, NSA_ID("rest"));
            // Without the rest object there is no session token to send, so the call ends before a
            // request is made.
            if (rest.is_none()) nsa::raise_bare(PyExc_AssertionError);

            py::str token = nsa::str(attr(rest, NSA_ID("token")));
            // Tested before the header is built, and the message does not repeat the token, so the
            // error can be logged without exposing it.
            if (!is_header_safe(token)) {
                nsa::raise(PyExc_ValueError, "The connection's session token is not a valid header value");
            }
            // The HTTP request borrows the session the connector already holds, so it needs no
            // login of its own.
            py::dict headers = nsa::dict({{NSA_ID("Authorization"), join({NSA_STR("Snowflake Token=\""), token, NSA_STR("\"")})},
                                          {NSA_ID("Content-Type"), NSA_STR("application/json")}});
            py::str url = join({NSA_STR("https://"), attr(conn, NSA_ID("host")), NSA_STR("/api/v2/cortex/analyst/message")});

            // requests reads a pair as (connect, read); the read part limits the wait for data,
            // not the length of the whole transfer. The tuple is built on the first call and
            // shared by later ones.
            static PyObject *const timeout = nsa::steal(Py_BuildValue("(dd)", kConnectTimeout, kReadTimeout)).release().ptr();
            py::object resp = call_method(global(g, NSA_ID("requests")), NSA_ID("post"), {url},
                                          NSA_KW("json", "headers", "timeout"), {request_body, headers, timeout});

            py::object status = attr(resp, NSA_ID("status_code"));
            if (nsa::compare(status, Py_GE, NSA_INT(400))) {
                py::str detail = join({status, NSA_STR(": "), attr(resp, NSA_ID("text"))});
                nsa::log(a, NSA_ID("error"), {join({NSA_STR("Request failed with status "), detail})});
                // error_already_set takes over the Python error that is pending, so the error must
                // be set before the throw. A 404 gives "Failed request with status 404: " followed
                // by the response body.
                PyErr_SetObject(PyExc_RuntimeError, join({NSA_STR("Failed request with status "), detail}).ptr());
                throw py::error_already_set();
            }
            nsa::log(a, NSA_ID("info"), {NSA_STR("Request successful, parsing response")});
            // Missing "message" or "content" keys fall back to an empty dict and an empty list, so
            // such a reply yields an empty result instead of a KeyError.
            py::object content_blocks = call_method(
                call_method(call_method(resp, NSA_ID("json")), NSA_ID("get"), {NSA_ID("message"), py::dict()}),
                NSA_ID("get"), {NSA_ID("content"), py::list()});
            nsa::log(a, NSA_ID("debug"),
                     {join({NSA_STR("Content blocks: "),
                            call_method(global(g, NSA_ID("pprint")), NSA_ID("pformat"), {content_blocks})})});

            // Text blocks are added as plain strings, the other two kinds as (kind, value) tuples.
            // An answer with one sentence and one query becomes ["Here it is", ("sql", "SELECT
            // 1")], and run_cortex_analyst separates them by testing for a tuple.
            py::list accumulated_content;
            for (py::handle block : content_blocks) {
                // The order of the blocks is kept. A block whose type matches none of the three
                // branches is left out of the result.
                if (nsa::equals(nsa::item(block, NSA_ID("type")), NSA_STR("text"))) {
                    accumulated_content.append(nsa::item(block, NSA_ID("text")));
                } else if (nsa::equals(nsa::item(block, NSA_ID("type")), NSA_STR("sql"))) {
                    accumulated_content.append(
                        nsa::steal(PyTuple_Pack(2, NSA_STR("sql").ptr(), nsa::item(block, NSA_ID("statement")).ptr())));
                } else if (nsa::equals(nsa::item(block, NSA_ID("type")), NSA_STR("suggestions"))) {
                    accumulated_content.append(nsa::steal(
                        PyTuple_Pack(2, NSA_STR("suggestions").ptr(), nsa::item(block, NSA_ID("suggestions")).ptr())));
                }
            }
            // Moves the list into the py::object return value instead of taking a further
            // reference to it.
            return std::move(accumulated_content);
        });
}

} // namespace
