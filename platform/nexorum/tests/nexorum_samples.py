"""Paths and helpers for the sample catalogue shared by the tests and the local stack."""

import re
from pathlib import Path

SAMPLE_DIR = Path(__file__).resolve().parents[2] / "sample"
CATALOGUE = SAMPLE_DIR / "catalogue.yaml"
DATA_SQL = SAMPLE_DIR / "data.sql"
LIST_QUERIES_GQL = Path(__file__).resolve().parents[3] / "nexorum_semantic_agent" / "list_queries.gql"


def dataset_urn(table: str) -> str:
    return f"urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.{table},PROD)"


def sql_statements(path: Path) -> list[str]:
    """The statements of a SQL file, split at each ";" that ends a line."""
    return [s.strip() for s in re.split(r";[ \t]*$", path.read_text(), flags=re.M) if s.strip()]
