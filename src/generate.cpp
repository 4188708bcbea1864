// nexorum_semantic_agent.generate: grows a semantic model from catalogue
// metadata. Starting from a few tables it crawls the joins of their most-run
// queries, builds one logical table per dataset, asks the language model for
// missing primary keys and for one relationship per set of joined tables, and
// keeps the relationships that fit the keys.
#include "runtime/call.hpp"

#include <algorithm>
#include <vector>

namespace {
namespace py = pybind11;
using nsa::arg;
using nsa::Args;

// Used for the chat requests and for choosing the tokenizer, so the token budget for example SQL
// is counted in the encoding of the model that will read it.
constexpr const char *kModel = "gpt-4o-mini";

constexpr const char *kSystemContent =
    "You are an assistant that's an expert in data modeling and SQL, and are working to understand a "
    "customer environment.";

// Filled in with Python's str.format, so {logical_table} must stay the sole brace pair; a literal
// brace would have to be doubled. Braces inside the inserted JSON do no harm, because format does
// not scan the inserted values again.
constexpr const char *kPrimaryKeyPrompt = R"PROMPT(Given the following information about a logical table, determine the primary key column(s).
There will typically be one primary key column, but there may be multiple if the table has a composite primary key. There will always be at least one primary key column.
Columns that are foreign keys to other tables are usually not part of the primary key. In other words, we're looking for the columns that uniquely identify each row in the table - the grain of the table.
The primary key column name(s) must be valid column names in the logical table.

This information will be used to ensure that the table is used correctly in SQL queries.

<logical_table>
{logical_table}
</logical_table>

When unsure, pick the most likely candidates. Respond with only the column names, and no other text.
)PROMPT";

// Also a str.format template, with the two fields {tables} and {example_sqls}. Its rules match
// later code: get_semantic_model raises on a table name that is not in the model, and it treats
// the left table of a many-to-one relationship as the many side.
constexpr const char *kRelationshipPrompt = R"PROMPT(Given the following two tables, your goal is to understand the data modeling relationship between them.
You'll be given a number of example SQL statements that join the two tables.

The extracted relationship information will serve as documentation for how other users should join the two tables.

The left and right table names should correspond to table names in the logical_tables section.
The left/right columns should also reference column names in the respective logical tables.
For many-to-one relationships, the left table should be the many side of the relationship. For one-to-one relationships, the left table should be the first table listed.
Be sure to include any additional usage notes in the description.

<logical_tables>
{tables}
</logical_tables>

<example_sqls>
{example_sqls}
</example_sqls>

)PROMPT";


using nsa::attr;
using nsa::call;
using nsa::call_method;
using nsa::contains;
using nsa::global;
using nsa::steal;
using nsa::truthy;

bool isinstance_of(py::handle obj, py::handle cls) {
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    // A result of -1 means the test itself raised and a Python error is pending, so it is thrown
    // on and not read as a yes or no.
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// The typed language-model call both inferences make: a new typed client
// over the module's current `completion`, the system message and one user
// message.
py::object ask_model(py::handle g, py::handle client, py::handle response_model, py::handle prompt) {
    // Calling dict on SYSTEM_MESSAGE makes a copy, so a library that edits the messages it
    // receives cannot alter the module's shared one.
    py::list messages = nsa::list(
        {call(nsa::type_object(PyDict_Type), {global(g, NSA_ID("SYSTEM_MESSAGE"))}),
         nsa::dict({{NSA_ID("role"), NSA_STR("user")}, {NSA_ID("content"), prompt}})});
    // With instructor's client, create returns the answer parsed and validated as response_model,
    // not the raw completion, so the callers can use its fields directly.
    return call_method(attr(attr(client, NSA_ID("chat")), NSA_ID("completions")), NSA_ID("create"), {},
                       NSA_KW("model", "response_model", "messages"), {NSA_STR(kModel), response_model, messages});
}

// Builds the generator class from a list of named members. `g` must already hold the imported
// types and SourcedJoinInfo, because the signatures read them while this runs. At run time build
// pops a candidate, registers its table, infers its joins and queues the tables they touch;
// get_semantic_model then turns the registered tables and collected joins into the result.
py::object define_generator(py::dict g) {
    py::object none = py::none();
    py::object str = nsa::builtin("str");
    py::object integer = nsa::builtin("int");
    py::object boolean = nsa::builtin("bool");
    auto List = [&](py::object t) { return nsa::subscript(g["List"], t); };
    auto Optional = [&](py::object t) { return nsa::subscript(g["Optional"], t); };
    py::object DatasetUrn = g["DatasetUrn"];
    // Puts `self` in front of the declared parameters, so in the bodies a.ptr(0) is the generator
    // and the declared ones start at a.ptr(1). `params` is taken by value, which makes the insert
    // local to this call.
    auto method = [&](const char *name, std::vector<nsa::Param> params, py::object returns, nsa::Impl impl) {
        params.insert(params.begin(), arg("self"));
        return nsa::function(g, {std::string("SemanticModelGenerator.") + name, params, returns}, impl);
    };
    std::vector<std::pair<std::string, py::object>> members;

    members.emplace_back(
        "__init__",
        nsa::function(g,
                      {"SemanticModelGenerator.__init__",
                       {arg("self"), arg("client", g["NexorumClient"]), arg("max_tables", integer, py::int_(30)),
                        arg("start_urns", Optional(List(DatasetUrn)), none)}},
                      [](Args &a) -> py::object {
                          auto &g = a.g;
                          py::handle self = a.ptr(0);
                          nsa::set_attr(self, NSA_ID("client"), a.ptr(1));
                          nsa::set_attr(self, NSA_ID("max_tables"), a.ptr(2));
                          // Maps the urn of a finished table to its LogicalTable. As a plain dict
                          // it keeps the order of registration, which get_tables passes on.
                          nsa::set_attr(self, NSA_ID("_registered_tables"), py::dict());
                          // Maps the frozenset of joined urns to the joins seen between them. The
                          // defaultdict lets build append to a pair it meets for the first time.
                          nsa::set_attr(self, NSA_ID("_joins"),
                                        call(global(g, NSA_ID("defaultdict")), {nsa::type_object(PyList_Type)}));
                          // Maps a waiting urn to its popularity score. An entry lasts until
                          // _pop_next_candidate removes it.
                          nsa::set_attr(self, NSA_ID("_candidate_tables"), py::dict());
                          if (truthy(a.ptr(3))) {
                              // request_table reads the dicts set above, so this must come last.
                              // With None or an empty list the queue stays empty, and build ends
                              // without a table unless one is requested later.
                              for (auto urn : a[3]) call_method(self, NSA_ID("request_table"), {urn});
                          }
                          return py::none();
                      }));

    // Memoised because build, _infer_joins_for_urn and _infer_relationship_from_joins ask for the
    // same tables again, and the work starts with a catalogue request.
    members.emplace_back(
        "build_logical_table",
        nsa::memoised(g, {"SemanticModelGenerator.build_logical_table", {arg("self"), arg("urn", DatasetUrn)}, g["LogicalTable"]},
                 [](Args &a) -> py::object {
                     auto &g = a.g;
                     py::handle self = a.ptr(0), urn = a.ptr(1);
                     nsa::log(a, NSA_ID("debug"), {NSA_STR("Building logical table for {}"), urn});
                     py::object dataset =
                         call_method(attr(attr(self, NSA_ID("client")), NSA_ID("entities")), NSA_ID("get"), {urn});
                     py::object qualified_name = attr(dataset, NSA_ID("qualified_name"));
                     if (qualified_name.is_none()) nsa::raise_bare(PyExc_AssertionError);
                     // Splits at the first two dots, so further dots stay in the table name:
                     // "db.s.t.v1" gives "db", "s" and "t.v1". The name needs at least two dots,
                     // because base_table below reads parts 0 to 2.
                     py::object name_parts = call_method(qualified_name, NSA_ID("split"), {NSA_STR("."), NSA_INT(2)});
                     py::list pks;
                     for (auto column : attr(dataset, NSA_ID("schema"))) {
                         // A column whose key flag is None counts as not being part of the key.
                         if (truthy(attr(call_method(column, NSA_ID("_base_schema_field")), NSA_ID("isPartOfKey")))) {
                             pks.append(attr(column, NSA_ID("field_path")));
                         }
                     }
                     py::list time_dimensions, dimensions, facts;
                     py::object models = global(g, NSA_ID("models"));
                     for (auto column : attr(dataset, NSA_ID("schema"))) {
                         py::object parsed_column_type = attr(attr(column, NSA_ID("mapped_type")), NSA_ID("type"));
                         // name=column.field_path, expr=column.field_path, data_type=column.native_type,
                         // description=column.description (and is_enum= for a dimension)
                         auto column_record = [&](py::handle record_name, py::handle is_enum) {
                             py::object record = global(g, record_name);
                             // A null handle says the record type takes no is_enum, and the
                             // keyword is then left out instead of being passed as None.
                             // Dimensions pass Py_True or Py_False, and both of those are non-null
                             // handles.
                             if (!is_enum) {
                                 return call(record, {}, NSA_KW("name", "expr", "data_type", "description"),
                                             {attr(column, NSA_ID("field_path")), attr(column, NSA_ID("field_path")),
                                              attr(column, NSA_ID("native_type")), attr(column, NSA_ID("description"))});
                             }
                             return call(record, {}, NSA_KW("name", "expr", "data_type", "description", "is_enum"),
                                         {attr(column, NSA_ID("field_path")), attr(column, NSA_ID("field_path")),
                                          attr(column, NSA_ID("native_type")), attr(column, NSA_ID("description")),
                                          is_enum});
                         };
                         // The catalogue's mapped type decides the group: time and date columns
                         // become time dimensions, numbers become facts, and what is left becomes
                         // a dimension. A string column therefore ends up as a dimension with
                         // is_enum False.
                         if (isinstance_of(parsed_column_type, attr(models, NSA_ID("TimeTypeClass"))) ||
                             isinstance_of(parsed_column_type, attr(models, NSA_ID("DateTypeClass")))) {
                             time_dimensions.append(column_record(NSA_ID("TimeDimension"), py::handle()));
                         } else if (isinstance_of(parsed_column_type, attr(models, NSA_ID("NumberTypeClass")))) {
                             facts.append(column_record(NSA_ID("Fact"), py::handle()));
                         } else {
                             // Boolean columns are marked as enums alongside the real enum type.
                             bool is_enum = isinstance_of(parsed_column_type, attr(models, NSA_ID("EnumTypeClass"))) ||
                                            isinstance_of(parsed_column_type, attr(models, NSA_ID("BooleanTypeClass")));
                             dimensions.append(column_record(NSA_ID("Dimension"), is_enum ? Py_True : Py_False));
                         }
                     }
                     py::object display_name = attr(dataset, NSA_ID("display_name"));
                     // This name matters beyond display: the language model repeats it as left or
                     // right table, and get_semantic_model looks the table up by it. Without a
                     // display name the urn's own name serves.
                     py::object name =
                         truthy(display_name) ? display_name : attr(attr(dataset, NSA_ID("urn")), NSA_ID("name"));
                     py::object description = attr(dataset, NSA_ID("description"));
                     py::object base_table =
                         call(global(g, NSA_ID("BaseTable")), {}, NSA_KW("database", "schema", "table"),
                              {nsa::at(name_parts, 0), nsa::at(name_parts, 1), nsa::at(name_parts, 2)});
                     // A table without key columns gets None and not an empty PrimaryKey, since
                     // None is what _ensure_primary_keys tests before it asks the language model.
                     py::object primary_key =
                         PyList_GET_SIZE(pks.ptr()) ? call(global(g, NSA_ID("PrimaryKey")), {}, NSA_KW("columns"), {pks})
                                                    : py::none();
                     return call(global(g, NSA_ID("LogicalTable")), {},
                                 NSA_KW("name", "description", "base_table", "primary_key", "dimensions",
                                        "time_dimensions", "facts"),
                                 {name, description, base_table, primary_key, dimensions, time_dimensions, facts});
                 }));

    members.emplace_back(
        "_get_query_urns", method("_get_query_urns", {arg("urn", DatasetUrn)}, List(str), [](Args &a) -> py::object {
            auto &g = a.g;
            py::handle self = a.ptr(0), urn = a.ptr(1);
            py::handle page_size = NSA_INT(100);
            // A single page is requested below, so the limit has to fit into it. The module's
            // value of 10 does; 101 would fail here instead of quietly returning too few.
            if (!nsa::compare(global(g, NSA_ID("MAX_QUERY_URNS_PER_TABLE")), Py_LE, page_size)) {
                nsa::raise_bare(PyExc_AssertionError);
            }
            // Sorted by usage with the most-run queries first, so that stopping at the limit keeps
            // the queries that say most about how the tables are joined.
            py::dict sort_input = nsa::dict(
                {{NSA_ID("sortCriterion"), nsa::dict({{NSA_ID("field"), NSA_STR("runsPercentileLast30days")},
                                                       {NSA_ID("sortOrder"), NSA_STR("DESCENDING")}})}});
            // One condition in one "and" group: the query's entities must contain this urn.
            // orFilters is a list of such groups, which is why the filter is wrapped twice.
            py::dict filter = nsa::dict({{NSA_ID("field"), NSA_STR("entities")},
                                         {NSA_ID("values"), nsa::list({nsa::str(urn)})}});
            py::list or_filters = nsa::list({nsa::dict({{NSA_ID("and"), nsa::list({filter})}})});
            py::dict input = nsa::dict({{NSA_ID("start"), NSA_INT(0)},
                                        {NSA_ID("count"), page_size},
                                        {NSA_ID("source"), NSA_STR("SYSTEM")},
                                        {NSA_ID("sortInput"), sort_input},
                                        {NSA_ID("orFilters"), or_filters}});
            py::dict variables = nsa::dict({{NSA_ID("input"), input}});
            py::object queries = call_method(attr(attr(self, NSA_ID("client")), NSA_ID("_graph")),
                                             NSA_ID("execute_graphql"), {global(g, NSA_ID("_list_queries_gql")), variables});
            py::list query_urns;
            for (auto entry : nsa::item(nsa::item(queries, NSA_ID("listQueries")), NSA_ID("queries"))) {
                py::list dataset_urns;
                for (auto subject : nsa::item(entry, NSA_ID("subjects"))) {
                    // Subjects can be tables or single columns. Those with a schemaField are
                    // columns and are passed over, so that a table's columns do not add to the
                    // count of tables.
                    if (call_method(subject, NSA_ID("get"), {NSA_ID("schemaField")}).is_none()) {
                        dataset_urns.append(nsa::item(nsa::item(subject, NSA_ID("dataset")), NSA_ID("urn")));
                    }
                }
                // A query over one dataset cannot join it to another. Subjects A, A.id and B count
                // as two datasets and keep the query; A and A.id count as one and drop it.
                if (PyList_GET_SIZE(dataset_urns.ptr()) >= 2) query_urns.append(nsa::item(entry, NSA_ID("urn")));
                // Tested after each entry, so the loop ends as soon as enough queries are kept,
                // though up to 100 were fetched to choose from.
                if (nsa::compare(nsa::len(query_urns), Py_GE, global(g, NSA_ID("MAX_QUERY_URNS_PER_TABLE")))) break;
            }
            return std::move(query_urns);
        }));

    members.emplace_back(
        "_infer_joins_from_sql",
        method("_infer_joins_from_sql",
               {arg("query_urn", g["QueryUrn"]), arg("default_db", str), arg("default_schema", str)},
               Optional(List(g["SourcedJoinInfo"])), [](Args &a) -> py::object {
                   auto &g = a.g;
                   py::handle self = a.ptr(0), query_urn = a.ptr(1);
                   py::object graph = attr(attr(self, NSA_ID("client")), NSA_ID("_graph"));
                   py::object query = call_method(graph, NSA_ID("get_entity_semityped"), {nsa::str(query_urn)});
                   py::object query_properties = call_method(query, NSA_ID("get"), {NSA_ID("queryProperties")});
                   py::object data_platform_instance = call_method(query, NSA_ID("get"), {NSA_ID("dataPlatformInstance")});
                   // Both records are needed: the first holds the SQL text, the second the
                   // platform it is parsed for. None tells _infer_joins_for_urn to skip the query,
                   // so one incomplete entry does not stop the crawl.
                   if (query_properties.is_none() || data_platform_instance.is_none()) return py::none();
                   py::object sql = attr(attr(query_properties, NSA_ID("statement")), NSA_ID("value"));
                   // The defaults complete table names that the SQL leaves short. With default_db
                   // "db" and default_schema "s", a bare "orders" is taken as db.s.orders.
                   py::object lineage = call_method(
                       graph, NSA_ID("parse_sql_lineage"), {},
                       NSA_KW("sql", "platform", "platform_instance", "default_db", "default_schema"),
                       {sql, attr(data_platform_instance, NSA_ID("platform")),
                        attr(data_platform_instance, NSA_ID("instance")), a.ptr(2), a.ptr(3)});
                   py::object joins = attr(lineage, NSA_ID("joins"));
                   if (joins.is_none()) return py::none();
                   py::list result;
                   for (auto join : joins) {
                       // Each join carries the full text of its query, since
                       // _infer_relationship_from_joins quotes those texts as examples. A query
                       // with three joins puts the same text on three entries.
                       result.append(call(global(g, NSA_ID("SourcedJoinInfo")), {},
                                          NSA_KW("query_urn", "query_text", "join"),
                                          {query_urn, attr(attr(query_properties, NSA_ID("statement")), NSA_ID("value")),
                                           join}));
                   }
                   return std::move(result);
               }));

    members.emplace_back(
        "_infer_relationship_from_joins",
        method("_infer_relationship_from_joins", {arg("joins", List(g["SourcedJoinInfo"]))}, g["Relationship"],
               [](Args &a) -> py::object {
                   auto &g = a.g;
                   py::handle self = a.ptr(0), joins = a.ptr(1);
                   // Takes the module's `completion` when the method runs, which is the version
                   // wrapped for mlflow tracing during module set-up, so these requests appear in
                   // the trace.
                   py::object client =
                       call_method(global(g, NSA_ID("instructor")), NSA_ID("from_litellm"), {global(g, NSA_ID("completion"))});
                   py::list urn_texts;
                   for (auto join : joins) {
                       // Left tables are listed before right ones, and that order survives into
                       // the prompt.
                       py::object sides = nsa::add(attr(attr(join, NSA_ID("join")), NSA_ID("left_tables")),
                                                   attr(attr(join, NSA_ID("join")), NSA_ID("right_tables")));
                       for (auto urn : sides) urn_texts.append(urn);
                   }
                   // Drops repeats but keeps the order of first appearance: joins A-B and B-A give
                   // A, B. The order has a meaning, because for one-to-one relationships the
                   // prompt makes the first table listed the left one.
                   py::object table_urns = call(global(g, NSA_ID("OrderedSet")), {urn_texts});
                   py::list tables;
                   for (auto urn : table_urns) {
                       tables.append(call_method(self, NSA_ID("build_logical_table"),
                                                 {call_method(global(g, NSA_ID("DatasetUrn")), NSA_ID("from_string"), {urn})}));
                   }
                   // The adapter serialises the whole list in one step. dump_json returns bytes,
                   // so the result is decoded before it goes into the prompt.
                   py::object adapter = call_method(global(g, NSA_ID("pydantic")), NSA_ID("TypeAdapter"),
                                                    {nsa::subscript(global(g, NSA_ID("List")), global(g, NSA_ID("LogicalTable")))});
                   py::object tables_str =
                       call_method(call_method(adapter, NSA_ID("dump_json"), {tables}), NSA_ID("decode"));
                   py::list texts;
                   for (auto join : joins) texts.append(attr(join, NSA_ID("query_text")));
                   // sorted(set(texts), key=len): a stable sort of the set's order by length
                   py::list ordered = steal(PySequence_List(steal(PySet_New(texts.ptr())).ptr()));
                   // Pairs each text with its length, so the sort compares plain integers without
                   // calling into Python. The pairs own a reference to their text while the list
                   // is being rewritten.
                   std::vector<std::pair<Py_ssize_t, py::object>> by_length;
                   for (auto text : ordered) by_length.emplace_back(nsa::length(text), nsa::borrow(text));
                   // Shortest first, so that more examples fit into the token budget applied
                   // below.
                   std::stable_sort(by_length.begin(), by_length.end(),
                                    [](const auto &x, const auto &y) { return x.first < y.first; });
                   for (size_t k = 0; k < by_length.size(); ++k) {
                       // PyList_SetItem takes over the released reference, also when it fails, and
                       // drops the one that was in the slot. Without release() the text would be
                       // given up twice.
                       if (PyList_SetItem(ordered.ptr(), static_cast<Py_ssize_t>(k), by_length[k].second.release().ptr()) < 0) {
                           throw py::error_already_set();
                       }
                   }
                   py::list example_sqls;
                   py::object total_sql_token_count = nsa::borrow(NSA_INT(0));
                   for (auto query_text : ordered) {
                       py::object query_token_count = call(global(g, NSA_ID("_token_count")), {query_text});
                       // Stops before the text that would exceed the budget. With 15000 tokens and
                       // texts of 4000, 5000 and 7000, the first two are kept, as the third would
                       // bring the total to 16000. A total of exactly 15000 still fits, and a
                       // first text above the limit leaves no examples.
                       if (nsa::compare(nsa::add(total_sql_token_count, query_token_count), Py_GT,
                                        global(g, NSA_ID("MAX_TOKENS_EXAMPLE_SQL")))) {
                           break;
                       }
                       example_sqls.append(query_text);
                       total_sql_token_count = nsa::add(total_sql_token_count, query_token_count);
                   }
                   py::list wrapped;
                   for (auto sql : example_sqls) {
                       // Each statement gets its own tags because SQL may run over several lines,
                       // so a line break alone would not show where one example ends.
                       wrapped.append(nsa::join({NSA_STR("<example_sql>"), sql, NSA_STR("</example_sql>")}));
                   }
                   py::object example_sqls_str = steal(PyUnicode_Join(NSA_STR("\n").ptr(), wrapped.ptr()));

                   py::object Literal = global(g, NSA_ID("Literal"));
                   // The shape the language model's answer must have. The Literal fields admit two
                   // values apiece, so a different join or relationship type fails validation
                   // instead of reaching the semantic model. The class is created on each call,
                   // and its qualified name has the form Python gives a class defined inside a
                   // method.
                   py::object JoinRelationship = nsa::model_class(
                       g, "SemanticModelGenerator._infer_relationship_from_joins.<locals>.JoinRelationship",
                       {{"description", nsa::type_object(PyUnicode_Type), py::object()},
                        {"relationship_type",
                         nsa::subscript(Literal, {nsa::borrow(NSA_STR("many_to_one")), nsa::borrow(NSA_STR("one_to_one"))}),
                         py::object()},
                        {"join_type",
                         nsa::subscript(Literal, {nsa::borrow(NSA_STR("left_outer")), nsa::borrow(NSA_STR("inner"))}),
                         py::object()},
                        {"left_table", nsa::type_object(PyUnicode_Type), py::object()},
                        {"right_table", nsa::type_object(PyUnicode_Type), py::object()},
                        {"relationship_columns",
                         nsa::subscript(global(g, NSA_ID("List")), global(g, NSA_ID("RelationshipColumn"))), py::object()}},
                       py::object(), {}, attr(global(g, NSA_ID("pydantic")), NSA_ID("BaseModel")));
                   py::object prompt = call_method(global(g, NSA_ID("RELATIONSHIP_PROMPT")), NSA_ID("format"), {},
                                                   NSA_KW("tables", "example_sqls"), {tables_str, example_sqls_str});
                   py::object relationship = ask_model(g, client, JoinRelationship, prompt);
                   py::object left = attr(relationship, NSA_ID("left_table")), right = attr(relationship, NSA_ID("right_table"));
                   // The name is made of the tables and the description, for example "orders ->
                   // customers: each order has one customer". Later log entries and errors
                   // identify the relationship by it.
                   return call(global(g, NSA_ID("Relationship")), {},
                               NSA_KW("name", "left_table", "right_table", "relationship_columns", "join_type",
                                      "relationship_type"),
                               {nsa::join({left, NSA_STR(" -> "), right, NSA_STR(": "), attr(relationship, NSA_ID("description"))}),
                                left, right, attr(relationship, NSA_ID("relationship_columns")),
                                attr(relationship, NSA_ID("join_type")), attr(relationship, NSA_ID("relationship_type"))});
               }));

    members.emplace_back(
        "_infer_joins_for_urn",
        method("_infer_joins_for_urn", {arg("start_urn", DatasetUrn)}, List(g["SourcedJoinInfo"]), [](Args &a) -> py::object {
            auto &g = a.g;
            py::handle self = a.ptr(0), start_urn = a.ptr(1);
            // Fetched for its base_table, whose database and schema serve as defaults when the
            // query texts are parsed.
            py::object logical_table = call_method(self, NSA_ID("build_logical_table"), {start_urn});
            py::object query_urns = call_method(
                self, NSA_ID("_get_query_urns"), {call_method(global(g, NSA_ID("DatasetUrn")), NSA_ID("from_string"), {start_urn})});
            // Repeats are kept on purpose of counting: the number of joins per table set feeds the
            // centrality score in _pop_next_candidate, so a join found in three queries weighs
            // three times.
            py::list joins;
            for (auto query_urn : query_urns) {
                py::object base_table = attr(logical_table, NSA_ID("base_table"));
                // The schema is read back as schema_name, although build_logical_table passes it
                // to BaseTable under the keyword schema.
                py::object query_joins = call_method(
                    self, NSA_ID("_infer_joins_from_sql"),
                    {call_method(global(g, NSA_ID("QueryUrn")), NSA_ID("from_string"), {query_urn})},
                    NSA_KW("default_db", "default_schema"),
                    {attr(base_table, NSA_ID("database")), attr(base_table, NSA_ID("schema_name"))});
                if (!query_joins.is_none()) {
                    for (auto join : query_joins) joins.append(join);
                }
            }
            return std::move(joins);
        }));

    members.emplace_back(
        "_get_popularity",
        nsa::memoised(g, {"SemanticModelGenerator._get_popularity", {arg("self"), arg("urn", DatasetUrn)}, integer},
                 [](Args &a) -> py::object {
                     auto &g = a.g;
                     py::handle self = a.ptr(0), urn = a.ptr(1);
                     // Usage statistics are stored as an aspect of the dataset in the catalogue,
                     // so finding the score costs a request; the method is memoised for that
                     // reason.
                     py::object usage_features =
                         call_method(attr(attr(self, NSA_ID("client")), NSA_ID("_graph")), NSA_ID("get_aspect"),
                                     {nsa::str(urn), attr(global(g, NSA_ID("models")), NSA_ID("UsageFeaturesClass"))});
                     // A table without usage data scores 0. It can still be queued and chosen, but
                     // it ranks behind tables with usage or with more known joins.
                     if (!truthy(usage_features)) return nsa::borrow(NSA_INT(0));
                     py::object percentile = attr(usage_features, NSA_ID("queryCountPercentileLast30Days"));
                     if (percentile.is_none()) return nsa::borrow(NSA_INT(0));
                     // min(100, percentile)
                     py::handle cap = NSA_INT(100);
                     // Keeps popularity within the 100 that start tables receive, so a heavily
                     // used table found through a join does not outrank them on popularity alone.
                     return nsa::compare(percentile, Py_LT, cap) ? percentile : nsa::borrow(cap);
                 }));

    members.emplace_back(
        "request_table",
        method("request_table", {arg("start_urn", DatasetUrn), arg("_is_internal", boolean, py::bool_(false))}, none,
               [](Args &a) -> py::object {
                   py::handle self = a.ptr(0), start_urn = a.ptr(1);
                   // Refusing registered urns here is what keeps the assertion in build true and
                   // lets the crawl end when tables join in a circle.
                   if (contains(attr(self, NSA_ID("_registered_tables")), start_urn)) return py::none();
                   // A waiting table keeps its first score, so a start table queued with 100 is
                   // not lowered when a join asks for it later.
                   if (contains(attr(self, NSA_ID("_candidate_tables")), start_urn)) {
                       nsa::log(a, NSA_ID("debug"), {NSA_STR("{} already in queue, skipping"), start_urn});
                       return py::none();
                   }
                   nsa::log(a, NSA_ID("debug"), {NSA_STR("Adding {} to queue"), start_urn});
                   // Tables found through joins are ranked by usage. Tables named by the caller
                   // get the full 100 without a lookup, so they tend to be taken early.
                   py::object score = truthy(a.ptr(2)) ? call_method(self, NSA_ID("_get_popularity"), {start_urn})
                                                       : nsa::borrow(NSA_INT(100));
                   nsa::set_item(attr(self, NSA_ID("_candidate_tables")), start_urn, score);
                   return py::none();
               }));

    members.emplace_back("_has_next_candidate", method("_has_next_candidate", {}, boolean, [](Args &a) -> py::object {
                             py::object candidates = attr(a.ptr(0), NSA_ID("_candidate_tables"));
                             return nsa::borrow(nsa::length(candidates) > 0 ? Py_True : Py_False);
                         }));

    members.emplace_back(
        "_pop_next_candidate", method("_pop_next_candidate", {}, DatasetUrn, [](Args &a) -> py::object {
            auto &g = a.g;
            py::handle self = a.ptr(0);
            py::object Counter = attr(global(g, NSA_ID("collections")), NSA_ID("Counter"));
            // A Counter answers 0 for a missing key, so the sums here and below need no first
            // entry, and a candidate without joins can be looked up like the others.
            py::object centrality_scores = call(Counter);
            for (auto entry : call_method(attr(self, NSA_ID("_joins")), NSA_ID("items"))) {
                py::object joined_tables = nsa::at(entry, 0), joins = nsa::at(entry, 1);
                for (auto urn : joined_tables) {
                    // Adds up the joins a table takes part in. With three joins between A and B
                    // and two between A and C, A scores 5, B 3 and C 2. The sums are made afresh
                    // on each call because build adds joins between calls.
                    nsa::set_item(centrality_scores, urn, nsa::add(nsa::item(centrality_scores, urn), nsa::len(joins)));
                }
            }
            py::object scores = call(Counter);
            for (auto entry : call_method(attr(self, NSA_ID("_candidate_tables")), NSA_ID("items"))) {
                py::object urn = nsa::at(entry, 0), popularity = nsa::at(entry, 1);
                // Goes over the candidates alone, so registered tables drop out of the ranking.
                // With centrality 3 and popularity 40 B gets 43; with 2 and 60 C gets 62 and is
                // taken first.
                nsa::set_item(scores, urn, nsa::add(nsa::item(centrality_scores, urn), popularity));
            }
            // most_common(1) returns a list with one (urn, score) pair, hence the two index steps.
            // On equal scores the urn that was queued first wins. The queue must not be empty;
            // build checks _has_next_candidate before calling.
            py::object next_urn = nsa::at(nsa::at(call_method(scores, NSA_ID("most_common"), {NSA_INT(1)}), 0), 0);
            nsa::del_item(attr(self, NSA_ID("_candidate_tables")), next_urn);
            return next_urn;
        }));

    py::object build = method("build", {}, g["SemanticModel"], [](Args &a) -> py::object {
        auto &g = a.g;
        py::handle self = a.ptr(0);
        // Reads the live count on each call, because the loop adds a table per pass and the test
        // is repeated once after it.
        auto below_max_tables = [&]() {
            return nsa::compare(nsa::len(attr(self, NSA_ID("_registered_tables"))), Py_LT, attr(self, NSA_ID("max_tables")));
        };
        while (below_max_tables() && truthy(call_method(self, NSA_ID("_has_next_candidate")))) {
            py::object urn = call_method(self, NSA_ID("_pop_next_candidate"));
            nsa::log(a, NSA_ID("info"), {NSA_STR("Registering logical table for {}"), urn});
            py::object registered = attr(self, NSA_ID("_registered_tables"));
            // request_table does not queue registered urns, so meeting one here means the queue
            // and the register disagree, and going on would replace a finished table.
            if (contains(registered, urn)) nsa::raise_bare(PyExc_AssertionError);
            // Registered before its joins are followed. Those joins name this table too, and
            // request_table would put it back into the queue if it were not registered yet.
            nsa::set_item(registered, urn, call_method(self, NSA_ID("build_logical_table"), {urn}));
            // Runs on the registered object itself, so the key is in place when get_semantic_model
            // compares the join columns with it.
            call_method(self, NSA_ID("_ensure_primary_keys"), {nsa::item(attr(self, NSA_ID("_registered_tables")), urn)});
            py::object sourced_joins = call_method(self, NSA_ID("_infer_joins_for_urn"), {urn});
            for (auto sourced_join : sourced_joins) {
                py::object join = attr(sourced_join, NSA_ID("join"));
                // A relationship has one left and one right table, so a join with several tables
                // on a side, or none, cannot be expressed and is skipped.
                if (nsa::length(attr(join, NSA_ID("left_tables"))) != 1 ||
                    nsa::length(attr(join, NSA_ID("right_tables"))) != 1) {
                    continue;
                }
                py::list parsed;
                for (auto text : nsa::add(attr(join, NSA_ID("left_tables")), attr(join, NSA_ID("right_tables")))) {
                    parsed.append(call_method(global(g, NSA_ID("DatasetUrn")), NSA_ID("from_string"), {text}));
                }
                // The set has no direction, so A joined to B and B joined to A collect under one
                // key and lead to one relationship. It is frozen because dict keys must be
                // hashable. A table joined to itself gives a set with one urn.
                py::object joined_tables = steal(PyFrozenSet_New(parsed.ptr()));
                call_method(nsa::item(attr(self, NSA_ID("_joins")), joined_tables), NSA_ID("append"), {sourced_join});
                for (auto table : joined_tables) {
                    // Asks for both sides, the current table included; request_table returns early
                    // for that one. The flag has the newly found table ranked by its usage.
                    call_method(self, NSA_ID("request_table"), {table}, NSA_KW("_is_internal"), {Py_True});
                }
            }
        }
        // Tells the two ways out of the loop apart for the log. If the last free place was filled
        // just as the queue ran empty, the limit is reported.
        if (below_max_tables()) {
            nsa::log(a, NSA_ID("debug"), {NSA_STR("No more tables to add, stopping")});
        } else {
            nsa::log(a, NSA_ID("debug"), {NSA_STR("Hit max tables, stopping")});
        }
        return call_method(self, NSA_ID("get_semantic_model"));
    });
    // Wrapped in an mlflow trace, so the language model calls made during one build are recorded
    // together beneath it.
    members.emplace_back("build", g["mlflow"].attr("trace")()(build));

    members.emplace_back(
        "_ensure_primary_keys",
        method("_ensure_primary_keys", {arg("logical_table", g["LogicalTable"])}, none, [](Args &a) -> py::object {
            auto &g = a.g;
            py::handle logical_table = a.ptr(1);
            // A key from the catalogue is trusted over an inferred one: the language model is
            // asked when there is none.
            if (!attr(logical_table, NSA_ID("primary_key")).is_none()) return py::none();
            nsa::log(a, NSA_ID("debug"), {NSA_STR("Inferring primary keys for {}"), attr(logical_table, NSA_ID("name"))});
            py::object client =
                call_method(global(g, NSA_ID("instructor")), NSA_ID("from_litellm"), {global(g, NSA_ID("completion"))});
            py::object table_json = call_method(logical_table, NSA_ID("model_dump_json"), {}, NSA_KW("indent"), {NSA_INT(2)});
            py::object prompt = call_method(global(g, NSA_ID("PRIMARY_KEY_PROMPT")), NSA_ID("format"), {},
                                            NSA_KW("logical_table"), {table_json});
            // Asking for a list of strings gives the column names already separated, so a
            // composite key arrives as, say, ["order_id", "line_no"].
            py::object pk_columns =
                ask_model(g, client, nsa::subscript(global(g, NSA_ID("List")), nsa::type_object(PyUnicode_Type)), prompt);
            // Changes the table it was given. That is the object held in _registered_tables, so
            // the caller needs no return value.
            nsa::set_attr(logical_table, NSA_ID("primary_key"),
                          call(global(g, NSA_ID("PrimaryKey")), {}, NSA_KW("columns"), {pk_columns}));
            return py::none();
        }));

    members.emplace_back("get_tables", method("get_tables", {}, List(g["LogicalTable"]), [](Args &a) -> py::object {
                             py::object tables = attr(a.ptr(0), NSA_ID("_registered_tables"));
                             // A plain dict is read directly; another kind of mapping goes through
                             // its values method. Both ways give a new list, so a caller can
                             // change it without touching the register.
                             if (PyDict_CheckExact(tables.ptr())) return steal(PyDict_Values(tables.ptr()));
                             return steal(PySequence_List(call_method(tables, NSA_ID("values")).ptr()));
                         }));

    members.emplace_back(
        "get_relationships", method("get_relationships", {}, List(g["Relationship"]), [](Args &a) -> py::object {
            py::handle self = a.ptr(0);
            py::list relationships;
            for (auto entry : call_method(attr(self, NSA_ID("_joins")), NSA_ID("items"))) {
                py::object joined_tables = nsa::at(entry, 0), joins = nsa::at(entry, 1);
                bool all_registered = true;
                for (auto urn : joined_tables) {
                    // When the crawl stops at max_tables, joins may still point to tables left in
                    // the queue. A relationship to one of them would make get_semantic_model
                    // raise, so the pair is skipped, and no language model call is spent on it.
                    if (!contains(attr(self, NSA_ID("_registered_tables")), urn)) {
                        all_registered = false;
                        break;
                    }
                }
                if (!all_registered) {
                    nsa::log(a, NSA_ID("debug"),
                             {NSA_STR("Skipping relationship between {} because not all tables are registered"),
                              joined_tables});
                    continue;
                }
                // One call to the language model per set of tables, however many joins were
                // collected for it.
                relationships.append(call_method(self, NSA_ID("_infer_relationship_from_joins"), {joins}));
            }
            return std::move(relationships);
        }));

    members.emplace_back(
        "get_semantic_model", method("get_semantic_model", {}, g["SemanticModel"], [](Args &a) -> py::object {
            auto &g = a.g;
            py::handle self = a.ptr(0);
            py::object tables_list = call_method(self, NSA_ID("get_tables"));
            py::dict tables;
            // Indexed by name because relationships refer to their tables by name and not by urn.
            for (auto table : tables_list) nsa::set_item(tables, attr(table, NSA_ID("name")), table);
            py::object relationships = call_method(self, NSA_ID("get_relationships"));
            py::list bad_relationships;
            // Notes the position of the relationship with the reason. Several reasons may be noted
            // for one relationship.
            auto bad = [&](long i, py::str message) { bad_relationships.append(py::make_tuple(i, message)); };
            long i = 0;
            for (auto relationship : relationships) {
                py::object name = attr(relationship, NSA_ID("name"));
                py::object left_name = attr(relationship, NSA_ID("left_table"));
                // The table names come from the language model, so they are looked up before use.
                // An unknown name ends the build with a ValueError, while a mismatch with the keys
                // further down merely drops the relationship.
                if (!tables.contains(left_name) || !tables.contains(attr(relationship, NSA_ID("right_table")))) {
                    nsa::raise(PyExc_ValueError,
                               nsa::join({NSA_STR("Relationship "), py::int_(i),
                                          NSA_STR(" references table that is not in the semantic model: "), name}));
                }
                py::object left = nsa::item(tables, left_name);
                py::object right = nsa::item(tables, attr(relationship, NSA_ID("right_table")));
                // Tables registered by build have been through _ensure_primary_keys, so these two
                // branches concern tables that reached the register in another way.
                if (attr(left, NSA_ID("primary_key")).is_none()) {
                    bad(i, nsa::join({NSA_STR("Relationship "), name, NSA_STR(" left table "), attr(left, NSA_ID("name")),
                                      NSA_STR(" has no primary key")}));
                } else if (attr(right, NSA_ID("primary_key")).is_none()) {
                    bad(i, nsa::join({NSA_STR("Relationship "), name, NSA_STR(" right table "), attr(right, NSA_ID("name")),
                                      NSA_STR(" has no primary key")}));
                } else {
                    py::object left_keys = attr(attr(left, NSA_ID("primary_key")), NSA_ID("columns"));
                    py::object right_keys = attr(attr(right, NSA_ID("primary_key")), NSA_ID("columns"));
                    // The many side of a many-to-one relationship joins on a
                    // foreign key, which is not part of its own key: only the
                    // one side must join on its key.
                    const bool check_left =
                        !nsa::equals(attr(relationship, NSA_ID("relationship_type")), NSA_STR("many_to_one"));
                    // For orders.customer_id to customers.id as many_to_one, just id is looked up,
                    // in the key of customers. As one_to_one, customer_id would also have to be in
                    // the key of orders, and the relationship would be dropped if it were not.
                    for (auto column : attr(relationship, NSA_ID("relationship_columns"))) {
                        if (check_left && !contains(left_keys, attr(column, NSA_ID("left_column")))) {
                            bad(i, nsa::join({NSA_STR("Relationship "), name, NSA_STR(" left table references column "),
                                              attr(column, NSA_ID("left_column")), NSA_STR(" that is not in the primary key")}));
                            break;
                        }
                        if (!contains(right_keys, attr(column, NSA_ID("right_column")))) {
                            bad(i, nsa::join({NSA_STR("Relationship "), name, NSA_STR(" right table references column "),
                                              attr(column, NSA_ID("right_column")), NSA_STR(" that is not in the primary key")}));
                        }
                    }
                }
                ++i;
            }
            // Logged on each call, so an empty list after the text means that no relationship was
            // dropped.
            nsa::log(a, NSA_ID("warning"), {NSA_STR("Bad relationships: {}"), bad_relationships});
            // A set, because a relationship noted for several columns is still one position to
            // leave out.
            py::set bad_indexes;
            for (auto entry : bad_relationships) bad_indexes.add(nsa::at(entry, 0));
            py::list kept;
            // Counts in step with `i` in the loop above, over the same list in the same order, so
            // the noted positions fit.
            long index = 0;
            for (auto relationship : relationships) {
                if (!bad_indexes.contains(py::int_(index))) kept.append(relationship);
                ++index;
            }
            return call(global(g, NSA_ID("SemanticModel")), {}, NSA_KW("name", "description", "tables", "relationships"),
                        {NSA_STR("semantic_model"), NSA_STR("TODO"), tables_list, kept});
        }));

    // The members are complete at this point, with build already in its traced form, and the class
    // is created from them in one go.
    return nsa::plain_class(g, "SemanticModelGenerator", members);
}

// Prepares the namespace the generator works in. Types, prompts, limits and the tokenizer are set
// up before define_generator runs as the last step, since that function reads its parameter types
// from `g`. The log level, the mlflow experiment and the tracing take effect on import.
NSA_MODULE(generate, "generate") {
    for (const char *name : {"collections", "contextlib", "dataclasses", "functools", "logging", "pathlib"}) {
        g[name] = nsa::import(name);
    }
    g["defaultdict"] = g["collections"].attr("defaultdict");
    py::module_ typing = nsa::import("typing");
    for (const char *name : {"DefaultDict", "Dict", "List", "Literal", "Optional", "TypeAlias"}) {
        g[name] = typing.attr(name);
    }

    g["models"] = nsa::import("nexorum.metadata.schema_classes");
    // The cloud edition's schema classes replace the open ones when installed.
    try {
        g["models"] = nsa::import("brelvik_nexorum_cloud.metadata.schema_classes");
    } catch (py::error_already_set &e) {
        // An absent package raises ModuleNotFoundError, which is a kind of ImportError, and leaves
        // the open classes in place. An error of another kind is passed on, so that a failure
        // inside an installed package is not mistaken for its absence.
        if (!e.matches(PyExc_ImportError)) throw;
    }

    g["instructor"] = nsa::import("instructor");
    g["mlflow"] = nsa::import("mlflow");
    // Loads the submodule explicitly, because SpanType is read from mlflow.entities further down.
    nsa::import("mlflow.entities");
    g["pydantic"] = nsa::import("pydantic");
    g["tiktoken"] = nsa::import("tiktoken");

    g["DatasetUrn"] = nsa::import_from("nexorum.metadata.urns", "DatasetUrn");
    g["QueryUrn"] = nsa::import_from("nexorum.metadata.urns", "QueryUrn");
    g["Dataset"] = nsa::import_from("nexorum.sdk.dataset", "Dataset");
    g["NexorumClient"] = nsa::import_from("nexorum.sdk.main_client", "NexorumClient");
    g["JoinInfo"] = nsa::import_from("nexorum.sql_parsing.sqlglot_lineage", "JoinInfo");
    g["OrderedSet"] = nsa::import_from("nexorum.utilities.ordered_set", "OrderedSet");

    g["completion"] = nsa::import_from("litellm", "completion");
    g["logger"] = nsa::import_from("loguru", "logger");

    py::module_ semantic_model = nsa::import("nexorum_semantic_agent.semantic_model");
    for (const char *name : {"BaseTable", "Dimension", "Fact", "LogicalTable", "PrimaryKey", "Relationship",
                             "RelationshipColumn", "SemanticModel", "TimeDimension"}) {
        g[name] = semantic_model.attr(name);
    }

    // The crawl parses many real queries, and sqlglot's warnings about them would crowd the log;
    // errors still get through.
    g["logging"].attr("getLogger")("sqlglot").attr("setLevel")(g["logging"].attr("ERROR"));
    // Selects the experiment under which later traces are filed, creating it if it does not exist.
    g["mlflow"].attr("set_experiment")("semantic_model_generation");
    // Replaces the imported function under the same name. The generator looks up `completion` when
    // it makes a request, so its calls go through this wrapper and are recorded as LLM spans.
    g["completion"] = g["mlflow"].attr("trace")(g["completion"], py::arg("span_type") =
                                                                    g["mlflow"].attr("entities").attr("SpanType").attr("LLM"));

    // Read once, on import, from the module's own directory. A missing file therefore shows up at
    // start and not in the middle of a crawl.
    g["_list_queries_gql"] = (nsa::module_dir(g) / py::str("list_queries.gql")).attr("read_text")();

    // Looked up on each call, so a changed value takes effect without rebuilding the class. It may
    // not exceed the page size of 100 that _get_query_urns asserts.
    g["MAX_QUERY_URNS_PER_TABLE"] = 10;
    g["MAX_TOKENS_EXAMPLE_SQL"] = 15000;

    py::dict system_message;
    system_message["role"] = "system";
    system_message["content"] = kSystemContent;
    g["SYSTEM_MESSAGE"] = system_message;
    g["PRIMARY_KEY_PROMPT"] = kPrimaryKeyPrompt;
    g["RELATIONSHIP_PROMPT"] = kRelationshipPrompt;

    // tiktoken fetches its encodings on first use. litellm ships them in
    // tiktoken's cache layout; unless the user chose a cache, tiktoken reads
    // litellm's copy for this one call, so the tokenizer loads offline.
    py::object environ = nsa::import("os").attr("environ");
    if (contains(environ, py::str("TIKTOKEN_CACHE_DIR")) || contains(environ, py::str("DATA_GYM_CACHE_DIR"))) {
        g["_token_encoding"] = g["tiktoken"].attr("encoding_for_model")(kModel);
    } else {
        py::object litellm = nsa::import("litellm");
        py::object bundled = py::object(g["pathlib"].attr("Path")(litellm.attr("__file__")).attr("parent")) /
                             py::str("litellm_core_utils") / py::str("tokenizers");
        // tiktoken consults the variable while it loads the encoding, so it has to be set before
        // the call below.
        environ[py::str("TIKTOKEN_CACHE_DIR")] = nsa::str(bundled);
        try {
            g["_token_encoding"] = g["tiktoken"].attr("encoding_for_model")(kModel);
        } catch (...) {
            // The variable is taken out again on failure too, before the error goes on. The None
            // default keeps pop from raising if the entry is already gone, which would hide the
            // first error.
            environ.attr("pop")("TIKTOKEN_CACHE_DIR", py::none());
            throw;
        }
        // The variable was not set before, so removing it restores the environment for the rest of
        // the process and for programs started from it.
        environ.attr("pop")("TIKTOKEN_CACHE_DIR", py::none());
    }

    py::object str = nsa::builtin("str");
    py::object token_count = nsa::function(g, {"_token_count", {arg("text", str)}, nsa::builtin("int")},
                                           [](Args &a) -> py::object {
                                               py::object encoded = call_method(
                                                   global(a.g, NSA_ID("_token_encoding")), NSA_ID("encode"), {a.ptr(0)});
                                               return nsa::len(encoded);
                                           });
    // The same query text can turn up under several table pairs, so the counts of the 100 most
    // recently used texts are kept instead of encoding them again.
    g["_token_count"] = g["functools"].attr("lru_cache")(py::arg("maxsize") = 100)(token_count);

    // dataclass reads its fields from __annotations__ in insertion order, so the order of these
    // entries is the order of the constructor's arguments.
    py::dict sourced_annotations;
    sourced_annotations["query_urn"] = g["QueryUrn"];
    sourced_annotations["query_text"] = str;
    sourced_annotations["join"] = g["JoinInfo"];
    py::object sourced = nsa::plain_class(g, "SourcedJoinInfo", {{"__annotations__", sourced_annotations}});
    // Must be in `g` before define_generator runs, because the signatures of the join methods
    // refer to it.
    g["SourcedJoinInfo"] = g["dataclasses"].attr("dataclass")(sourced);

    // The type of the keys in the generator's _joins: an unordered, hashable set of dataset urns.
    g["JoinedTables"] = nsa::subscript(nsa::builtin("frozenset"), g["DatasetUrn"]);
    // The namespace may have no annotations yet, so the dict is created first. The entry matches
    // what the Python statement JoinedTables: TypeAlias = ... would leave behind.
    if (!g.contains("__annotations__")) g["__annotations__"] = py::dict();
    g["__annotations__"]["JoinedTables"] = g["TypeAlias"];

    g["SemanticModelGenerator"] = define_generator(g);
}

} // namespace
