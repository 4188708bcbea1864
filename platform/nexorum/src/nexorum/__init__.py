"""In-process catalogue client.

The catalogue is read from a snapshot file (see ``nexorum.sdk.main_client``);
URNs live in ``nexorum.metadata.urns`` and the aspect and type records in
``nexorum.metadata.schema_classes``.
"""

__version__ = "0.1.0"
