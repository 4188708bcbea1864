import logging
import socket
import traceback

import pytest
import yaml
from pydantic import ValidationError, field_validator
from pydantic_core import PydanticCustomError

from nexorum.configuration.common import ConfigModel
from nexorum.ingestion.source.snowflake.snowflake_connection import (
    SnowflakeConnectionConfig,
    SnowflakeConnectionError,
)
from nexorum_samples import DATA_SQL, sql_statements

SECRET = "Hunter2-xyzzy"


def test_config_model_rejects_unknown_keys():
    class Settings(ConfigModel):
        name: str

    with pytest.raises(ValidationError, match="nmae"):
        Settings.model_validate({"name": "a", "nmae": "b"})


def test_password_is_hidden_everywhere_but_the_connection():
    config = SnowflakeConnectionConfig(account_id="acme-eu1", username="svc_agent", password=SECRET)
    shown = [repr(config), str(config), config.model_dump_json(), str(config.model_dump()),
             yaml.safe_dump(config.model_dump(mode="json"))]
    assert all(SECRET not in text for text in shown)
    assert config.password.get_secret_value() == SECRET
    for bad in ({"port": "not a port"}, {"password": [SECRET]}, {"connect_args": {"password": SECRET}}):
        with pytest.raises(ValidationError) as caught:
            SnowflakeConnectionConfig.model_validate(
                {"account_id": "acme", "username": "u", "password": SECRET, **bad})
        assert SECRET not in str(caught.value)
    # YAML reads an all-digit password as a number.
    numeric = SnowflakeConnectionConfig.model_validate(yaml.safe_load("{account_id: a, username: u, password: 20240517}"))
    assert numeric.password.get_secret_value() == "20240517"


@pytest.mark.parametrize(
    "settings, message",
    [
        ({"account_id": "a", "username": "u", "password": "p", "pasword": "p"}, "pasword"),
        ({"username": "u", "password": "p"}, "account_id"),
        ({"account_id": "a", "username": "u"}, "needs username and password"),
        ({"account_id": "a", "authentication_type": "OAUTH_AUTHENTICATOR"}, "needs token"),
        ({"account_id": "a", "username": "u", "authentication_type": "KEY_PAIR_AUTHENTICATOR"},
         "needs username and private_key_path"),
        ({"account_id": "a", "authentication_type": "PASSWORD"}, "authentication_type"),
        ({"account_id": "a", "username": "u", "password": "p", "protocol": "ftp"}, "protocol"),
        ({"account_id": "a", "username": "u", "password": "p", "connect_args": {"user": "other"}},
         "connect_args repeats arguments that settings provide: user"),
    ],
)
def test_invalid_settings_are_rejected(settings, message):
    with pytest.raises(ValidationError, match=message):
        SnowflakeConnectionConfig.model_validate(settings)


class WithCustomError(SnowflakeConnectionConfig):
    @field_validator("warehouse")
    @classmethod
    def _known_warehouse(cls, value):
        raise PydanticCustomError("unknown_warehouse", "Warehouse is not known")


LOGIN = {"account_id": "acme", "username": "svc", "password": SECRET}


@pytest.mark.parametrize(
    "record, settings, loc, problem",
    [
        (SnowflakeConnectionConfig, {**LOGIN, "pasword": SECRET}, ("pasword",), "Extra inputs are not permitted"),
        (SnowflakeConnectionConfig, {"username": "svc", "password": SECRET}, ("account_id",), "Field required"),
        (SnowflakeConnectionConfig, {**LOGIN, "port": SECRET}, ("port",), "unable to parse string as an integer"),
        (SnowflakeConnectionConfig, {**LOGIN, "protocol": SECRET}, ("protocol",), "Input should be 'http' or 'https'"),
        (SnowflakeConnectionConfig, {**LOGIN, "password": [SECRET]}, ("password",), "Input should be a valid string"),
        (SnowflakeConnectionConfig, {**LOGIN, "connect_args": SECRET}, ("connect_args",),
         "Input should be a valid dictionary"),
        # the record's own checks, which run after the fields
        (SnowflakeConnectionConfig, {"account_id": "acme", "username": "svc", "token": SECRET}, (),
         "DEFAULT_AUTHENTICATOR needs username and password"),
        (SnowflakeConnectionConfig, {**LOGIN, "connect_args": {"password": SECRET}}, (),
         "connect_args repeats arguments that settings provide: password"),
        (SnowflakeConnectionConfig, [SECRET], (),
         "Input should be a valid dictionary or instance of SnowflakeConnectionConfig"),
        (WithCustomError, {**LOGIN, "warehouse": SECRET}, ("warehouse",), "Warehouse is not known"),
    ],
    ids=["misspelt-key", "no-account", "port", "protocol", "password-list", "connect-args-text",
         "no-password", "connect-args-repeat", "not-a-mapping", "custom-error"],
)
def test_validation_errors_name_the_field_and_problem_but_no_input(record, settings, loc, problem):
    with pytest.raises(ValidationError) as caught:
        record.model_validate(settings)
    error = caught.value
    assert type(error) is ValidationError
    for shown in (str(error), repr(error), error.json(), str(error.errors()), "".join(traceback.format_exception(error))):
        assert SECRET not in shown
    assert "input_value" not in str(error)
    assert error.title == record.__name__
    (found,) = [e for e in error.errors() if e["loc"] == loc]
    assert problem in found["msg"] and found["input"] is None
    assert f"{'.'.join(loc)}\n  {found['msg']}" in str(error)


def test_schema_is_read_from_the_schema_key():
    section = yaml.safe_load("""
        account_id: acme
        username: svc
        password: secret
        authentication_type: EXTERNAL_BROWSER_AUTHENTICATOR
        warehouse: compute_wh
        role: analyst
        database: quendal
        schema: analytics
    """)
    config = SnowflakeConnectionConfig.model_validate(section)
    assert (config.database, config.schema_name, config.warehouse, config.role) == (
        "quendal", "analytics", "compute_wh", "analyst")
    assert SnowflakeConnectionConfig(account_id="a", username="u", password="p",
                                     schema_name="s").schema_name == "s"


@pytest.fixture(scope="module")
def fakesnow_server():
    fakesnow = pytest.importorskip("fakesnow")
    with fakesnow.server() as kwargs:
        yield kwargs


def emulator_config(server, **settings):
    return SnowflakeConnectionConfig(
        account_id=server["account"],
        username=server["user"],
        password=server["password"],
        host=server["host"],
        port=server["port"],
        protocol=server["protocol"],
        connect_args={"session_parameters": server["session_parameters"],
                      "network_timeout": server["network_timeout"]},
        **settings,
    )


def test_connection_to_the_emulator_loads_the_sample_data(fakesnow_server):
    connection = emulator_config(fakesnow_server).get_native_connection()
    try:
        cursor = connection.cursor()
        for statement in sql_statements(DATA_SQL):
            cursor.execute(statement)
        rows = cursor.execute(
            "SELECT breed_name, origin_country FROM quendal.analytics.dog_breeds ORDER BY breed_id LIMIT 2"
        ).fetchall()
        assert rows == [("Labrador Retriever", "Canada"), ("German Shepherd", "Germany")]
        assert cursor.execute("SELECT COUNT(*) FROM quendal.analytics.dog_breeds").fetchone()[0] >= 10
    finally:
        connection.close()

    # database and schema reach the connector: unqualified names resolve in them.
    scoped = emulator_config(fakesnow_server, database="quendal", schema="analytics").get_native_connection()
    try:
        buyers = scoped.cursor().execute("""
            SELECT DISTINCT o.customer_id
            FROM orders o
            JOIN order_lines ol ON ol.order_id = o.order_id
            JOIN products p ON p.product_id = ol.product_id
            JOIN product_categories pc ON pc.category_id = p.category_id
            WHERE pc.category_name = 'Electronics'
            ORDER BY 1
        """).fetchall()
        assert [row[0] for row in buyers] == [1, 2, 4, 6, 8]
    finally:
        scoped.close()


def free_port():
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def test_failed_connection_shows_no_password(caplog):
    config = SnowflakeConnectionConfig(
        account_id="acme", username="svc", password=SECRET, host="127.0.0.1", port=free_port(),
        protocol="http", connect_args={"login_timeout": 3, "network_timeout": 2})
    caplog.set_level(logging.DEBUG)
    with pytest.raises(Exception) as caught:
        config.get_native_connection()
    assert SECRET not in str(caught.value)
    assert SECRET not in "".join(traceback.format_exception(caught.value))
    assert "acme" in caplog.text and SECRET not in caplog.text


def test_connector_error_that_quotes_the_password_is_replaced(monkeypatch):
    import snowflake.connector

    def connect(**kwargs):
        raise snowflake.connector.errors.DatabaseError(f"bad login for password {kwargs['password']}")

    monkeypatch.setattr(snowflake.connector, "connect", connect)
    config = SnowflakeConnectionConfig(account_id="acme", username="svc", password=SECRET)
    with pytest.raises(SnowflakeConnectionError) as caught:
        config.get_native_connection()
    assert SECRET not in "".join(traceback.format_exception(caught.value))
    assert "bad login for password **********" in str(caught.value)
