import pytest

from nexorum.sql_parsing.sqlglot_lineage import JoinInfo, SqlParsingResult, parse_sql_lineage

PREFIX = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,"


def short(urns, strip="quendal.analytics."):
    """Snowflake dataset URNs -> their names, without ``strip`` in front."""
    names = []
    for urn in urns:
        assert urn.startswith(PREFIX) and urn.endswith(",PROD)"), urn
        names.append(urn[len(PREFIX):-len(",PROD)")].removeprefix(strip))
    return names


def joins_of(client, sql, **kwargs):
    args = {"platform": "urn:qz:dataPlatform:snowflake", "platform_instance": None,
            "default_db": "quendal", "default_schema": "analytics", **kwargs}
    result = client._graph.parse_sql_lineage(sql=sql, **args)
    assert isinstance(result, SqlParsingResult)
    if result.joins is None:
        return None
    assert all(isinstance(j, JoinInfo) for j in result.joins)
    return [(short(j.left_tables), short(j.right_tables)) for j in result.joins]


@pytest.mark.parametrize(
    "sql, expected",
    [
        pytest.param(
            "SELECT p.pet_name, b.breed_name FROM quendal.analytics.pet_details AS p "
            "JOIN quendal.analytics.dog_breeds AS b ON p.breed_id = b.breed_id",
            [(["pet_details"], ["dog_breeds"])], id="one-table-each-side"),
        pytest.param(
            "SELECT * FROM dog_breeds b LEFT JOIN pet_details p ON p.breed_id = b.breed_id",
            [(["dog_breeds"], ["pet_details"])], id="unqualified-names-and-reversed-condition"),
        pytest.param(
            "SELECT * FROM analytics.orders o JOIN Quendal.Analytics.CUSTOMERS c ON o.customer_id = c.customer_id",
            [(["orders"], ["customers"])], id="partly-qualified-and-upper-case"),
        pytest.param(
            "SELECT * FROM quendal.analytics.customers c "
            "JOIN quendal.analytics.customers r ON c.referred_by_customer_id = r.customer_id",
            [(["customers"], ["customers"])], id="self-join"),
        pytest.param(
            "SELECT * FROM order_lines ol JOIN orders o ON ol.order_id = o.order_id "
            "JOIN products p ON ol.product_id = p.product_id",
            [(["order_lines"], ["orders"]), (["order_lines"], ["products"])], id="three-tables"),
        pytest.param(
            "SELECT * FROM orders o JOIN customers c ON o.customer_id = c.customer_id "
            "JOIN pet_details p ON p.owner_customer_id = c.customer_id AND p.registered_at <= o.ordered_at",
            [(["orders"], ["customers"]), (["orders", "customers"], ["pet_details"])],
            id="two-earlier-tables-on-the-left"),
        pytest.param(
            "SELECT * FROM orders JOIN customers ON customers.customer_id = orders.customer_id",
            [(["orders"], ["customers"])], id="unaliased-table-names-as-qualifiers"),
        pytest.param(
            "SELECT * FROM orders o JOIN customers c ON o.customer_id = c.customer_id "
            "JOIN pet_details ON owner_customer_id = o.customer_id",
            [(["orders"], ["customers"]), (["orders"], ["pet_details"])],
            id="unqualified-column-placed-by-catalogue-schema"),
        pytest.param(
            "SELECT * FROM (SELECT customer_id, SUM(total_amount) AS spent FROM orders GROUP BY 1) o "
            "JOIN customers c ON o.customer_id = c.customer_id",
            [(["orders"], ["customers"])], id="derived-table"),
        pytest.param(
            "WITH purchases AS (SELECT o.customer_id, pc.category_name FROM orders o "
            "JOIN order_lines ol ON ol.order_id = o.order_id "
            "JOIN products p ON p.product_id = ol.product_id "
            "JOIN product_categories pc ON pc.category_id = p.category_id) "
            "SELECT * FROM customers c JOIN purchases e "
            "ON e.customer_id = c.customer_id AND e.category_name = 'Electronics'",
            [(["orders"], ["order_lines"]), (["order_lines"], ["products"]),
             (["products"], ["product_categories"]), (["customers"], ["orders", "product_categories"])],
            id="cte-columns-traced-to-their-tables"),
        pytest.param(
            "SELECT * FROM products p JOIN product_categories pc USING (category_id)",
            [(["products"], ["product_categories"])], id="using"),
        pytest.param(
            "SELECT * FROM pet_details p JOIN customers c ON c.customer_id = p.owner_customer_id "
            "JOIN dog_breeds USING (breed_id)",
            [(["pet_details"], ["customers"]), (["pet_details"], ["dog_breeds"])],
            id="using-column-placed-by-catalogue-schema"),
        pytest.param(
            "SELECT * FROM unknown_a JOIN unknown_b USING (id) JOIN unknown_c USING (id)",
            [(["unknown_a"], ["unknown_b"]), (["unknown_b"], ["unknown_c"])],
            id="using-on-tables-the-catalogue-lacks-takes-the-preceding-table"),
        pytest.param(
            "SELECT * FROM dog_breeds CROSS JOIN products", [(["dog_breeds"], ["products"])], id="cross-join"),
        pytest.param(
            "SELECT * FROM orders, customers, products WHERE orders.customer_id = customers.customer_id",
            [(["orders"], ["customers"]), (["customers"], ["products"])], id="comma-joins-take-the-preceding-table"),
        pytest.param(
            "SELECT * FROM customers c JOIN orders o ON TRUE", [(["customers"], ["orders"])],
            id="condition-without-columns"),
        pytest.param(
            "SELECT * FROM orders o JOIN customers c ON o.customer_id = c.customer_id "
            "AND c.customer_id IN (SELECT owner_customer_id FROM pet_details)",
            [(["orders"], ["customers"])], id="subquery-in-condition-not-counted"),
        pytest.param(
            "SELECT p.pet_id, f.value FROM pet_details p, LATERAL FLATTEN(input => ARRAY_CONSTRUCT(p.pet_name)) f",
            [(["pet_details"], [])], id="table-function-stands-for-no-table"),
        pytest.param(
            "SELECT o.order_id FROM orders o JOIN customers c ON o.customer_id = c.customer_id "
            "QUALIFY ROW_NUMBER() OVER (PARTITION BY c.customer_id ORDER BY o.ordered_at DESC) = 1",
            [(["orders"], ["customers"])], id="snowflake-dialect"),
        pytest.param(
            "INSERT INTO quendal.analytics.order_summary SELECT o.order_id, c.email FROM orders o "
            "JOIN customers c ON o.customer_id = c.customer_id; "
            "SELECT * FROM products p JOIN product_categories pc ON p.category_id = pc.category_id",
            [(["orders"], ["customers"]), (["products"], ["product_categories"])], id="several-statements"),
        pytest.param("SELECT breed_name, origin_country FROM dog_breeds ORDER BY breed_name", [], id="no-join"),
        pytest.param("SELECT FROM WHERE", None, id="syntax-error"),
        pytest.param("this is not sql", None, id="expression-not-statement"),
        pytest.param("SELECT * FROM orders WHERE (", None, id="unbalanced"),
        pytest.param("", None, id="empty"),
    ],
)
def test_joins(sample_client, sql, expected):
    assert joins_of(sample_client, sql) == expected


def test_defaults_and_instance_make_the_dataset_names():
    sql = "SELECT * FROM orders o JOIN sales.customers c ON o.customer_id = c.customer_id"
    cases = [
        ({"default_db": "quendal", "default_schema": "analytics"},
         (["quendal.analytics.orders"], ["quendal.sales.customers"])),
        ({"default_db": None, "default_schema": None}, (["orders"], ["sales.customers"])),
        ({"default_db": "quendal", "default_schema": "analytics", "platform_instance": "eu_account"},
         (["eu_account.quendal.analytics.orders"], ["eu_account.quendal.sales.customers"])),
    ]
    for kwargs, expected in cases:
        result = parse_sql_lineage(sql=sql, platform="snowflake", **kwargs)
        names = [(short(j.left_tables, ""), short(j.right_tables, "")) for j in result.joins]
        assert names == [expected], kwargs


def test_platform_urn_and_name_give_the_same_urns():
    sql = "SELECT * FROM a JOIN b ON a.x = b.x"
    by_urn = parse_sql_lineage(sql=sql, platform="urn:qz:dataPlatform:snowflake", default_db="d", default_schema="s")
    by_name = parse_sql_lineage(sql=sql, platform="snowflake", default_db="d", default_schema="s")
    assert by_urn.joins == by_name.joins
    assert by_urn.joins[0].left_tables == ["urn:qz:dataset:(urn:qz:dataPlatform:snowflake,d.s.a,PROD)"]
    other = parse_sql_lineage(sql=sql, platform="postgres", default_db="d", default_schema="s")
    assert other.joins[0].right_tables == ["urn:qz:dataset:(urn:qz:dataPlatform:postgres,d.s.b,PROD)"]


def test_result_details(sample_client):
    result = sample_client._graph.parse_sql_lineage(
        sql="INSERT INTO order_summary SELECT o.order_id FROM orders o "
            "LEFT OUTER JOIN customers c ON o.customer_id = c.customer_id",
        platform="snowflake", platform_instance=None, default_db="quendal", default_schema="analytics")
    assert short(result.in_tables) == ["orders", "customers"]
    assert short(result.out_tables) == ["order_summary"]
    (join,) = result.joins
    assert join.join_type == "LEFT OUTER"
    assert join.on_clause == "o.customer_id = c.customer_id"
    assert [(short([c.table])[0], c.column) for c in join.columns_involved] == [
        ("orders", "customer_id"), ("customers", "customer_id")]
    failed = sample_client._graph.parse_sql_lineage(
        sql="SELECT FROM WHERE", platform="snowflake", platform_instance=None,
        default_db="quendal", default_schema="analytics")
    assert failed.joins is None and failed.error
