import gc
import json
import os
import shutil
import subprocess
import sys
import textwrap
import weakref
from pathlib import Path

import pytest
from loguru import logger

import nexorum_semantic_agent.generate as generate
from nexorum.metadata import schema_classes as sc
from nexorum.metadata.urns import DatasetUrn, QueryUrn
from nexorum.sql_parsing.sqlglot_lineage import JoinInfo
from nexorum_semantic_agent.semantic_model import (
    BaseTable, LogicalTable, PrimaryKey, Relationship, RelationshipColumn)

from generate_support import Catalogue, ScriptedModel, column, urn




def relationship_answer(left="A", right="B", columns=(("id", "id"),), description="d",
                        join_type="inner", relationship_type="many_to_one"):
    return {"description": description, "relationship_type": relationship_type, "join_type": join_type,
            "left_table": left, "right_table": right,
            "relationship_columns": [{"left_column": l, "right_column": r} for l, r in columns]}


def user_prompt(call):
    return call["messages"][1]["content"]


def tables_in_prompt(call):
    text = user_prompt(call)
    start = text.index("<logical_tables>\n") + len("<logical_tables>\n")
    return json.loads(text[start:text.index("\n</logical_tables>")])


@pytest.fixture
def model(monkeypatch):
    """The language model: primary keys ["id"]; a relationship between the first two tables shown."""
    def answer(response_model, messages):
        if response_model == generate.List[str]:
            return ["id"]
        tables = tables_in_prompt({"messages": messages})
        names = [t["name"] for t in tables] + [t["name"] for t in tables]
        return relationship_answer(names[0], names[1])
    scripted = ScriptedModel(answer)
    monkeypatch.setattr(generate, "instructor", scripted)
    return scripted


def worked_catalogue():
    cat = Catalogue()
    a, b = cat.table("A"), cat.table("B")
    cat.table("C", popularity=40)
    cat.table("D", popularity=90)
    cat.table("E")
    cat.query("q1", ["A"], joins=[("A", "C")])
    cat.query("q2", ["A"], joins=[("A", "B")])
    cat.query("q3", ["A"], joins=[("C", "A")])
    cat.query("q4", ["A"], joins=[(("A", "D"), "C")])
    cat.query("q5", ["B"], joins=[("B", "A")])
    cat.query("q6", ["C"], joins=[("C", "E")])
    return cat, [a, b]


def names(urns):
    return [str(u).split(".")[-1].split(",")[0] for u in urns]


def joins_by_set(gen):
    return {frozenset(names(key)): [j.query_urn.id if hasattr(j.query_urn, "id") else str(j.query_urn).rsplit(":", 1)[1]
                                    for j in value] for key, value in gen._joins.items()}


class TestCrawl:
    @pytest.mark.parametrize("passes, registered, queue, joins", [
        (1, ["A"], {"B": 100, "C": 40},
         {frozenset("AC"): ["q1", "q3"], frozenset("AB"): ["q2"]}),
        (2, ["A", "B"], {"C": 40},
         {frozenset("AC"): ["q1", "q3"], frozenset("AB"): ["q2", "q5"]}),
        (3, ["A", "B", "C"], {"E": 0},
         {frozenset("AC"): ["q1", "q3"], frozenset("AB"): ["q2", "q5"], frozenset("CE"): ["q6"]}),
        (30, ["A", "B", "C", "E"], {},
         {frozenset("AC"): ["q1", "q3"], frozenset("AB"): ["q2", "q5"], frozenset("CE"): ["q6"]}),
    ])
    def test_worked_run_state_after_each_pass(self, model, passes, registered, queue, joins):
        cat, start = worked_catalogue()
        gen = generate.SemanticModelGenerator(client=cat, max_tables=passes, start_urns=start)
        result = gen.build()
        assert names(gen._registered_tables) == registered
        assert dict(zip(names(gen._candidate_tables), gen._candidate_tables.values())) == queue
        assert joins_by_set(gen) == joins
        assert list(joins_by_set(gen)) == list(joins)  # first-filed order
        assert [t.name for t in result.tables] == registered
        assert "D" not in names(gen._candidate_tables)

    def test_worked_run_log_and_relationships(self, model, logs):
        cat, start = worked_catalogue()
        result = generate.SemanticModelGenerator(client=cat, start_urns=start).build()
        infos = [m for level, m in logs if level == "INFO"]
        assert [m.split(".")[-1].split(",")[0] for m in infos] == ["A", "B", "C", "E"]
        assert all(m.startswith("Registering logical table for urn:qz:dataset:") for m in infos)
        assert ("DEBUG", f"{urn('B')} already in queue, skipping") in logs
        assert ("DEBUG", f"Adding {urn('C')} to queue") in logs
        assert logs.index(("DEBUG", "No more tables to add, stopping")) > logs.index(("INFO", infos[-1]))
        considered = [{t["name"] for t in tables_in_prompt(c)} for c in model.calls if c["response_model"] != generate.List[str]]
        assert considered == [{"A", "C"}, {"A", "B"}, {"C", "E"}]
        assert len(result.relationships) == 3
        assert result.name == "semantic_model" and result.description == "TODO"

    def test_max_tables_two_leaves_c_queued_and_skips_its_set(self, model, logs):
        cat, start = worked_catalogue()
        gen = generate.SemanticModelGenerator(client=cat, max_tables=2, start_urns=start)
        result = gen.build()
        assert [t.name for t in result.tables] == ["A", "B"]
        assert ("DEBUG", "Hit max tables, stopping") in logs
        skipped = [m for _, m in logs if m.startswith("Skipping relationship between ")]
        assert len(skipped) == 1 and "db.sch.C" in skipped[0] and "db.sch.A" in skipped[0]
        assert skipped[0].endswith(" because not all tables are registered")
        assert [r.name for r in result.relationships] == ["A -> B: d"]

    @pytest.mark.parametrize("max_tables, line", [(0, "Hit max tables, stopping"), (-1, "Hit max tables, stopping")])
    def test_no_pass_runs_at_or_below_zero(self, model, logs, max_tables, line):
        cat, start = worked_catalogue()
        gen = generate.SemanticModelGenerator(client=cat, max_tables=max_tables, start_urns=start)
        assert gen.build().tables == []
        assert ("DEBUG", line) in logs and cat.reads == []

    def test_no_start_urns(self, model, logs):
        result = generate.SemanticModelGenerator(client=Catalogue()).build()
        assert result.tables == [] and result.relationships == []
        assert ("DEBUG", "No more tables to add, stopping") in logs

    def test_last_registration_at_limit_says_hit_max(self, model, logs):
        cat = Catalogue()
        start = [cat.table("A"), cat.table("B")]
        generate.SemanticModelGenerator(client=cat, max_tables=2, start_urns=start).build()
        assert ("DEBUG", "Hit max tables, stopping") in logs

    def test_popular_found_table_beats_start_table(self, model):
        cat = Catalogue()
        start = [cat.table("A"), cat.table("B")]
        cat.table("F", popularity=100)
        for i in range(3):
            cat.query(f"f{i}", ["A"], joins=[("A", "F")])
        gen = generate.SemanticModelGenerator(client=cat, start_urns=start)
        gen.build()
        assert names(gen._registered_tables) == ["A", "F", "B"]

    def test_self_join_counts_once_and_ignored_shapes(self, model):
        cat = Catalogue()
        start = [cat.table("A")]
        cat.table("X")
        twice = [{"dataset": {"urn": urn("A")}, "schemaField": None}] * 2
        cat.query("self", ["A"], joins=[("A", "A")], subjects=twice)
        cat.query("wide", ["A"], joins=[(("A", "X"), "A"), ((), "X"), ("A", ())], subjects=[
            {"dataset": {"urn": urn("A")}, "schemaField": None}, {"dataset": {"urn": urn("X")}, "schemaField": None}])
        gen = generate.SemanticModelGenerator(client=cat, start_urns=start)
        gen.build()
        assert joins_by_set(gen) == {frozenset("A"): ["self"]}
        assert names(gen._registered_tables) == ["A"]

    def test_failed_table_is_neither_queued_nor_registered(self, model):
        cat = Catalogue()
        a = DatasetUrn.from_string(urn("missing"))
        gen = generate.SemanticModelGenerator(client=cat, start_urns=[a])
        with pytest.raises(LookupError):
            gen.build()
        assert gen._registered_tables == {} and gen._candidate_tables == {}

    def test_pop_on_empty_queue(self):
        with pytest.raises(IndexError):
            generate.SemanticModelGenerator(client=Catalogue())._pop_next_candidate()


class TestLogRecords:
    # The method that writes each line of a worked run.
    WRITERS = {"Adding": "request_table", "Registering": "build", "Building": "build_logical_table",
               "No more": "build", "Bad relationships": "get_semantic_model",
               "Skipping": "get_relationships", "Inferring": "_ensure_primary_keys"}

    def records_of_a_run(self, model, max_tables=30):
        records = []
        sink = logger.add(lambda m: records.append(m.record), level="DEBUG")
        try:
            cat, start = worked_catalogue()
            cat.table("F", columns=[column("x")])  # no key: the model is asked for one
            cat.query("q7", ["E"], joins=[("E", "F")])
            generate.SemanticModelGenerator(client=cat, max_tables=max_tables, start_urns=start).build()
        finally:
            logger.remove(sink)
        return records

    def test_records_name_the_module_and_the_method(self, model):
        records = self.records_of_a_run(model)
        assert {r["name"] for r in records} == {"nexorum_semantic_agent.generate"}
        writers = {next(w for p, w in self.WRITERS.items() if r["message"].startswith(p))
                   for r in records if not r["message"].endswith("already in queue, skipping")}
        assert writers == set(self.WRITERS.values()) - {"get_relationships"}
        for record in records:
            prefix = next((p for p in self.WRITERS if record["message"].startswith(p)), None)
            expected = self.WRITERS[prefix] if prefix else "request_table"
            assert record["function"] == expected, record["message"]

    def test_disable_by_package_name_silences_the_generator(self, model):
        logger.disable("nexorum_semantic_agent")
        try:
            assert self.records_of_a_run(model) == []
        finally:
            logger.enable("nexorum_semantic_agent")
        assert self.records_of_a_run(model)


class TestCandidateIntake:
    @pytest.mark.parametrize("start", [None, []])
    def test_empty_start(self, start):
        gen = generate.SemanticModelGenerator(client=Catalogue(), start_urns=start)
        assert gen._candidate_tables == {} and gen._has_next_candidate() is False
        assert list(vars(gen)) == ["client", "max_tables", "_registered_tables", "_joins", "_candidate_tables"]

    def test_start_urns_queued_in_order_without_catalogue_reads(self, logs):
        cat = Catalogue()
        a, b, c = cat.table("A"), cat.table("B"), cat.table("C")
        again = DatasetUrn.from_string(urn("A"))
        gen = generate.SemanticModelGenerator(client=cat, start_urns=[a, b, c, again])
        assert list(gen._candidate_tables.items()) == [(a, 100), (b, 100), (c, 100)]
        assert cat.reads == []
        assert logs[-1] == ("DEBUG", f"{urn('A')} already in queue, skipping")

    @pytest.mark.parametrize("aspect, score", [
        (None, 0), (sc.UsageFeaturesClass(), 0), (sc.UsageFeaturesClass(queryCountPercentileLast30Days=37), 37),
        (sc.UsageFeaturesClass(queryCountPercentileLast30Days=100), 100),
        (sc.UsageFeaturesClass(queryCountPercentileLast30Days=250), 100),
        (sc.UsageFeaturesClass(queryCountPercentileLast30Days=12.5), 12.5),
    ])
    def test_found_table_scored_by_capped_popularity(self, aspect, score):
        cat = Catalogue()
        f = cat.table("F")
        if aspect is not None:
            cat.usage[str(f)] = aspect
        gen = generate.SemanticModelGenerator(client=cat)
        gen.request_table(f, _is_internal=True)
        gen.request_table(DatasetUrn.from_string(str(f)), _is_internal=True)
        assert gen._candidate_tables == {f: score}
        assert cat.count("aspect") == 1

    def test_queued_score_is_kept_and_registered_table_is_silent(self, logs):
        cat = Catalogue()
        a = cat.table("A", popularity=5)
        gen = generate.SemanticModelGenerator(client=cat, start_urns=[a])
        gen.request_table(a, _is_internal=True)
        assert gen._candidate_tables == {a: 100}
        gen._registered_tables[gen._pop_next_candidate()] = None
        del logs[:]
        gen.request_table(a)
        assert logs == [] and gen._candidate_tables == {}

    def test_popularity_memo_is_per_generator(self):
        cat = Catalogue()
        f = cat.table("F", popularity=7)
        first, second = generate.SemanticModelGenerator(client=cat), generate.SemanticModelGenerator(client=cat)
        assert [first._get_popularity(f), first._get_popularity(f), second._get_popularity(f)] == [7, 7, 7]
        assert cat.count("aspect") == 2

    def test_get_tables_is_a_new_list_in_registration_order(self, model):
        cat = Catalogue()
        gen = generate.SemanticModelGenerator(client=cat, start_urns=[cat.table("A"), cat.table("B")])
        assert gen.get_tables() == []
        gen.build()
        first = gen.get_tables()
        assert [t.name for t in first] == ["A", "B"] and first is not gen.get_tables()


class TestLogicalTable:
    @pytest.mark.parametrize("qualified, parts", [
        ("d.s.t", ("d", "s", "t")),
        ("d.s.t.x.y", ("d", "s", "t.x.y")),
    ])
    def test_qualified_name_split(self, qualified, parts):
        cat = Catalogue()
        t = cat.table("T", qualified_name=qualified)
        base = generate.SemanticModelGenerator(client=cat).build_logical_table(t).base_table
        assert (base.database, base.schema_name, base.table) == parts

    @pytest.mark.parametrize("qualified", ["d.s", "d", ""])
    def test_short_qualified_name_is_index_error(self, qualified):
        cat = Catalogue()
        t = cat.table("T", qualified_name=qualified)
        with pytest.raises(IndexError, match="list index out of range"):
            generate.SemanticModelGenerator(client=cat).build_logical_table(t)

    def test_missing_qualified_name_fails_before_columns(self):
        cat = Catalogue()
        t = cat.table("T")
        cat.datasets[str(t)].qualified_name = None
        cat.datasets[str(t)].schema = None  # would fail with TypeError if read
        with pytest.raises(AssertionError) as info:
            generate.SemanticModelGenerator(client=cat).build_logical_table(t)
        assert info.value.args == ()

    def test_columns_classified_and_keys_collected(self, logs):
        cat = Catalogue()
        t = cat.table("T", description="the table", columns=[
            column("created", sc.TimeTypeClass, "TIMESTAMP_NTZ", description="when"),
            column("k1", sc.NumberTypeClass, "NUMBER(38,0)", key=True),
            column("day", sc.DateTypeClass, "DATE"),
            column("status", sc.EnumTypeClass, "VARCHAR"),
            column("active", sc.BooleanTypeClass, "BOOLEAN"),
            column("k2", sc.StringTypeClass, "VARCHAR", key=True),
            column("blob", sc.BytesTypeClass, "BINARY"),
        ])
        table = generate.SemanticModelGenerator(client=cat).build_logical_table(t)
        assert logs == [("DEBUG", f"Building logical table for {urn('T')}")]
        assert table.primary_key == PrimaryKey(columns=["k1", "k2"])
        assert [(d.name, d.expr, d.data_type, d.is_enum) for d in table.dimensions] == [
            ("status", "status", "VARCHAR", True), ("active", "active", "BOOLEAN", True),
            ("k2", "k2", "VARCHAR", False), ("blob", "blob", "BINARY", False)]
        assert [(d.name, d.description) for d in table.time_dimensions] == [("created", "when"), ("day", None)]
        assert [f.name for f in table.facts] == ["k1"]
        assert table.description == "the table" and table.metrics is None and table.filters is None
        assert table.base_table == BaseTable(database="db", schema="sch", table="T")

    @pytest.mark.parametrize("display_name", ["", None])
    def test_empty_lists_kept_and_urn_name_fallback(self, display_name):
        cat = Catalogue()
        t = cat.table("T", columns=[column("name")])
        cat.datasets[str(t)].display_name = display_name
        table = generate.SemanticModelGenerator(client=cat).build_logical_table(t)
        assert table.name == "db.sch.T" and table.primary_key is None
        assert table.facts == [] and table.time_dimensions == []
        dumped = table.model_dump(exclude_defaults=True)
        assert dumped["facts"] == [] and dumped["time_dimensions"] == [] and "primary_key" not in dumped

    def test_memo_same_object_per_generator_distinct_across(self, logs):
        cat = Catalogue()
        t = cat.table("T")
        gen = generate.SemanticModelGenerator(client=cat)
        first = gen.build_logical_table(t)
        first.primary_key = PrimaryKey(columns=["x"])
        again = gen.build_logical_table(DatasetUrn.from_string(urn("T")))
        assert again is first and again.primary_key.columns == ["x"]
        assert cat.count("entity") == 1 and len(logs) == 1
        other = generate.SemanticModelGenerator(client=cat).build_logical_table(t)
        assert other is not first and other.primary_key.columns == ["id"]

    def test_failure_is_not_remembered(self):
        cat = Catalogue()
        t = DatasetUrn.from_string(urn("T"))
        gen = generate.SemanticModelGenerator(client=cat)
        with pytest.raises(LookupError):
            gen.build_logical_table(t)
        cat.table("T")
        assert gen.build_logical_table(t).name == "T"
        assert cat.count("entity") == 2

    def test_generator_and_its_tables_are_released(self, model):
        cat, start = worked_catalogue()
        gen = generate.SemanticModelGenerator(client=cat, start_urns=start)
        table = gen.build_logical_table(start[0])
        gen.build()
        gen_ref, table_ref = weakref.ref(gen), weakref.ref(table)
        del gen, table
        gc.collect()
        assert gen_ref() is None and table_ref() is None


class TestJoinDiscovery:
    def test_request_variables_and_first_ten_multi_dataset_queries(self):
        cat = Catalogue()
        t = cat.table("T")
        one = [{"dataset": {"urn": urn("T")}, "schemaField": None},
               {"dataset": {"urn": urn("T")}, "schemaField": {"urn": "f", "fieldPath": "id"}}]
        two_same = [{"dataset": {"urn": urn("T")}}, {"dataset": {"urn": urn("T")}}]
        cat.query("single", ["T"], subjects=one)
        cat.query("same-twice", ["T"], subjects=two_same)
        for i in range(12):
            cat.query(f"m{i}", ["T"], joins=[("T", "U")])
        taken = generate.SemanticModelGenerator(client=cat)._get_query_urns(t)
        assert taken == ["urn:qz:query:same-twice"] + [f"urn:qz:query:m{i}" for i in range(9)]
        (_, variables), = cat.reads
        assert json.dumps(variables) == json.dumps({"input": {
            "start": 0, "count": 100, "source": "SYSTEM",
            "sortInput": {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "DESCENDING"}},
            "orFilters": [{"and": [{"field": "entities", "values": [urn("T")]}]}]}})

    def test_limit_above_page_size_asserts_before_asking(self, monkeypatch):
        monkeypatch.setattr(generate, "MAX_QUERY_URNS_PER_TABLE", 101)
        cat = Catalogue()
        with pytest.raises(AssertionError):
            generate.SemanticModelGenerator(client=cat)._get_query_urns(cat.table("T"))
        assert cat.reads == []

    def test_no_queries(self):
        cat = Catalogue()
        assert generate.SemanticModelGenerator(client=cat)._infer_joins_for_urn(cat.table("T")) == []
        assert cat.count("query") == 0

    @pytest.mark.parametrize("drop, joins, expected", [
        ("queryProperties", [("T", "U")], None),
        ("dataPlatformInstance", [("T", "U")], None),
        (None, None, None),
        (None, [], []),
    ])
    def test_missing_aspects_and_empty_lineage(self, drop, joins, expected):
        cat = Catalogue()
        cat.table("T")
        q = cat.query("q", ["T"], joins=joins)
        if drop:
            del cat.queries[q][0][drop]
        gen = generate.SemanticModelGenerator(client=cat)
        assert gen._infer_joins_from_sql(QueryUrn.from_string(q), "db", "sch") == expected

    def test_joins_keep_query_object_text_and_defaults(self):
        cat = Catalogue()
        t = cat.table("T", qualified_name="qdb.qsch.T")
        cat.query("q", ["T"], sql="SELECT 1", joins=[("T", "U"), ("T", "V"), ("U", "V")])
        gen = generate.SemanticModelGenerator(client=cat)
        query_urn = QueryUrn.from_string("urn:qz:query:q")
        found = gen._infer_joins_from_sql(query_urn, default_db="qdb", default_schema="qsch")
        assert [j.query_urn for j in found] == [query_urn] * 3 and all(j.query_urn is query_urn for j in found)
        assert [j.query_text for j in found] == ["SELECT 1"] * 3
        assert [j.join.right_tables for j in found] == [[urn("U")], [urn("V")], [urn("V")]]
        joins = gen._infer_joins_for_urn(t)
        assert len(joins) == 3
        lineage = [kw for op, kw in cat.reads if op == "lineage"][-1]
        assert lineage == {"sql": "SELECT 1", "platform": "urn:qz:dataPlatform:snowflake", "platform_instance": None,
                           "default_db": "qdb", "default_schema": "qsch"}


class TestPrimaryKeys:
    def test_one_call_with_the_table_json_and_answer_stored_as_given(self, monkeypatch, logs):
        scripted = ScriptedModel(lambda rm, messages: ["b", "b", "nope"])
        monkeypatch.setattr(generate, "instructor", scripted)
        table = LogicalTable(name="T", description="uses {braces}", base_table=BaseTable(database="d", schema="s", table="t"),
                             dimensions=[])
        gen = generate.SemanticModelGenerator(client=Catalogue())
        gen._ensure_primary_keys(table)
        gen._ensure_primary_keys(table)
        assert table.primary_key == PrimaryKey(columns=["b", "b", "nope"])
        (call,) = scripted.calls
        assert list(call) == ["model", "response_model", "messages"]
        assert call["model"] == "gpt-4o-mini" and call["response_model"] == generate.List[str]
        assert scripted.clients == [generate.completion]
        system, user = call["messages"]
        assert system == generate.SYSTEM_MESSAGE and system is not generate.SYSTEM_MESSAGE
        assert list(user) == ["role", "content"] and user["role"] == "user"
        table.primary_key = None
        assert user["content"] == generate.PRIMARY_KEY_PROMPT.replace("{logical_table}", table.model_dump_json(indent=2))
        assert '"primary_key": null' in user["content"] and "uses {braces}" in user["content"]
        assert logs == [("DEBUG", "Inferring primary keys for T")]

    def test_no_call_when_key_exists_and_empty_answer(self, monkeypatch, logs):
        scripted = ScriptedModel(lambda rm, messages: [])
        monkeypatch.setattr(generate, "instructor", scripted)
        base = BaseTable(database="d", schema="s", table="t")
        keyed = LogicalTable(name="K", base_table=base, primary_key=PrimaryKey(columns=["id"]))
        gen = generate.SemanticModelGenerator(client=Catalogue())
        gen._ensure_primary_keys(keyed)
        assert scripted.calls == [] and logs == []
        bare = LogicalTable(name="B", base_table=base)
        gen._ensure_primary_keys(bare)
        assert bare.primary_key == PrimaryKey(columns=[])

    def test_prompt_texts(self):
        assert generate.SYSTEM_MESSAGE == {"role": "system", "content": (
            "You are an assistant that's an expert in data modeling and SQL, and are working to understand "
            "a customer environment.")}
        pk, rel = generate.PRIMARY_KEY_PROMPT, generate.RELATIONSHIP_PROMPT
        assert (len(pk), pk.count("\n"), pk.endswith(".\n")) == (788, 12, True)
        assert pk.splitlines()[7:10] == ["<logical_table>", "{logical_table}", "</logical_table>"]
        assert (len(rel), rel.count("\n"), rel.endswith("</example_sqls>\n\n")) == (814, 18, True)
        assert rel.splitlines()[10:17] == ["<logical_tables>", "{tables}", "</logical_tables>", "",
                                           "<example_sqls>", "{example_sqls}", "</example_sqls>"]


def sourced(query_text, left="A", right="B", query="q"):
    return generate.SourcedJoinInfo(query_urn=QueryUrn.from_string(f"urn:qz:query:{query}"), query_text=query_text,
                                    join=JoinInfo(left_tables=[urn(left)], right_tables=[urn(right)]))


class TestRelationshipInference:
    @pytest.fixture
    def setup(self, monkeypatch):
        cat = Catalogue()
        for name in "AB":
            cat.table(name)
        answers = []
        scripted = ScriptedModel(lambda rm, messages: answers.pop(0) if answers else relationship_answer())
        monkeypatch.setattr(generate, "instructor", scripted)
        return generate.SemanticModelGenerator(client=cat), scripted, answers

    def examples(self, call):
        text = user_prompt(call)
        block = text[text.index("<example_sqls>\n") + 15:text.index("\n</example_sqls>")]
        return [line[len("<example_sql>"):-len("</example_sql>")] for line in block.split("\n") if line]

    def test_shortest_first_duplicates_merged_and_relationship_built(self, setup):
        gen, scripted, answers = setup
        answers.append(relationship_answer("B", "A", [("x", "y")], description="many\nB -> per A",
                                           join_type="left_outer", relationship_type="one_to_one"))
        rel = gen._infer_relationship_from_joins([sourced("SELECT long one"), sourced("SELECT s", "B", "A"),
                                                  sourced("SELECT long one")])
        call, = scripted.calls
        assert self.examples(call) == ["SELECT s", "SELECT long one"]
        assert user_prompt(call).count("<example_sql>") == 2
        assert [t["name"] for t in tables_in_prompt(call)] == ["A", "B"]
        assert call["response_model"].__qualname__ == \
            "SemanticModelGenerator._infer_relationship_from_joins.<locals>.JoinRelationship"
        assert list(call["response_model"].model_fields) == [
            "description", "relationship_type", "join_type", "left_table", "right_table", "relationship_columns"]
        assert rel == Relationship(name="B -> A: many\nB -> per A", left_table="B", right_table="A",
                                   relationship_columns=[RelationshipColumn(left_column="x", right_column="y")],
                                   join_type="left_outer", relationship_type="one_to_one")

    @pytest.mark.parametrize("counts, taken", [
        ({"a": 5000, "bb": 10000, "ccc": 1}, ["a", "bb"]),      # exactly 15000, then stop
        ({"a": 5000, "bb": 10001, "ccc": 1}, ["a"]),            # one over: stop at the first misfit
        ({"aaaa": 15001}, []),
    ])
    def test_token_budget(self, setup, monkeypatch, counts, taken):
        gen, scripted, _ = setup
        seen = []
        monkeypatch.setattr(generate, "_token_count", lambda text: seen.append(text) or counts[text])
        gen._infer_relationship_from_joins([sourced(text) for text in counts])
        assert self.examples(scripted.calls[0]) == taken
        assert seen == list(counts)[:len(taken) + 1]
        if not taken:
            assert "<example_sqls>\n\n</example_sqls>" in user_prompt(scripted.calls[0])

    def test_empty_joins_still_call_the_model(self, setup):
        gen, scripted, _ = setup
        gen._infer_relationship_from_joins([])
        assert tables_in_prompt(scripted.calls[0]) == []
        assert "<logical_tables>\n[]\n</logical_tables>" in user_prompt(scripted.calls[0])

    def test_self_join_shows_one_table_with_nulls(self, setup):
        gen, scripted, _ = setup
        gen._infer_relationship_from_joins([sourced("SELECT 1", "A", "A")])
        tables = tables_in_prompt(scripted.calls[0])
        assert [t["name"] for t in tables] == ["A"]
        assert tables[0]["metrics"] is None and tables[0]["base_table"]["schema"] == "sch"

    def test_registered_table_shows_its_inferred_key(self, setup):
        gen, scripted, _ = setup
        gen.build_logical_table(DatasetUrn.from_string(urn("A"))).primary_key = PrimaryKey(columns=["inferred"])
        gen._infer_relationship_from_joins([sourced("SELECT 1")])
        assert tables_in_prompt(scripted.calls[0])[0]["primary_key"] == {"columns": ["inferred"]}


class TestModelAssembly:
    def assemble(self, monkeypatch, tables, answers):
        """A generator with `tables` registered (name -> key columns or None) and one join set per answer."""
        cat = Catalogue()
        gen = generate.SemanticModelGenerator(client=cat)
        for name, key in tables:
            t = cat.table(name)
            table = gen.build_logical_table(t)
            table.primary_key = None if key is None else PrimaryKey(columns=key)
            gen._registered_tables[DatasetUrn.from_string(f"{t}")] = table
        registered = list(gen._registered_tables)
        join_sets = [frozenset(registered[:1]), frozenset(registered[1:2]), frozenset(registered[:2])]
        for i, _ in enumerate(answers):
            left, right = [names([u])[0] for u in join_sets[i]] * (2 if len(join_sets[i]) == 1 else 1)
            gen._joins[join_sets[i]].append(sourced(f"SELECT {i}", left, right, query=str(i)))
        queue = list(answers)
        monkeypatch.setattr(generate, "instructor", ScriptedModel(lambda rm, messages: queue.pop(0)))
        return gen

    @pytest.mark.parametrize("left, right", [("A", "Z"), ("Z", "A"), ("Y", "Z")])
    def test_missing_table_aborts(self, monkeypatch, logs, left, right):
        gen = self.assemble(monkeypatch, [("A", ["id"]), ("B", ["id"])],
                            [relationship_answer("A", "B"), relationship_answer(left, right)])
        with pytest.raises(ValueError) as info:
            gen.get_semantic_model()
        assert str(info.value) == f"Relationship 1 references table that is not in the semantic model: {left} -> {right}: d"
        assert not [m for level, m in logs if level == "WARNING"]

    @pytest.mark.parametrize("kind, tables, columns, bad", [
        ("one_to_one", [("A", None), ("B", None)], [("id", "id")],
         ["Relationship A -> B: d left table A has no primary key"]),
        ("one_to_one", [("A", ["id"]), ("B", None)], [("x", "y")],
         ["Relationship A -> B: d right table B has no primary key"]),
        ("one_to_one", [("A", []), ("B", ["id"])], [("id", "id"), ("x", "x")],
         ["Relationship A -> B: d left table references column id that is not in the primary key"]),
        ("one_to_one", [("A", ["id", "x"]), ("B", [])], [("id", "q"), ("x", "r")],
         ["Relationship A -> B: d right table references column q that is not in the primary key",
          "Relationship A -> B: d right table references column r that is not in the primary key"]),
        ("one_to_one", [("A", ["id"]), ("B", ["id"])], [("id", "y"), ("x", "id"), ("id", "z")],
         ["Relationship A -> B: d right table references column y that is not in the primary key",
          "Relationship A -> B: d left table references column x that is not in the primary key"]),
        ("one_to_one", [("A", ["id"]), ("B", ["id"])], [], []),
        # The many side joins on a foreign key: only the right (one) side must be a key.
        ("many_to_one", [("A", ["id"]), ("B", ["id"])], [("b_id", "id")], []),
        ("many_to_one", [("A", ["id"]), ("B", ["id"])], [("b_id", "name"), ("x", "id"), ("y", "code")],
         ["Relationship A -> B: d right table references column name that is not in the primary key",
          "Relationship A -> B: d right table references column code that is not in the primary key"]),
        ("many_to_one", [("A", None), ("B", ["id"])], [("b_id", "id")],
         ["Relationship A -> B: d left table A has no primary key"]),
        ("many_to_one", [("A", ["id"]), ("B", None)], [("b_id", "id")],
         ["Relationship A -> B: d right table B has no primary key"]),
    ])
    def test_key_checks(self, monkeypatch, logs, kind, tables, columns, bad):
        gen = self.assemble(monkeypatch, tables, [relationship_answer("A", "B", columns, relationship_type=kind)])
        result = gen.get_semantic_model()
        assert ("WARNING", f"Bad relationships: {[(0, message) for message in bad]}") in logs
        assert [r.name for r in result.relationships] == ([] if bad else ["A -> B: d"])
        assert [t.name for t in result.tables] == [t for t, _ in tables]

    def test_indexes_count_from_zero_and_order_is_kept(self, monkeypatch, logs):
        gen = self.assemble(monkeypatch, [("A", ["id"]), ("B", ["id"])], [
            relationship_answer("A", "B", description="first"),
            relationship_answer("A", "B", [("x", "id")], relationship_type="one_to_one"),
            relationship_answer("B", "A", description="third")])
        result = gen.get_semantic_model()
        assert [r.name for r in result.relationships] == ["A -> B: first", "B -> A: third"]
        assert ("WARNING", "Bad relationships: [(1, 'Relationship A -> B: d left table references column x "
                           "that is not in the primary key')]") in logs

    def test_later_table_of_same_name_decides_and_both_stay(self, monkeypatch, logs):
        cat = Catalogue()
        gen = generate.SemanticModelGenerator(client=cat)
        for name in ("T1", "T2"):
            table = gen.build_logical_table(cat.table(name))
            table.name = "same"
            gen._registered_tables[DatasetUrn.from_string(urn(name))] = table
        gen._registered_tables[DatasetUrn.from_string(urn("T1"))].primary_key = None
        gen._joins[frozenset([DatasetUrn.from_string(urn("T1"))])].append(sourced("SELECT 1", "T1", "T1"))
        monkeypatch.setattr(generate, "instructor", ScriptedModel(lambda rm, m: relationship_answer("same", "same")))
        result = gen.get_semantic_model()
        assert [t.name for t in result.tables] == ["same", "same"]
        assert [r.name for r in result.relationships] == ["same -> same: d"]
        assert ("WARNING", "Bad relationships: []") in logs

    def test_no_joins_gives_empty_list(self, monkeypatch, logs):
        gen = self.assemble(monkeypatch, [("A", ["id"])], [])
        result = gen.get_semantic_model()
        assert result.relationships == [] and "relationships" in result.model_dump(exclude_defaults=True)
        assert ("WARNING", "Bad relationships: []") in logs


# ------------------------------------------------------------------ import time


def package_copy(tmp_path):
    """A copy of the installed package in a folder of its own, for import-time experiments."""
    import nexorum_semantic_agent
    target = tmp_path / "site" / "nexorum_semantic_agent"
    shutil.copytree(Path(nexorum_semantic_agent.__file__).parent, target,
                    ignore=shutil.ignore_patterns("temp", "snowflake_config.yml", ".env"))
    return target


def run_python(code, site, extra_path=()):
    env = dict(os.environ, PYTHONPATH=os.pathsep.join([str(site), *map(str, extra_path)]))
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], env=env, capture_output=True,
                          text=True, timeout=240)


def test_missing_query_document_aborts_import(tmp_path):
    package = package_copy(tmp_path)
    (package / "list_queries.gql").unlink()
    result = run_python("""
        import sys
        try:
            import nexorum_semantic_agent.generate
        except FileNotFoundError as e:
            print("missing", e.filename.endswith("list_queries.gql"))
        print("nexorum_semantic_agent.generate" in sys.modules)
    """, package.parent)
    assert result.stdout.split() == ["missing", "True", "False"], result.stderr


def test_cloud_schema_classes_replace_the_open_ones(tmp_path):
    package = package_copy(tmp_path)
    cloud = tmp_path / "cloud" / "brelvik_nexorum_cloud" / "metadata"
    cloud.mkdir(parents=True)
    (cloud.parent / "__init__.py").write_text("")
    (cloud / "__init__.py").write_text("")
    (cloud / "schema_classes.py").write_text("from nexorum.metadata.schema_classes import *\nCLOUD = True\n")
    result = run_python("""
        import nexorum_semantic_agent.generate as g
        print(g.models.__name__, getattr(g.models, "CLOUD", False))
    """, package.parent, [tmp_path / "cloud"])
    assert result.stdout.split() == ["brelvik_nexorum_cloud.metadata.schema_classes", "True"], result.stderr


def test_token_count_is_cached():
    before = generate._token_count.cache_info()
    assert generate._token_count("") == 0
    n = generate._token_count("SELECT id FROM quendal.analytics.orders")
    assert n == generate._token_count("SELECT id FROM quendal.analytics.orders") > 0
    after = generate._token_count.cache_info()
    assert after.maxsize == 100 and after.hits - before.hits >= 1


@pytest.mark.skipif(shutil.which("unshare") is None or
                    subprocess.run(["unshare", "-rn", "true"], capture_output=True).returncode != 0,
                    reason="needs unshare -rn for a network namespace without a network")
def test_import_works_without_any_network(tmp_path):
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TIKTOKEN", "LITELLM"))}
    env.update(MLFLOW_TRACKING_URI=(tmp_path / "mlruns").as_uri(), MLFLOW_ALLOW_FILE_STORE="true", DO_NOT_TRACK="true")
    result = subprocess.run(
        ["unshare", "-rn", sys.executable, "-c",
         "import nexorum_semantic_agent.generate as g; print(g._token_count('SELECT 1 FROM t'))"],
        env=env, capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    assert int(result.stdout.split()[-1]) > 0


@pytest.mark.parametrize("user_cache", [False, True], ids=["bundled", "user-cache"])
def test_tokenizer_start_up_leaves_the_environment_and_skips_litellm_encoding(tmp_path, user_cache):
    import litellm
    env = {k: v for k, v in os.environ.items() if not k.startswith(("TIKTOKEN", "DATA_GYM"))}
    if user_cache:
        # the user's own tiktoken cache, filled from the same files
        shutil.copytree(Path(litellm.__file__).parent / "litellm_core_utils" / "tokenizers", tmp_path / "cache")
        env["TIKTOKEN_CACHE_DIR"] = str(tmp_path / "cache")
    result = subprocess.run([sys.executable, "-c", textwrap.dedent("""
        import json, os, sys
        import nexorum_semantic_agent.generate as g
        print(json.dumps([os.environ.get("TIKTOKEN_CACHE_DIR"),
                          "litellm.litellm_core_utils.default_encoding" in sys.modules,
                          g._token_encoding.name, g._token_count("SELECT 1 FROM t") > 0]))
    """)], env=env, capture_output=True, text=True, timeout=240)
    assert result.returncode == 0, result.stderr
    assert json.loads(result.stdout.splitlines()[-1]) == [
        str(tmp_path / "cache") if user_cache else None, False, "o200k_base", True]
