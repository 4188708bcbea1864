import copy
import pickle

import pytest

from nexorum.metadata.urns import DataPlatformUrn, DatasetUrn, InvalidUrnError, QueryUrn, Urn

PET_DETAILS = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,quendal.analytics.pet_details,PROD)"
SCHEMA_FIELD = f"urn:qz:schemaField:({PET_DETAILS},breed_id)"


@pytest.mark.parametrize(
    "text, cls, attributes",
    [
        (PET_DETAILS, DatasetUrn, {"name": "quendal.analytics.pet_details", "env": "PROD",
                                   "platform": "urn:qz:dataPlatform:snowflake"}),
        ("urn:qz:dataset:(urn:qz:dataPlatform:postgres,shop.public.orders,DEV)", DatasetUrn,
         {"name": "shop.public.orders", "env": "DEV"}),
        ("urn:qz:query:8f3a-pets_with_breeds", QueryUrn, {"query_id": "8f3a-pets_with_breeds"}),
        ("urn:qz:dataPlatform:snowflake", DataPlatformUrn, {"platform_name": "snowflake"}),
        ("urn:qz:corpuser:jdoe", Urn, {"entity_type": "corpuser", "entity_id": "jdoe"}),
        (SCHEMA_FIELD, Urn, {"entity_type": "schemaField"}),
    ],
)
def test_from_string_returns_the_class_of_the_entity_type(text, cls, attributes):
    urn = Urn.from_string(text)
    assert type(urn) is cls
    assert str(urn) == text
    assert repr(urn) == f"{cls.__name__}({text!r})"
    for name, value in attributes.items():
        assert getattr(urn, name) == value


@pytest.mark.parametrize(
    "text",
    [
        "",
        "pet_details",
        "urn:qz:",
        "urn:qz:dataset",
        "urn:qz:dataset:",
        "urn:xx:dataset:(urn:qz:dataPlatform:snowflake,a.b.c,PROD)",
        "urn:qz:9dataset:abc",
        "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,a.b.c)",
        "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,a.b.c,PROD,extra)",
        "urn:qz:dataset:(snowflake,a.b.c,PROD)",
        "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,,PROD)",
        "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,a.b.c,PROD",
        "urn:qz:dataset:urn:qz:dataPlatform:snowflake,a.b.c,PROD",
        "urn:qz:query:has space",
        " urn:qz:query:abc",
        "urn:qz:query:(a,b)",
        "urn:qz:corpuser:a(b",
    ],
)
def test_malformed_text_raises_invalid_urn_error_quoting_it(text):
    with pytest.raises(InvalidUrnError) as caught:
        Urn.from_string(text)
    assert repr(text) in str(caught.value)
    assert isinstance(caught.value, ValueError)


def test_typed_from_string_accepts_parsed_urns_and_rejects_other_types():
    parsed = Urn.from_string(PET_DETAILS)
    assert DatasetUrn.from_string(parsed) == parsed
    assert type(DatasetUrn.from_string(parsed)) is DatasetUrn
    assert DatasetUrn.from_string(PET_DETAILS).get_data_platform_urn().platform_name == "snowflake"
    with pytest.raises(InvalidUrnError, match="urn:qz:query:abc"):
        DatasetUrn.from_string("urn:qz:query:abc")
    with pytest.raises(InvalidUrnError, match="pet_details"):
        QueryUrn.from_string(parsed)
    with pytest.raises(InvalidUrnError):
        DatasetUrn.from_string(Urn.from_string("urn:qz:corpuser:jdoe"))


def test_equal_urns_are_one_key_however_they_were_made():
    made = [
        DatasetUrn("snowflake", "quendal.analytics.pet_details"),
        DatasetUrn("urn:qz:dataPlatform:snowflake", "quendal.analytics.pet_details", "PROD"),
        DatasetUrn(DataPlatformUrn("snowflake"), "quendal.analytics.pet_details"),
        Urn.from_string(PET_DETAILS),
        pickle.loads(pickle.dumps(DatasetUrn.from_string(PET_DETAILS))),
        copy.deepcopy(DatasetUrn.from_string(PET_DETAILS)),
    ]
    assert len(set(made)) == 1
    assert {made[0]: "x"}[made[-1]] == "x"
    assert made[0] != DatasetUrn("snowflake", "quendal.analytics.pet_details", "DEV")
    assert made[0] != PET_DETAILS  # a URN is not its text


def test_urns_are_immutable():
    urn = DatasetUrn.from_string(PET_DETAILS)
    with pytest.raises(AttributeError):
        urn.name = "other"
    with pytest.raises(AttributeError):
        urn._text = "urn:qz:query:x"
    assert str(urn) == PET_DETAILS


def test_constructors_validate_their_parts():
    with pytest.raises(InvalidUrnError):
        DatasetUrn("snowflake", "a,b")
    with pytest.raises(InvalidUrnError):
        QueryUrn("")
    with pytest.raises(TypeError):
        Urn.from_string(42)


UPPER = "urn:qz:dataset:(urn:qz:dataPlatform:snowflake,QUENDAL.Analytics.PET_DETAILS,PROD)"


@pytest.mark.parametrize("made", [
    lambda: DatasetUrn.from_string(UPPER),
    lambda: Urn.from_string(UPPER),
    lambda: DatasetUrn("snowflake", "QUENDAL.Analytics.PET_DETAILS"),
    lambda: Urn("dataset", "(urn:qz:dataPlatform:snowflake,QUENDAL.Analytics.PET_DETAILS,PROD)"),
])
def test_dataset_names_compare_normalised_and_keep_their_text(made):
    urn = made()
    lower = DatasetUrn.from_string(PET_DETAILS)
    assert str(urn) == UPPER
    assert urn == lower and hash(urn) == hash(lower) and not urn < lower and not lower < urn
    assert {lower: "x"}[urn] == "x"


def test_normalised_form_is_the_lower_case_name():
    urn = DatasetUrn.from_string(UPPER)
    assert str(urn.normalised()) == PET_DETAILS and urn.normalised().name == "quendal.analytics.pet_details"
    lower = DatasetUrn.from_string(PET_DETAILS)
    assert lower.normalised() is lower
    # only the dataset name is normalised: platform and env still tell datasets apart
    assert urn != DatasetUrn("snowflake", "quendal.analytics.pet_details", "prod")
    assert urn != DatasetUrn("postgres", "quendal.analytics.pet_details")
    assert Urn.from_string("urn:qz:query:ABC") != Urn.from_string("urn:qz:query:abc")
