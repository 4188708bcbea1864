// nexorum_semantic_agent.semantic_model: the records of a Cortex Analyst
// semantic model and its YAML document form.
#include "runtime/runtime.hpp"

namespace {
namespace py = pybind11;
using nsa::FieldDecl;

// The body runs top to bottom and every class lands in g under its own name. Field types are
// looked up in g as each declaration is built, so a class must be defined before one that refers
// to it: RelationshipColumn before Relationship, BaseTable before LogicalTable, LogicalTable
// before SemanticModel.
NSA_MODULE(semantic_model, "semantic_model") {
    py::module_ typing = nsa::import("typing");
    for (const char *name : {"Any", "List", "Literal", "Optional"}) g[name] = typing.attr(name);
    g["pydantic"] = nsa::import("pydantic");
    g["yaml"] = nsa::import("yaml");
    g["BaseModel"] = g["pydantic"].attr("BaseModel");
    g["Field"] = g["pydantic"].attr("Field");
    g["Self"] = nsa::import_from("typing_extensions", "Self");

    py::object str = nsa::builtin("str");
    py::object boolean = nsa::builtin("bool");
    py::object none = py::none();
    auto Optional = [&](py::object t) { return nsa::subscript(g["Optional"], t); };
    auto List = [&](py::object t) { return nsa::subscript(g["List"], t); };
    auto Literal = [&](const char *a, const char *b) {
        return nsa::subscript(g["Literal"], {py::str(a), py::str(b)});
    };
    // The third member holds the default. A null py::object here is different from the None used
    // by optional, since None is itself a real default value.
    auto required = [](const char *name, py::object t) { return FieldDecl{name, t, py::object()}; };
    auto optional = [&](const char *name, py::object t) { return FieldDecl{name, Optional(t), none}; };
    // Makes model_dump write the alias as the key. to_yaml passes no by_alias argument, so without
    // this setting it would emit schema_name, a key that from_yaml does not read as the schema.
    auto by_alias = [&]() {
        return g["pydantic"].attr("ConfigDict")(py::arg("serialize_by_alias") = true);
    };
    auto define = [&](const char *name, const std::vector<FieldDecl> &fields, py::object config = py::object(),
                      const std::vector<std::pair<std::string, py::object>> &extra = {}) {
        g[name] = nsa::model_class(g, name, fields, config, extra, g["BaseModel"]);
        return py::object(g[name]);
    };

    py::object str_list = List(str);
    py::object any_list = List(g["Any"]);

    // The attribute is schema_name because pydantic's BaseModel already has an attribute called
    // schema; the YAML key stays schema in both directions.
    define("BaseTable",
           {required("database", str),
            FieldDecl{"schema_name", str, g["Field"](py::arg("alias") = "schema")},
            required("table", str)},
           by_alias());
    define("PrimaryKey", {required("columns", str_list)});
    define("CortexSearchService",
           {required("service", str), optional("literal_column", str), optional("database", str),
            FieldDecl{"schema_name", Optional(str), g["Field"](py::arg("default") = none, py::arg("alias") = "schema")}},
           by_alias());

    // Dimension, TimeDimension and Fact share their first seven fields.
    std::vector<FieldDecl> column_fields = {
        required("name", str),           required("expr", str),
        required("data_type", str),      optional("synonyms", str_list),
        optional("description", str),    optional("unique", boolean),
        optional("sample_values", any_list),
    };
    // Works on a copy, so the two extra fields reach Dimension alone: it ends up with nine fields
    // while TimeDimension and Fact keep seven.
    std::vector<FieldDecl> dimension_fields = column_fields;
    dimension_fields.push_back(optional("cortex_search_service", g["CortexSearchService"]));
    dimension_fields.push_back(optional("is_enum", boolean));
    define("Dimension", dimension_fields);
    define("TimeDimension", column_fields);
    define("Fact", column_fields);
    define("Filter", {required("name", str), required("expr", str), optional("synonyms", str_list),
                      optional("description", str)});
    define("Metric", {required("name", str), required("expr", str), required("data_type", str),
                      optional("synonyms", str_list), optional("description", str),
                      optional("sample_values", any_list)});
    define("RelationshipColumn", {required("left_column", str), required("right_column", str)});
    // The Literal types limit the accepted strings, so a join_type of "full_outer" fails
    // validation.
    define("Relationship",
           {required("name", str), required("left_table", str), required("right_table", str),
            required("relationship_columns", List(g["RelationshipColumn"])),
            required("join_type", Literal("left_outer", "inner")),
            required("relationship_type", Literal("many_to_one", "one_to_one"))});
    // Only name and base_table must be present; a table given just those two validates, with its
    // other fields set to None.
    define("LogicalTable",
           {required("name", str), optional("description", str), required("base_table", g["BaseTable"]),
            optional("primary_key", g["PrimaryKey"]), optional("dimensions", List(g["Dimension"])),
            optional("time_dimensions", List(g["TimeDimension"])), optional("facts", List(g["Fact"])),
            optional("metrics", List(g["Metric"])), optional("filters", List(g["Filter"]))});

    // Built before the class exists because it is handed to define as part of the class namespace.
    py::object from_yaml = nsa::function(
        g, {"SemanticModel.from_yaml", {nsa::arg("cls"), nsa::arg("yaml_text", str)}, g["Self"]},
        [](nsa::Args &a) -> py::object {
            auto &g = a.g;
            // Malformed YAML raises here, before validation. Empty text loads as None, which
            // model_validate then rejects.
            py::object data = g["yaml"].attr("safe_load")(a[1]);
            // Validating through cls lets a subclass get instances of its own type.
            return a[0].attr("model_validate")(data);
        });
    py::object model = define(
        "SemanticModel",
        {required("name", str), optional("description", str), required("tables", List(g["LogicalTable"])),
         optional("relationships", List(g["Relationship"]))},
        py::object(), {{"from_yaml", nsa::builtin("classmethod")(from_yaml)}});
    // pydantic takes only descriptors it knows in a class namespace, so the
    // instance method joins the class once it exists.
    model.attr("to_yaml") = nsa::function(
        g, {"SemanticModel.to_yaml", {nsa::arg("self")}, str}, [](nsa::Args &a) -> py::object {
            auto &g = a.g;
            // Fields equal to their default are dropped, so an explicit "description: null"
            // disappears on a round trip, while "synonyms: []" stays because an empty list is not
            // None. JSON mode turns values such as dates in sample_values into strings.
            py::object data = a[0].attr("model_dump")(py::arg("mode") = "json", py::arg("exclude_defaults") = true);
            // Keeps keys in field declaration order, so reordering the field lists above changes
            // the output.
            return g["yaml"].attr("dump")(data, py::arg("sort_keys") = false);
        });
}

} // namespace
