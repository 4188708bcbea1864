// nexorum_semantic_agent.generate: grows a semantic model from catalogue
// metadata. Starting from a few tables it crawls the joins of their most-run
// queries, builds one logical table per dataset, asks the language model for
// missing primary keys and for one relationship per set of joined tables, and
// keeps the relationships that fit the keys.
#include "runtime/runtime.hpp"

#include <algorithm>
#include <vector>

namespace {
namespace py = pybind11;
using nsa::arg;
using nsa::Args;

// Used for the chat calls and for choosing the tokenizer, so the token counts in _token_count
// follow the model that reads the prompt. Change both together by changing this.
constexpr const char *kModel = "gpt-4o-mini";

constexpr const char *kSystemContent =
    "You are an assistant that's an expert in data modeling and SQL, and are working to understand a "
    "customer environment.";

// Filled with str.format, so a literal brace added to this text must be doubled. Braces inside the
// inserted JSON are left alone, because format does not scan the values it inserts.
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

// The rule that the left table is the many side is relied on later: get_semantic_model skips the
// key check for the left columns of a many-to-one relationship. Changing the rule here means
// changing that check.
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

using nsa::contains;
using nsa::truthy;

using nsa::steal;
using nsa::type_object;

bool isinstance_of(py::handle obj, py::handle cls) {
    // PyObject_IsInstance returns -1 with a Python error set, for example when cls is not a type.
    // Treating that as "no" would leave the exception pending for unrelated code to trip over.
    int r = PyObject_IsInstance(obj.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

py::object item(py::handle obj, py::handle key) { return nsa::subscript(obj, key); }
py::object item(py::handle obj, const char *key) { return nsa::subscript(obj, py::str(key)); }
// Callers write 0L rather than 0: a plain 0 converts equally well to long and to a null const char
// pointer, so the call would be ambiguous. A negative index counts from the end for Python
// sequences.
py::object item(py::handle obj, long index) { return nsa::subscript(obj, py::int_(index)); }

// The typed language-model call both inferences make: a new typed client
// over the module's current `completion`, the system message and one user
// message.
py::object ask_model(py::dict g, py::object client, py::object response_model, py::object prompt) {
    py::list messages;
    // dict(...) makes a shallow copy, so a library that edits the message list in place does not
    // alter the shared SYSTEM_MESSAGE.
    messages.append(type_object(PyDict_Type)(g["SYSTEM_MESSAGE"]));
    py::dict user;
    user["role"] = "user";
    user["content"] = prompt;
    messages.append(user);
    // response_model makes instructor parse and validate the reply into that type, so callers
    // receive a typed value and not raw text.
    return client.attr("chat").attr("completions").attr("create")(
        py::arg("model") = kModel, py::arg("response_model") = response_model, py::arg("messages") = messages);
}

// Builds the Python class from name and function pairs. The implementations capture no C++ state;
// they reach module names through a.g when they run, while the parameter and return types are
// looked up here, once, at definition time.
py::object define_generator(py::dict g) {
    py::object none = py::none();
    py::object str = nsa::builtin("str");
    py::object integer = nsa::builtin("int");
    py::object boolean = nsa::builtin("bool");
    auto List = [&](py::object t) { return nsa::subscript(g["List"], t); };
    auto Optional = [&](py::object t) { return nsa::subscript(g["Optional"], t); };
    py::object DatasetUrn = g["DatasetUrn"];
    auto method = [&](const char *name, std::vector<nsa::Param> params, py::object returns, nsa::Impl impl) {
        // self is added in front, so the parameter lists below leave it out. In the
        // implementations a[0] is self and the first listed parameter is a[1].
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
                          py::object self = a[0];
                          self.attr("client") = a[1];
                          self.attr("max_tables") = a[2];
                          self.attr("_registered_tables") = py::dict();
                          // Maps a frozenset of table urns to the joins seen between them. The set
                          // has no order, so "A join B" and "B join A" collect under one key, and
                          // the defaultdict supplies an empty list for a new key.
                          self.attr("_joins") = g["defaultdict"](type_object(PyList_Type));
                          // The queue of tables not yet registered, as urn to popularity score. A
                          // table leaves it through _pop_next_candidate.
                          self.attr("_candidate_tables") = py::dict();
                          // This must come after the attributes above, because request_table reads
                          // them. With None or an empty list the queue stays empty, and build
                          // produces a model without tables unless request_table is called first.
                          if (truthy(a[3])) {
                              for (auto urn : a[3]) self.attr("request_table")(urn);
                          }
                          return py::none();
                      }));

    // Turns one catalogue dataset into a LogicalTable by sorting its columns into time dimensions,
    // facts and dimensions. build, _infer_joins_for_urn and _infer_relationship_from_joins ask for
    // the same urns, so without the memoised wrapper the dataset would be fetched again each time.
    members.emplace_back(
        "build_logical_table",
        nsa::memoised(g, {"SemanticModelGenerator.build_logical_table", {arg("self"), arg("urn", DatasetUrn)}, g["LogicalTable"]},
                 [](Args &a) -> py::object {
                     auto &g = a.g;
                     py::object self = a[0], urn = a[1];
                     nsa::log(a, NSA_ID("debug"), {py::str("Building logical table for {}"), urn});
                     py::object dataset = self.attr("client").attr("entities").attr("get")(urn);
                     py::object qualified_name = dataset.attr("qualified_name");
                     if (qualified_name.is_none()) nsa::raise_bare(PyExc_AssertionError);
                     // At most two splits are made, so dots after the second stay in the table
                     // name: db.schema.my.table gives db, schema and my.table. A name with fewer
                     // than three parts fails with an IndexError where the base table is built.
                     py::object name_parts = qualified_name.attr("split")(".", 2);
                     py::list pks;
                     for (auto column : dataset.attr("schema")) {
                         if (truthy(column.attr("_base_schema_field")().attr("isPartOfKey"))) {
                             pks.append(column.attr("field_path"));
                         }
                     }
                     py::list time_dimensions, dimensions, facts;
                     py::object models = g["models"];
                     for (auto column : dataset.attr("schema")) {
                         py::object parsed_column_type = column.attr("mapped_type").attr("type");
                         // Returns a new dict on each call. Name and expression are both the field
                         // path, since each logical column stands for exactly one physical column.
                         auto kwargs = [&]() {
                             py::dict kw;
                             kw["name"] = column.attr("field_path");
                             kw["expr"] = column.attr("field_path");
                             kw["data_type"] = column.attr("native_type");
                             kw["description"] = column.attr("description");
                             return kw;
                         };
                         // The type alone decides the group: dates and times first, then numbers
                         // as facts, the rest as dimensions. A numeric customer_id therefore
                         // becomes a fact even when it is part of the key. Booleans count as enums
                         // because their set of values is small and fixed.
                         if (isinstance_of(parsed_column_type, models.attr("TimeTypeClass")) ||
                             isinstance_of(parsed_column_type, models.attr("DateTypeClass"))) {
                             time_dimensions.append(g["TimeDimension"](**kwargs()));
                         } else if (isinstance_of(parsed_column_type, models.attr("NumberTypeClass"))) {
                             facts.append(g["Fact"](**kwargs()));
                         } else {
                             bool is_enum = isinstance_of(parsed_column_type, models.attr("EnumTypeClass")) ||
                                            isinstance_of(parsed_column_type, models.attr("BooleanTypeClass"));
                             dimensions.append(g["Dimension"](**kwargs(), py::arg("is_enum") = is_enum));
                         }
                     }
                     py::object display_name = dataset.attr("display_name");
                     // An empty display name is treated like a missing one, and the name inside
                     // the urn is used. This name matters beyond display: relationships refer to
                     // tables by it.
                     py::object name = truthy(display_name) ? display_name : py::object(dataset.attr("urn").attr("name"));
                     py::object description = dataset.attr("description");
                     py::object base_table =
                         g["BaseTable"](py::arg("database") = item(name_parts, 0L), py::arg("schema") = item(name_parts, 1L),
                                        py::arg("table") = item(name_parts, 2L));
                     // None, not an empty key, marks a table whose catalogue entry flags no key
                     // column. _ensure_primary_keys tests for that None before it asks the
                     // language model.
                     py::object primary_key = py::len(pks) ? g["PrimaryKey"](py::arg("columns") = pks) : py::none();
                     return g["LogicalTable"](py::arg("name") = name, py::arg("description") = description,
                                              py::arg("base_table") = base_table, py::arg("primary_key") = primary_key,
                                              py::arg("dimensions") = dimensions,
                                              py::arg("time_dimensions") = time_dimensions, py::arg("facts") = facts);
                 }));

    members.emplace_back(
        "_get_query_urns", method("_get_query_urns", {arg("urn", DatasetUrn)}, List(str), [](Args &a) -> py::object {
            auto &g = a.g;
            py::object self = a[0], urn = a[1];
            py::int_ page_size(100);
            // Only one page is requested, so a limit above 100 could not be reached and is refused
            // up front.
            if (!(py::object(g["MAX_QUERY_URNS_PER_TABLE"]) <= page_size)) nsa::raise_bare(PyExc_AssertionError);
            py::dict sort_criterion, sort_input, filter, and_filter, input, variables;
            // The service returns the most-run queries first, so stopping at the limit below keeps
            // the most used ones.
            sort_criterion["field"] = "runsPercentileLast30days";
            sort_criterion["sortOrder"] = "DESCENDING";
            sort_input["sortCriterion"] = sort_criterion;
            filter["field"] = "entities";
            py::list values;
            values.append(nsa::str(urn));
            filter["values"] = values;
            py::list and_list;
            and_list.append(filter);
            // orFilters is a list of alternatives, each an "and" group of conditions. Here there
            // is one group with one condition: the query touches this table.
            and_filter["and"] = and_list;
            py::list or_filters;
            or_filters.append(and_filter);
            input["start"] = 0;
            input["count"] = page_size;
            input["source"] = "SYSTEM";
            input["sortInput"] = sort_input;
            input["orFilters"] = or_filters;
            variables["input"] = input;
            py::object queries =
                self.attr("client").attr("_graph").attr("execute_graphql")(g["_list_queries_gql"], variables);
            py::list query_urns;
            for (auto entry : item(item(queries, "listQueries"), "queries")) {
                py::list dataset_urns;
                for (auto subject : item(entry, "subjects")) {
                    // A query's subjects mix whole datasets and single columns. Column entries
                    // carry a schemaField and are skipped, so the count below is one of tables.
                    if (subject.attr("get")("schemaField").is_none()) {
                        dataset_urns.append(item(item(subject, "dataset"), "urn"));
                    }
                }
                // A query over a single dataset cannot join two tables, so it is passed over and
                // does not use up the limit. With a limit of 10, the loop stops right after the
                // tenth accepted query, even if the page holds more.
                if (py::len(dataset_urns) >= 2) query_urns.append(item(entry, "urn"));
                if (py::int_(py::len(query_urns)) >= py::object(g["MAX_QUERY_URNS_PER_TABLE"])) break;
            }
            return std::move(query_urns);
        }));

    members.emplace_back(
        "_infer_joins_from_sql",
        method("_infer_joins_from_sql",
               {arg("query_urn", g["QueryUrn"]), arg("default_db", str), arg("default_schema", str)},
               Optional(List(g["SourcedJoinInfo"])), [](Args &a) -> py::object {
                   auto &g = a.g;
                   py::object self = a[0], query_urn = a[1];
                   py::object graph = self.attr("client").attr("_graph");
                   py::object query = graph.attr("get_entity_semityped")(nsa::str(query_urn));
                   py::object query_properties = query.attr("get")("queryProperties");
                   py::object data_platform_instance = query.attr("get")("dataPlatformInstance");
                   // Without the query's properties there is no SQL text, and without the platform
                   // the parser does not know the dialect. None tells the caller to move on to the
                   // next query.
                   if (query_properties.is_none() || data_platform_instance.is_none()) return py::none();
                   py::object sql = query_properties.attr("statement").attr("value");
                   // The defaults complete unqualified names. With shop and public as defaults, a
                   // bare "orders" in the SQL is resolved as shop.public.orders, so it can match
                   // the urn of a catalogue table.
                   py::object lineage = graph.attr("parse_sql_lineage")(
                       py::arg("sql") = sql, py::arg("platform") = data_platform_instance.attr("platform"),
                       py::arg("platform_instance") = data_platform_instance.attr("instance"),
                       py::arg("default_db") = a[2], py::arg("default_schema") = a[3]);
                   py::object joins = lineage.attr("joins");
                   if (joins.is_none()) return py::none();
                   py::list result;
                   // Each join gets its own record with the full query text. A query with three
                   // joins gives three records sharing one text, which is why the texts are made
                   // unique before prompting.
                   for (auto join : joins) {
                       result.append(g["SourcedJoinInfo"](py::arg("query_urn") = query_urn,
                                                          py::arg("query_text") = query_properties.attr("statement").attr("value"),
                                                          py::arg("join") = join));
                   }
                   return std::move(result);
               }));

    members.emplace_back(
        "_infer_relationship_from_joins",
        method("_infer_relationship_from_joins", {arg("joins", List(g["SourcedJoinInfo"]))}, g["Relationship"],
               [](Args &a) -> py::object {
                   // Describes the joined tables and sample queries to the language model and
                   // converts its typed answer to a Relationship. The joins passed in belong to
                   // one key of _joins, so they concern the same tables.
                   auto &g = a.g;
                   py::object self = a[0], joins = a[1];
                   py::object client = g["instructor"].attr("from_litellm")(g["completion"]);
                   py::list urn_texts;
                   for (auto join : joins) {
                       py::object sides = join.attr("join").attr("left_tables") + join.attr("join").attr("right_tables");
                       for (auto urn : sides) urn_texts.append(urn);
                   }
                   // Drops repeated urns but keeps the order of first appearance. The order
                   // counts, because the prompt tells the model to put the first listed table on
                   // the left of a one-to-one relationship.
                   py::object table_urns = g["OrderedSet"](urn_texts);
                   py::list tables;
                   for (auto urn : table_urns) {
                       tables.append(self.attr("build_logical_table")(g["DatasetUrn"].attr("from_string")(urn)));
                   }
                   // TypeAdapter can serialise a plain list of models, which has no dump method of
                   // its own. dump_json returns bytes, hence the decode.
                   py::object tables_str = g["pydantic"]
                                               .attr("TypeAdapter")(nsa::subscript(g["List"], g["LogicalTable"]))
                                               .attr("dump_json")(tables)
                                               .attr("decode")();
                   py::list texts;
                   for (auto join : joins) texts.append(join.attr("query_text"));
                   // sorted(set(texts), key=len): a stable sort of the set's order by length
                   py::list ordered = steal(PySequence_List(steal(PySet_New(texts.ptr())).ptr()));
                   std::vector<std::pair<Py_ssize_t, py::object>> by_length;
                   for (auto text : ordered) {
                       const Py_ssize_t length = PyObject_Length(text.ptr());
                       if (length < 0) throw py::error_already_set();
                       by_length.emplace_back(length, py::reinterpret_borrow<py::object>(text));
                   }
                   std::stable_sort(by_length.begin(), by_length.end(),
                                    [](const auto &x, const auto &y) { return x.first < y.first; });
                   for (size_t k = 0; k < by_length.size(); ++k) ordered[k] = by_length[k].second;
                   py::list example_sqls;
                   py::object total_sql_token_count = py::int_(0);
                   // Going from short to long fits more examples into the budget. With counts of
                   // 4000, 5000 and 7000 tokens the running total reaches 9000, and the third
                   // would make 16000, over the limit of 15000, so two are kept. If the first text
                   // alone is over the limit, the prompt carries no examples.
                   for (auto query_text : ordered) {
                       py::object query_token_count = g["_token_count"](query_text);
                       if (py::object(total_sql_token_count + query_token_count) > py::object(g["MAX_TOKENS_EXAMPLE_SQL"])) break;
                       example_sqls.append(query_text);
                       total_sql_token_count = total_sql_token_count + query_token_count;
                   }
                   py::list wrapped;
                   for (auto sql : example_sqls) wrapped.append(nsa::join({py::str("<example_sql>"), sql, py::str("</example_sql>")}));
                   py::object example_sqls_str = py::str("\n").attr("join")(wrapped);

                   py::object Literal = g["Literal"];
                   py::object str_type = type_object(PyUnicode_Type);
                   // The fields fix the shape of the model's answer. The Literal types limit
                   // relationship_type and join_type to the listed values, so another word fails
                   // validation instead of entering the semantic model.
                   py::object JoinRelationship = nsa::model_class(
                       g, "SemanticModelGenerator._infer_relationship_from_joins.<locals>.JoinRelationship",
                       {{"description", str_type, py::object()},
                        {"relationship_type", nsa::subscript(Literal, {py::str("many_to_one"), py::str("one_to_one")}), py::object()},
                        {"join_type", nsa::subscript(Literal, {py::str("left_outer"), py::str("inner")}), py::object()},
                        {"left_table", str_type, py::object()},
                        {"right_table", str_type, py::object()},
                        {"relationship_columns", nsa::subscript(g["List"], g["RelationshipColumn"]), py::object()}},
                       py::object(), {}, g["pydantic"].attr("BaseModel"));
                   py::object prompt = g["RELATIONSHIP_PROMPT"].attr("format")(py::arg("tables") = tables_str,
                                                                             py::arg("example_sqls") = example_sqls_str);
                   py::object relationship = ask_model(g, client, JoinRelationship, prompt);
                   py::object left = relationship.attr("left_table"), right = relationship.attr("right_table");
                   // The name combines both tables and the explanation, as in "orders ->
                   // customers: each order has one customer". The table names are the language
                   // model's own words; get_semantic_model checks that they exist.
                   return g["Relationship"](
                       py::arg("name") = nsa::join({left, py::str(" -> "), right, py::str(": "), relationship.attr("description")}),
                       py::arg("left_table") = left, py::arg("right_table") = right,
                       py::arg("relationship_columns") = relationship.attr("relationship_columns"),
                       py::arg("join_type") = relationship.attr("join_type"),
                       py::arg("relationship_type") = relationship.attr("relationship_type"));
               }));

    members.emplace_back(
        "_infer_joins_for_urn",
        method("_infer_joins_for_urn", {arg("start_urn", DatasetUrn)}, List(g["SourcedJoinInfo"]), [](Args &a) -> py::object {
            auto &g = a.g;
            py::object self = a[0], start_urn = a[1];
            // Needed for its base table, whose database and schema serve as defaults when the
            // queries are parsed.
            py::object logical_table = self.attr("build_logical_table")(start_urn);
            py::object query_urns = self.attr("_get_query_urns")(g["DatasetUrn"].attr("from_string")(start_urn));
            py::list joins;
            for (auto query_urn : query_urns) {
                py::object base_table = logical_table.attr("base_table");
                py::object query_joins = self.attr("_infer_joins_from_sql")(
                    g["QueryUrn"].attr("from_string")(query_urn), py::arg("default_db") = base_table.attr("database"),
                    py::arg("default_schema") = base_table.attr("schema_name"));
                // None means the query could not be analysed. It is skipped, and the joins of the
                // other queries are still returned.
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
                     py::object self = a[0], urn = a[1];
                     py::object usage_features = self.attr("client").attr("_graph").attr("get_aspect")(
                         nsa::str(urn), g["models"].attr("UsageFeaturesClass"));
                     // A table without usage data, or without a percentile in it, scores 0. It can
                     // still be picked, but it ranks behind others with the same number of joins.
                     if (!truthy(usage_features)) return py::int_(0);
                     py::object percentile = usage_features.attr("queryCountPercentileLast30Days");
                     if (percentile.is_none()) return py::int_(0);
                     // min(100, percentile)
                     py::int_ cap(100);
                     // The cap of 100 equals the score of tables requested from outside, so
                     // popularity alone cannot lift a crawled table above one of those. A value
                     // below 100 is returned unchanged, in its own numeric type.
                     const int lower = PyObject_RichCompareBool(percentile.ptr(), cap.ptr(), Py_LT);
                     if (lower < 0) throw py::error_already_set();
                     return lower ? percentile : py::object(cap);
                 }));

    members.emplace_back(
        "request_table",
        method("request_table", {arg("start_urn", DatasetUrn), arg("_is_internal", boolean, py::bool_(false))}, none,
               [](Args &a) -> py::object {
                   py::object self = a[0], start_urn = a[1];
                   // A registered table is finished. Queuing it again would make build pop it a
                   // second time and fail its assertion.
                   if (contains(self.attr("_registered_tables"), start_urn)) return py::none();
                   // The first score stays. A start table queued at 100 is not lowered when a join
                   // later leads to it again.
                   if (contains(self.attr("_candidate_tables"), start_urn)) {
                       nsa::log(a, NSA_ID("debug"), {py::str("{} already in queue, skipping"), start_urn});
                       return py::none();
                   }
                   nsa::log(a, NSA_ID("debug"), {py::str("Adding {} to queue"), start_urn});
                   // Tables named by the caller get the top score of 100. Tables found through
                   // joins are looked up by popularity, which costs a catalogue request only when
                   // they are new to the queue.
                   py::object score = truthy(a[2]) ? py::object(self.attr("_get_popularity")(start_urn)) : py::int_(100);
                   self.attr("_candidate_tables").attr("__setitem__")(start_urn, score);
                   return py::none();
               }));

    members.emplace_back("_has_next_candidate", method("_has_next_candidate", {}, boolean, [](Args &a) -> py::object {
                             py::object candidates = steal(PyObject_GetAttr(a.ptr(0), NSA_ID("_candidate_tables").ptr()));
                             const Py_ssize_t size = PyObject_Size(candidates.ptr());
                             // A negative size means a Python error is set. Passed on as a plain
                             // comparison it would read as an empty queue and end the crawl early.
                             if (size < 0) throw py::error_already_set();
                             return py::bool_(size > 0);
                         }));

    members.emplace_back(
        "_pop_next_candidate", method("_pop_next_candidate", {}, DatasetUrn, [](Args &a) -> py::object {
            auto &g = a.g;
            py::object self = a[0];
            py::object Counter = g["collections"].attr("Counter");
            // Counter returns 0 for a missing key, so urns without joins need no special case in
            // the sums below.
            py::object centrality_scores = Counter();
            // Each table is credited with the number of joins in every set it belongs to. Three
            // joins between A and B and one between A and C give A 4, B 3 and C 1.
            for (auto entry : self.attr("_joins").attr("items")()) {
                py::object joined_tables = item(entry, 0L), joins = item(entry, 1L);
                for (auto urn : joined_tables) {
                    centrality_scores.attr("__setitem__")(urn, item(centrality_scores, urn) + py::int_(py::len(joins)));
                }
            }
            py::object scores = Counter();
            // Only queued tables are ranked, by joins plus popularity. If B has 3 joins and
            // popularity 40 and C has 1 and 90, C wins with 91 against 43. The scores are worked
            // out anew for each pop, because the joins grow as tables are registered.
            for (auto entry : self.attr("_candidate_tables").attr("items")()) {
                py::object urn = item(entry, 0L), popularity = item(entry, 1L);
                scores.attr("__setitem__")(urn, item(centrality_scores, urn) + popularity);
            }
            // Ties go to the table queued first. An empty queue would raise an IndexError here, so
            // _has_next_candidate must be asked beforehand.
            py::object next_urn = item(item(scores.attr("most_common")(1), 0L), 0L);
            // Once removed, the table is in neither dict until the caller registers it. A
            // request_table call in between would queue it again.
            self.attr("_candidate_tables").attr("__delitem__")(next_urn);
            return next_urn;
        }));

    // Crawls outwards from the queued tables: pop the best candidate, register it, complete its
    // key, read the joins of its queries and queue the tables they touch. It ends when max_tables
    // is reached or the queue is empty, and then assembles the model.
    py::object build = method("build", {}, g["SemanticModel"], [](Args &a) -> py::object {
        auto &g = a.g;
        py::object self = a[0];
        while (py::int_(py::len(self.attr("_registered_tables"))) < py::object(self.attr("max_tables")) &&
               truthy(self.attr("_has_next_candidate")())) {
            py::object urn = self.attr("_pop_next_candidate")();
            nsa::log(a, NSA_ID("info"), {py::str("Registering logical table for {}"), urn});
            py::object registered = self.attr("_registered_tables");
            if (contains(registered, urn)) nsa::raise_bare(PyExc_AssertionError);
            // Registration comes before the joins are handled. Those joins usually include this
            // table itself, and request_table returns early only because it is already registered.
            registered.attr("__setitem__")(urn, self.attr("build_logical_table")(urn));
            // The key has to be in place before get_semantic_model runs, since relationships are
            // dropped when a table has none or when their columns are outside it.
            self.attr("_ensure_primary_keys")(item(self.attr("_registered_tables"), urn));
            py::object sourced_joins = self.attr("_infer_joins_for_urn")(urn);
            for (auto sourced_join : sourced_joins) {
                py::object join = sourced_join.attr("join");
                // Only joins with exactly one table on each side are used. A side with two tables,
                // or with none, does not say which pair of tables belongs together.
                if (py::len(join.attr("left_tables")) != 1 || py::len(join.attr("right_tables")) != 1) continue;
                py::list parsed;
                for (auto text : join.attr("left_tables") + join.attr("right_tables")) {
                    parsed.append(g["DatasetUrn"].attr("from_string")(text));
                }
                // Urns are parsed first so that equal tables compare equal as DatasetUrn objects,
                // the type request_table and the registered tables use as keys. A table joined to
                // itself gives a set with one member.
                py::object joined_tables = steal(PyFrozenSet_New(parsed.ptr()));
                item(self.attr("_joins"), joined_tables).attr("append")(sourced_join);
                for (auto table : joined_tables) {
                    self.attr("request_table")(table, py::arg("_is_internal") = true);
                }
            }
        }
        if (py::int_(py::len(self.attr("_registered_tables"))) < py::object(self.attr("max_tables"))) {
            nsa::log(a, NSA_ID("debug"), {py::str("No more tables to add, stopping")});
        } else {
            nsa::log(a, NSA_ID("debug"), {py::str("Hit max tables, stopping")});
        }
        return self.attr("get_semantic_model")();
    });
    // mlflow.trace() with empty parentheses returns a decorator, which then wraps build. Each call
    // is recorded as a trace.
    members.emplace_back("build", g["mlflow"].attr("trace")()(build));

    members.emplace_back(
        "_ensure_primary_keys",
        method("_ensure_primary_keys", {arg("logical_table", g["LogicalTable"])}, none, [](Args &a) -> py::object {
            auto &g = a.g;
            py::object logical_table = a[1];
            // A key known from the catalogue wins, and no language-model call is made for that
            // table.
            if (!logical_table.attr("primary_key").is_none()) return py::none();
            nsa::log(a, NSA_ID("debug"), {py::str("Inferring primary keys for {}"), logical_table.attr("name")});
            py::object client = g["instructor"].attr("from_litellm")(g["completion"]);
            py::object table_json = logical_table.attr("model_dump_json")(py::arg("indent") = 2);
            py::object prompt = g["PRIMARY_KEY_PROMPT"].attr("format")(py::arg("logical_table") = table_json);
            py::object pk_columns = ask_model(g, client, nsa::subscript(g["List"], type_object(PyUnicode_Type)), prompt);
            // The table is changed in place. It is the same object that _registered_tables holds,
            // so get_tables returns it with the key filled in.
            logical_table.attr("primary_key") = g["PrimaryKey"](py::arg("columns") = pk_columns);
            return py::none();
        }));

    members.emplace_back("get_tables", method("get_tables", {}, List(g["LogicalTable"]), [](Args &a) -> py::object {
                             py::object tables = steal(PyObject_GetAttr(a.ptr(0), NSA_ID("_registered_tables").ptr()));
                             // The direct C call is limited to an exact dict, because a subclass
                             // may override values(). Both paths return a new list in the order of
                             // registration, so changing the list does not touch the registry.
                             if (PyDict_CheckExact(tables.ptr())) return steal(PyDict_Values(tables.ptr()));
                             return steal(PySequence_List(tables.attr(NSA_ID("values"))().ptr()));
                         }));

    members.emplace_back(
        "get_relationships", method("get_relationships", {}, List(g["Relationship"]), [](Args &a) -> py::object {
            py::object self = a[0];
            py::list relationships;
            for (auto entry : self.attr("_joins").attr("items")()) {
                py::object joined_tables = item(entry, 0L), joins = item(entry, 1L);
                bool all_registered = true;
                // Joins are recorded for tables that may stay unregistered. With max_tables at 2
                // and A and B registered, a set of A and C is skipped, which also saves its
                // language-model call.
                for (auto urn : joined_tables) {
                    if (!contains(self.attr("_registered_tables"), urn)) {
                        all_registered = false;
                        break;
                    }
                }
                if (!all_registered) {
                    nsa::log(a, NSA_ID("debug"),
                             {py::str("Skipping relationship between {} because not all tables are registered"),
                              joined_tables});
                    continue;
                }
                relationships.append(self.attr("_infer_relationship_from_joins")(joins));
            }
            return std::move(relationships);
        }));

    members.emplace_back(
        "get_semantic_model", method("get_semantic_model", {}, g["SemanticModel"], [](Args &a) -> py::object {
            // Assembles the final model and filters the relationships in two passes: the first
            // notes the positions of unfit ones with a reason, the second copies the rest. Tables
            // are kept even if their relationships are dropped.
            auto &g = a.g;
            py::object self = a[0];
            py::object tables_list = self.attr("get_tables")();
            py::dict tables;
            for (auto table : tables_list) tables[table.attr("name")] = table;
            py::object relationships = self.attr("get_relationships")();
            py::list bad_relationships;
            auto bad = [&](long i, py::str message) { bad_relationships.append(py::make_tuple(i, message)); };
            long i = 0;
            for (auto relationship : relationships) {
                py::object name = relationship.attr("name");
                py::object left_name = relationship.attr("left_table");
                // An unknown table name aborts the whole build with a ValueError, whereas the key
                // problems below cost just the one relationship.
                if (!tables.contains(left_name) || !tables.contains(relationship.attr("right_table"))) {
                    nsa::raise(PyExc_ValueError,
                               nsa::join({py::str("Relationship "), py::int_(i),
                                          py::str(" references table that is not in the semantic model: "), name}));
                }
                py::object left = tables[left_name];
                py::object right = tables[relationship.attr("right_table")];
                if (left.attr("primary_key").is_none()) {
                    bad(i, nsa::join({py::str("Relationship "), name, py::str(" left table "), left.attr("name"),
                                      py::str(" has no primary key")}));
                } else if (right.attr("primary_key").is_none()) {
                    bad(i, nsa::join({py::str("Relationship "), name, py::str(" right table "), right.attr("name"),
                                      py::str(" has no primary key")}));
                } else {
                    py::object left_keys = left.attr("primary_key").attr("columns");
                    py::object right_keys = right.attr("primary_key").attr("columns");
                    // The many side of a many-to-one relationship joins on a
                    // foreign key, which is not part of its own key: only the
                    // one side must join on its key.
                    const bool check_left = !nsa::equals(relationship.attr("relationship_type"), "many_to_one");
                    for (auto column : relationship.attr("relationship_columns")) {
                        if (check_left && !contains(left_keys, column.attr("left_column"))) {
                            bad(i, nsa::join({py::str("Relationship "), name, py::str(" left table references column "),
                                              column.attr("left_column"), py::str(" that is not in the primary key")}));
                            // Ends the check at the first bad left column. A bad right column does
                            // not end it, so one relationship can be noted several times; the set
                            // of indexes below absorbs the repeats.
                            break;
                        }
                        if (!contains(right_keys, column.attr("right_column"))) {
                            bad(i, nsa::join({py::str("Relationship "), name, py::str(" right table references column "),
                                              column.attr("right_column"), py::str(" that is not in the primary key")}));
                        }
                    }
                }
                // Must run for good and bad relationships alike, because the second pass counts
                // the same list from 0 and matches by position. A continue added above would shift
                // the numbers.
                ++i;
            }
            // Logged on every build, with an empty list when nothing was rejected.
            nsa::log(a, NSA_ID("warning"), {py::str("Bad relationships: {}"), bad_relationships});
            py::set bad_indexes;
            for (auto entry : bad_relationships) bad_indexes.add(item(entry, 0L));
            py::list kept;
            long index = 0;
            for (auto relationship : relationships) {
                if (!bad_indexes.contains(py::int_(index))) kept.append(relationship);
                ++index;
            }
            return g["SemanticModel"](py::arg("name") = "semantic_model", py::arg("description") = "TODO",
                                      py::arg("tables") = tables_list, py::arg("relationships") = kept);
        }));

    return nsa::plain_class(g, "SemanticModelGenerator", members);
}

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
        // Only an ImportError keeps the open classes. Other failures inside the cloud package are
        // passed on instead of being hidden.
        if (!e.matches(PyExc_ImportError)) throw;
    }

    g["instructor"] = nsa::import("instructor");
    g["mlflow"] = nsa::import("mlflow");
    // Loads the submodule explicitly so that mlflow.entities can be read as an attribute further
    // down.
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

    g["logging"].attr("getLogger")("sqlglot").attr("setLevel")(g["logging"].attr("ERROR"));
    g["mlflow"].attr("set_experiment")("semantic_model_generation");
    // Replaces the name with a traced wrapper. Both inferences read g["completion"] at call time,
    // so their language-model calls show up as LLM spans.
    g["completion"] = g["mlflow"].attr("trace")(g["completion"], py::arg("span_type") =
                                                                    g["mlflow"].attr("entities").attr("SpanType").attr("LLM"));

    // Read at import, so a missing query file shows at once and not in the middle of a crawl.
    g["_list_queries_gql"] = (nsa::module_dir(g) / py::str("list_queries.gql")).attr("read_text")();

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
        // The user has set a cache location, so the environment is left untouched and tiktoken
        // uses that choice.
        g["_token_encoding"] = g["tiktoken"].attr("encoding_for_model")(kModel);
    } else {
        py::object litellm = nsa::import("litellm");
        py::object bundled = py::object(g["pathlib"].attr("Path")(litellm.attr("__file__")).attr("parent")) /
                             py::str("litellm_core_utils") / py::str("tokenizers");
        environ[py::str("TIKTOKEN_CACHE_DIR")] = nsa::str(bundled);
        try {
            // The variable is set just for this call. It is removed on success and on failure, so
            // later users of tiktoken in the process do not inherit the bundled directory.
            g["_token_encoding"] = g["tiktoken"].attr("encoding_for_model")(kModel);
        } catch (...) {
            environ.attr("pop")("TIKTOKEN_CACHE_DIR", py::none());
            throw;
        }
        environ.attr("pop")("TIKTOKEN_CACHE_DIR", py::none());
    }

    py::object str = nsa::builtin("str");
    py::object token_count = nsa::function(g, {"_token_count", {arg("text", str)}, nsa::builtin("int")},
                                           [](Args &a) -> py::object {
                                               py::object encoded = a.g["_token_encoding"].attr("encode")(a[0]);
                                               const Py_ssize_t size = PyObject_Length(encoded.ptr());
                                               if (size < 0) throw py::error_already_set();
                                               return py::int_(size);
                                           });
    // A query that joins several tables turns up under several keys of _joins, and its text is
    // counted each time. The cache keeps the last 100 counts, so a repeat is not encoded again.
    g["_token_count"] = g["functools"].attr("lru_cache")(py::arg("maxsize") = 100)(token_count);

    // dataclass reads its fields from these annotations, in insertion order, which makes this the
    // order of the constructor's positional arguments.
    py::dict sourced_annotations;
    sourced_annotations["query_urn"] = g["QueryUrn"];
    sourced_annotations["query_text"] = str;
    sourced_annotations["join"] = g["JoinInfo"];
    py::object sourced = nsa::plain_class(g, "SourcedJoinInfo", {{"__annotations__", sourced_annotations}});
    g["SourcedJoinInfo"] = g["dataclasses"].attr("dataclass")(sourced);

    // The type of the keys in _joins: a frozenset can be hashed, which a plain set cannot.
    g["JoinedTables"] = nsa::subscript(nsa::builtin("frozenset"), g["DatasetUrn"]);
    if (!g.contains("__annotations__")) g["__annotations__"] = py::dict();
    g["__annotations__"]["JoinedTables"] = g["TypeAlias"];

    // This has to stay last. define_generator looks up names such as SourcedJoinInfo, LogicalTable
    // and QueryUrn right away for its annotations, so they must already be in g.
    g["SemanticModelGenerator"] = define_generator(g);
}

} // namespace
