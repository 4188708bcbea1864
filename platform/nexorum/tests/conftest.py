import pytest

from nexorum.sdk.main_client import NexorumClient
from nexorum_samples import CATALOGUE


@pytest.fixture(scope="session")
def sample_client() -> NexorumClient:
    return NexorumClient.from_file(CATALOGUE)
