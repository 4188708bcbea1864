import pytest

from nexorum.sdk.main_client import GraphQLQueryError, NexorumClient
from nexorum_samples import CATALOGUE
from nexorum_samples import LIST_QUERIES_GQL as LIST_QUERIES_GQL_FILE
from nexorum_samples import dataset_urn

LIST_QUERIES_GQL = LIST_QUERIES_GQL_FILE.read_text()

BY_RUNS_DESC = {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "DESCENDING"}}
BY_RUNS_ASC = {"sortCriterion": {"field": "runsPercentileLast30days", "sortOrder": "ASCENDING"}}


def entities(*tables, negated=False):
    facet = {"field": "entities", "values": [dataset_urn(t) for t in tables]}
    if negated:
        facet["negated"] = True
    return facet


def list_ids(client, **input):
    data = client._graph.execute_graphql(LIST_QUERIES_GQL, {"input": input})["listQueries"]
    return data["total"], [q["urn"].removeprefix("urn:qz:query:") for q in data["queries"]]


def test_the_generator_request_lists_most_run_system_queries_with_their_subjects(sample_client):
    variables = {
        "input": {
            "start": 0,
            "count": 100,
            "source": "SYSTEM",
            "sortInput": BY_RUNS_DESC,
            "orFilters": [{"and": [{"field": "entities", "values": [dataset_urn("dog_breeds")]}]}],
        }
    }
    data = sample_client._graph.execute_graphql(LIST_QUERIES_GQL, variables)
    result = data["listQueries"]
    assert (result["start"], result["count"], result["total"]) == (0, 3, 3)
    assert [q["urn"] for q in result["queries"]] == [
        "urn:qz:query:top_breeds", "urn:qz:query:pets_with_breeds", "urn:qz:query:breed_popularity"]
    subjects = result["queries"][1]["subjects"]
    assert [(s["dataset"]["urn"], s["schemaField"] and s["schemaField"]["fieldPath"]) for s in subjects] == [
        (dataset_urn("pet_details"), None),
        (dataset_urn("dog_breeds"), None),
        (dataset_urn("pet_details"), "breed_id"),
        (dataset_urn("dog_breeds"), "breed_id"),
    ]
    assert subjects[2]["schemaField"]["urn"] == f"urn:qz:schemaField:({dataset_urn('pet_details')},breed_id)"


@pytest.mark.parametrize(
    "input, total, ids",
    [
        # Descending by runs; ties (99) keep catalogue order; the query without runs comes last.
        ({"sortInput": BY_RUNS_DESC, "orFilters": [{"and": [entities("products")]}]},
         4, ["electronics_prices", "order_details", "electronics_not_clothing", "products_per_category"]),
        ({"sortInput": BY_RUNS_ASC, "orFilters": [{"and": [entities("products")]}]},
         4, ["electronics_not_clothing", "order_details", "electronics_prices", "products_per_category"]),
        ({"sortInput": BY_RUNS_DESC, "count": 3}, 12, ["top_breeds", "electronics_prices", "pets_with_breeds"]),
        # Without a sort, catalogue order.
        ({"orFilters": [{"and": [entities("order_lines")]}]}, 2, ["order_details", "electronics_not_clothing"]),
        ({"source": "MANUAL"}, 1, ["electronics_prices"]),
        ({"source": "SYSTEM", "orFilters": [{"and": [entities("product_categories")]}]},
         2, ["electronics_not_clothing", "products_per_category"]),
        # OR across groups, AND within a group, several values in one facet.
        ({"orFilters": [{"and": [entities("dog_breeds")]}, {"and": [entities("order_lines")]}]},
         5, ["top_breeds", "pets_with_breeds", "breed_popularity", "order_details", "electronics_not_clothing"]),
        ({"orFilters": [{"and": [entities("customers"), entities("pet_details")]}]},
         2, ["pet_owners", "pet_owner_orders"]),
        ({"orFilters": [{"and": [entities("order_lines", "dog_breeds")]}]},
         5, ["top_breeds", "pets_with_breeds", "breed_popularity", "order_details", "electronics_not_clothing"]),
        ({"orFilters": [{"and": [entities("pet_details"), entities("dog_breeds", negated=True)]}]},
         2, ["pet_owners", "pet_owner_orders"]),
        ({"orFilters": [{"and": [entities("no_such_table")]}]}, 0, []),
        ({"query": "not exists"}, 1, ["electronics_not_clothing"]),
        # Paging: total counts every match, the page holds start..start+count.
        ({"sortInput": BY_RUNS_DESC, "start": 1, "count": 2, "orFilters": [{"and": [entities("customers")]}]},
         6, ["pet_owners", "electronics_not_clothing"]),
        ({"start": 10, "count": 5, "orFilters": [{"and": [entities("customers")]}]}, 6, []),
        # A group without an entities facet: every query may match, still in catalogue order.
        ({"orFilters": [{"and": [entities("dog_breeds")]}, {"and": [{"field": "source", "values": ["MANUAL"]}]}]},
         4, ["top_breeds", "pets_with_breeds", "breed_popularity", "electronics_prices"]),
        # A facet that cannot be applied is an error only once a query reaches it: here none does.
        ({"source": "MANUAL", "orFilters": [{"and": [entities("products")]}, {"and": [{"field": "owner"}]}]},
         1, ["electronics_prices"]),
    ],
)
def test_filter_sort_and_page(sample_client, input, total, ids):
    assert list_ids(sample_client, **input) == (total, ids)


def test_page_count_reports_the_page_size(sample_client):
    data = sample_client._graph.execute_graphql(
        LIST_QUERIES_GQL, {"input": {"start": 10, "count": 5}})["listQueries"]
    assert (data["start"], data["count"], data["total"]) == (10, 2, 12)


@pytest.mark.parametrize(
    "document, variables, message",
    [
        ("query { listQueries(input: {}) { total nope } }", None,
         "Cannot query field 'nope' on type 'ListQueriesResult'"),
        ("query { listDatasets { total } }", None, "Cannot query field 'listDatasets'"),
        ("query { listQueries(input: {}) { total }", None, "Syntax Error"),
        (LIST_QUERIES_GQL, {}, "Variable '$input'"),
        (LIST_QUERIES_GQL, {"input": {"source": "USER"}}, "Value 'USER' does not exist in 'QuerySource' enum"),
        (LIST_QUERIES_GQL, {"input": {"sortInput": {"sortCriterion": {"field": "lastRun"}}}},
         "Unsupported sort field 'lastRun'"),
        (LIST_QUERIES_GQL, {"input": {"orFilters": [{"and": [{"field": "owner", "values": ["x"]}]}]}},
         "Unsupported filter field 'owner'"),
        (LIST_QUERIES_GQL, {"input": {"orFilters": [{"and": [entities("dog_breeds")]},
                                                    {"and": [{"field": "entities", "condition": "CONTAIN"}]}]}},
         "Unsupported filter condition 'CONTAIN'"),
        (LIST_QUERIES_GQL, {"input": {"count": -1}}, "must not be negative"),
    ],
)
def test_rejected_requests_raise_with_the_graphql_errors(sample_client, document, variables, message):
    with pytest.raises(GraphQLQueryError) as caught:
        sample_client._graph.execute_graphql(document, variables)
    assert message in str(caught.value)
    assert any(message in error for error in caught.value.errors)


class TestDocumentCache:
    """A document is parsed and validated once per client; later calls give what the first gave."""

    @pytest.fixture
    def parses(self, monkeypatch):
        import nexorum.sdk.graph as graph

        texts = []

        def counting_parse(text, *args, **kwargs):
            texts.append(text)
            return real_parse(text, *args, **kwargs)

        real_parse = graph.parse
        monkeypatch.setattr(graph, "parse", counting_parse)
        return texts

    def test_repeated_requests_parse_once_and_answer_alike(self, parses):
        client = NexorumClient.from_file(CATALOGUE)
        requests = [{"orFilters": [{"and": [entities("dog_breeds")]}]}, {"source": "MANUAL"},
                    {"orFilters": [{"and": [entities("dog_breeds")]}]}]
        answers = [list_ids(client, **input) for input in requests]
        assert answers[0] == answers[2] == (3, ["top_breeds", "pets_with_breeds", "breed_popularity"])
        assert answers[1] == (1, ["electronics_prices"])
        assert parses == [LIST_QUERIES_GQL]
        with pytest.raises(GraphQLQueryError, match="Variable '\\$input'"):
            client._graph.execute_graphql(LIST_QUERIES_GQL, {})
        assert list_ids(client, source="MANUAL") == answers[1] and len(parses) == 1

    @pytest.mark.parametrize("document", [
        "query { listQueries(input: {}) { total nope } }",
        "query { listQueries(input: {}) { total }",
    ])
    def test_a_rejected_document_fails_alike_every_time(self, parses, document):
        client = NexorumClient.from_file(CATALOGUE)
        errors = []
        for _ in range(2):
            with pytest.raises(GraphQLQueryError) as caught:
                client._graph.execute_graphql(document)
            errors.append((str(caught.value), caught.value.errors))
        assert errors[0] == errors[1] and len(parses) == 2
