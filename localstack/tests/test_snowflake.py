"""The Snowflake emulator, driven by the real Snowflake connector."""

import json
import pathlib
import subprocess
import sys
import textwrap

import pytest
import snowflake.connector

from localstack.cortex import CANNED_ANSWERS, CortexAnalystDouble, MESSAGE_PATH
from localstack.snowflake import SnowflakeEmulator

FIXTURE_SQL = pathlib.Path(__file__).parent / "fixtures" / "sample.sql"
SAMPLE_SQL = pathlib.Path(__file__).resolve().parents[2] / "platform" / "sample" / "data.sql"


@pytest.fixture(scope="module")
def emulator():
    with SnowflakeEmulator(seed=FIXTURE_SQL) as em:
        yield em


def fetch(connection, sql):
    with connection.cursor() as cursor:
        cursor.execute(sql)
        return [d.name for d in cursor.description], cursor.fetchall()


def test_seed_is_visible_to_a_new_connection_with_host_and_token(emulator):
    emulator.reset()
    with emulator.connect() as connection:
        columns, rows = fetch(connection, "SELECT breed_id, breed_name FROM quendal.analytics.dog_breeds ORDER BY 1")
        assert columns == ["BREED_ID", "BREED_NAME"]
        assert rows[0] == (1, "Labrador Retriever")
        # what the agent reads from its connection to reach Cortex Analyst
        assert connection.host == "127.0.0.1"
        assert isinstance(connection.rest.token, str) and connection.rest.token
        assert emulator.is_session_token(connection.rest.token)
    assert emulator.queries == ["SELECT breed_id, breed_name FROM quendal.analytics.dog_breeds ORDER BY 1"]


def test_seed_is_visible_to_another_process(emulator):
    script = textwrap.dedent(
        """
        import json, sys, snowflake.connector
        with snowflake.connector.connect(**json.loads(sys.argv[1])) as connection:
            cursor = connection.cursor()
            cursor.execute("SELECT COUNT(*) FROM quendal.analytics.pet_details")
            print(cursor.fetchone()[0])
        """
    )
    done = subprocess.run([sys.executable, "-c", script, json.dumps(emulator.connection_kwargs)],
                          capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == "6"


def test_canned_cortex_sql_runs_on_the_fixture(emulator):
    dogs, shop = CANNED_ANSWERS
    with emulator.connect() as connection:
        columns, rows = fetch(connection, dogs.sql)
        assert columns == ["BREED_NAME", "ORIGIN_COUNTRY", "PET_COUNT"]
        assert rows == [("Labrador Retriever", "Canada", 3), ("Beagle", "England", 2), ("Poodle", "Germany", 1)]
        columns, rows = fetch(connection, shop.sql)
        assert columns == ["CUSTOMER_ID", "FIRST_NAME", "LAST_NAME"]
        assert rows == [(1, "Ada", "Lovelace")]  # Brian also bought clothing, Chloe only clothing


def test_canned_cortex_sql_runs_on_the_project_sample_data():
    with SnowflakeEmulator(seed=SAMPLE_SQL) as em, em.connect() as connection:
        for answer in CANNED_ANSWERS:
            _, rows = fetch(connection, answer.sql)
            assert rows, answer.keywords


def test_sql_errors_reach_the_connector(emulator):
    with emulator.connect() as connection, pytest.raises(snowflake.connector.errors.ProgrammingError):
        fetch(connection, "SELECT nope FROM quendal.analytics.no_such_table")


def test_emulators_do_not_share_data(emulator):
    with SnowflakeEmulator(seed=None) as other, other.connect() as connection:
        with pytest.raises(snowflake.connector.errors.ProgrammingError):
            fetch(connection, "SELECT * FROM quendal.analytics.dog_breeds")
        assert not emulator.is_session_token(connection.rest.token)


def test_db_path_keeps_data_across_emulators(tmp_path):
    with SnowflakeEmulator(seed=FIXTURE_SQL, db_path=tmp_path):
        pass
    assert (tmp_path / "QUENDAL.db").exists()
    with SnowflakeEmulator(seed=None, db_path=tmp_path, database="quendal") as again, again.connect() as connection:
        assert fetch(connection, "SELECT COUNT(*) FROM quendal.analytics.orders")[1] == [(4,)]


def test_missing_seed_file_is_an_error(tmp_path):
    with pytest.raises(FileNotFoundError):
        SnowflakeEmulator(seed=tmp_path / "absent.sql")


def test_cortex_double_accepts_only_live_emulator_sessions(emulator):
    """The two doubles together, as the agent uses them: host and token come from the connection."""
    import requests

    with emulator.connect() as connection, CortexAnalystDouble(expected_token=emulator.is_session_token) as cortex:
        url = f"https://{connection.host}:{cortex.port}{MESSAGE_PATH}"
        payload = {"messages": [{"role": "user", "content": [{"type": "text", "text": "dog breeds?"}]}],
                   "stream": False, "semantic_model_file": "@quendal.analytics.models/m.yaml"}
        for token, status in ((connection.rest.token, 200), ("made-up", 401)):
            reply = requests.post(url, json=payload, headers={"Authorization": f'Snowflake Token="{token}"'},
                                  verify=str(cortex.ca_pem_path), timeout=10)
            assert reply.status_code == status
