// nexorum_semantic_agent.cortex: the Snowflake side of the tool server. The
// provisioning record read from snowflake_config.yml, the stage upload and the
// Cortex Analyst message call.
#include "runtime/runtime.hpp"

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
    if (!PyUnicode_Check(value.ptr())) return false;
    PyObject *s = value.ptr();
    const Py_ssize_t n = PyUnicode_GetLength(s);
    if (n < 2 || PyUnicode_ReadChar(s, 0) != '@' || PyUnicode_ReadChar(s, 1) == '/') return false;
    for (Py_ssize_t i = 1; i < n; ++i) {
        const Py_UCS4 ch = PyUnicode_ReadChar(s, i);
        if (Py_UNICODE_ISSPACE(ch) || ch < 0x20 || ch == 0x7f) return false;
        if (ch == '\'' || ch == '"' || ch == '`' || ch == ';') return false;
    }
    return true;
}

// A single-quoted Snowflake string literal holding `text`.
py::str quote_literal(py::str text) {
    py::object escaped = text.attr("replace")("\\", "\\\\").attr("replace")("'", "\\'");
    return join({py::str("'"), escaped, py::str("'")});
}

using nsa::equals;

// Header values may not hold line breaks or NUL; requests would reject the
// header with an error that quotes the whole value, token included.
bool is_header_safe(py::handle token) {
    for (const char forbidden : {'\r', '\n', '\0'}) {
        if (nsa::contains(token, py::str(&forbidden, 1))) return false;
    }
    return true;
}

// The errors of a pydantic ValidationError as ValidationError.from_exception_data
// takes them, every input None. pydantic's own error types keep their context;
// a custom one (it has no documentation URL) keeps its formatted message.
py::list errors_without_inputs(py::handle error) {
    py::object errors = error.attr("errors")(py::arg("include_input") = false);
    py::list details;
    for (Py_ssize_t i = 0; i < PyObject_Length(errors.ptr()); ++i) {
        py::object entry = errors[py::int_(i)];
        py::dict detail;
        detail["loc"] = entry["loc"];
        detail["input"] = py::none();
        if (nsa::contains(entry, py::str("url"))) {
            detail["type"] = entry["type"];
            if (nsa::contains(entry, py::str("ctx"))) detail["ctx"] = entry["ctx"];
        } else {
            detail["type"] = nsa::import_from("pydantic_core", "PydanticCustomError")(entry["type"], entry["msg"]);
        }
        details.append(detail);
    }
    return details;
}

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
    py::object self_name = py::str("SnowflakeProvisioningConfig");

    // ------------------------------------------------ SnowflakeProvisioningConfig
    py::object validate_stage_spec = nsa::function(
        g, {"SnowflakeProvisioningConfig.validate_stage_spec", {nsa::arg("cls"), nsa::arg("v", str)}, str},
        [](nsa::Args &a) -> py::object {
            if (!nsa::truthy(a[1].attr("startswith")("@"))) {
                nsa::raise(PyExc_ValueError, "Stage spec must start with @");
            }
            return a[1];
        });
    py::object from_yaml = nsa::function(
        g, {"SnowflakeProvisioningConfig.from_yaml", {nsa::arg("cls"), nsa::arg("yaml_text", str)}, self_name},
        [](nsa::Args &a) -> py::object {
            auto &g = a.g;
            py::object data = g["yaml"].attr("safe_load")(a[1]);
            return a[0].attr("model_validate")(data);
        });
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
                return a[2](a[1]);
            } catch (py::error_already_set &e) {
                py::object validation_error = a.g["pydantic"].attr("ValidationError");
                if (!e.matches(validation_error)) throw;
                py::object error = e.value();
                nsa::raise(validation_error.ptr(),
                           validation_error.attr("from_exception_data")(error.attr("title"), errors_without_inputs(error),
                                                                        py::arg("hide_input") = true));
            }
        });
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
            py::object conn = a[0], stage_spec = a[1], file_path = a[2];
            if (!is_stage_reference(stage_spec)) nsa::raise_bare(PyExc_AssertionError);
            py::str uri = join({py::str("file://"), file_path});
            py::str sql = join({py::str("PUT "), quote_literal(uri), py::str(" "), stage_spec});
            conn.attr("cursor")().attr("execute")(sql);
            return join({stage_spec, py::str("/"), file_path.attr("name")});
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
            auto &g = a.g;
            py::object conn = a[0], semantic_model_file = a[1], prompt = a[2];

            py::dict text_block;
            text_block["type"] = "text";
            text_block["text"] = prompt;
            py::dict message;
            message["role"] = "user";
            message["content"] = py::list(py::make_tuple(text_block));
            py::dict request_body;
            request_body["messages"] = py::list(py::make_tuple(message));
            request_body["stream"] = false;
            if (py::isinstance(semantic_model_file, g["SemanticModel"])) {
                request_body["semantic_model"] =
                    semantic_model_file.attr("model_dump_json")(py::arg("exclude_defaults") = true);
            } else {
                request_body["semantic_model_file"] = semantic_model_file;
            }

            nsa::log(a, NSA_ID("info"), {join({py::str("Making non-streaming request to Snowflake Analyst with prompt: "), prompt})});
            py::object rest = conn.attr("rest");
            if (rest.is_none()) nsa::raise_bare(PyExc_AssertionError);

            py::str token = nsa::str(rest.attr("token"));
            if (!is_header_safe(token)) {
                nsa::raise(PyExc_ValueError, "The connection's session token is not a valid header value");
            }
            py::dict headers;
            headers["Authorization"] = join({py::str("Snowflake Token=\""), token, py::str("\"")});
            headers["Content-Type"] = "application/json";
            py::str url = join({py::str("https://"), conn.attr("host"), py::str("/api/v2/cortex/analyst/message")});

            py::object resp = g["requests"].attr("post")(
                url, py::arg("json") = request_body, py::arg("headers") = headers,
                py::arg("timeout") = py::make_tuple(kConnectTimeout, kReadTimeout));

            py::object status = resp.attr("status_code");
            const int failed = PyObject_RichCompareBool(status.ptr(), py::int_(400).ptr(), Py_GE);
            if (failed < 0) throw py::error_already_set();
            if (failed) {
                py::str detail = join({status, py::str(": "), resp.attr("text")});
                nsa::log(a, NSA_ID("error"), {join({py::str("Request failed with status "), detail})});
                PyErr_SetObject(PyExc_RuntimeError, join({py::str("Failed request with status "), detail}).ptr());
                throw py::error_already_set();
            }
            nsa::log(a, NSA_ID("info"), {py::str("Request successful, parsing response")});
            py::object content_blocks =
                resp.attr("json")().attr("get")("message", py::dict()).attr("get")("content", py::list());
            nsa::log(a, NSA_ID("debug"), {join({py::str("Content blocks: "), g["pprint"].attr("pformat")(content_blocks)})});

            py::list accumulated_content;
            for (py::handle block : content_blocks) {
                if (equals(block["type"], "text")) {
                    accumulated_content.append(block["text"]);
                } else if (equals(block["type"], "sql")) {
                    accumulated_content.append(py::make_tuple("sql", block["statement"]));
                } else if (equals(block["type"], "suggestions")) {
                    accumulated_content.append(py::make_tuple("suggestions", block["suggestions"]));
                }
            }
            return std::move(accumulated_content);
        });
}

} // namespace
