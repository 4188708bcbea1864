"""Snowflake connection settings and the native connection they open.

Keys of a ``connection:`` mapping (e.g. in a YAML settings file) and the
Snowflake Connector for Python argument each one becomes:

=====================  ===========================  ======================================
key                    connector argument           notes
=====================  ===========================  ======================================
account_id             account                      required
username               user
password               password                     secret; never shown
authentication_type    authenticator                see ``AUTHENTICATORS``
private_key_path       private_key_file             KEY_PAIR_AUTHENTICATOR
private_key_password   private_key_file_pwd         secret; KEY_PAIR_AUTHENTICATOR
token                  token                        secret; OAUTH_AUTHENTICATOR
warehouse              warehouse
role                   role
database               database
schema                 schema                       attribute ``schema_name`` in Python
host                   host                         e.g. a local emulator
port                   port
protocol               protocol                     "http" or "https"
connect_args           (merged as they are)         further connector arguments
=====================  ===========================  ======================================

Only the settings that are set are passed. ``connect_args`` may not repeat an
argument that a setting above provides.
"""

from __future__ import annotations

import logging
from typing import Any, Dict, Literal, Optional

from pydantic import ConfigDict, Field, SecretStr, ValidationError, field_validator, model_validator
from pydantic_core import PydanticCustomError

from nexorum.configuration.common import ConfigModel

__all__ = ["AUTHENTICATORS", "SnowflakeConnectionConfig", "SnowflakeConnectionError"]

logger = logging.getLogger(__name__)

#: authentication_type → the connector's ``authenticator`` argument.
AUTHENTICATORS: Dict[str, str] = {
    "DEFAULT_AUTHENTICATOR": "snowflake",
    "EXTERNAL_BROWSER_AUTHENTICATOR": "externalbrowser",
    "KEY_PAIR_AUTHENTICATOR": "SNOWFLAKE_JWT",
    "OAUTH_AUTHENTICATOR": "oauth",
}

AuthenticationType = Literal[
    "DEFAULT_AUTHENTICATOR",
    "EXTERNAL_BROWSER_AUTHENTICATOR",
    "KEY_PAIR_AUTHENTICATOR",
    "OAUTH_AUTHENTICATOR",
]


def _errors_without_inputs(exc: ValidationError) -> list:
    """The errors of ``exc`` for ``ValidationError.from_exception_data``, every input None."""
    errors = []
    for error in exc.errors(include_input=False):
        detail = {"loc": error["loc"], "input": None}
        if "url" in error:  # one of pydantic's own error types
            detail["type"] = error["type"]
            if "ctx" in error:
                detail["ctx"] = error["ctx"]
        else:  # a PydanticCustomError: its message is already formatted
            detail["type"] = PydanticCustomError(error["type"], error["msg"])
        errors.append(detail)
    return errors


class SnowflakeConnectionError(RuntimeError):
    """Opening the connection failed; raised in place of an error whose text showed a secret."""


class SnowflakeConnectionConfig(ConfigModel):
    """Settings of one Snowflake connection; ``get_native_connection()`` opens it."""

    # Inputs are left out of validation errors (see _without_inputs): they may
    # hold a secret.
    model_config = ConfigDict(validate_by_name=True, validate_by_alias=True, hide_input_in_errors=True)

    account_id: str = Field(min_length=1)
    username: Optional[str] = None
    password: Optional[SecretStr] = None
    authentication_type: AuthenticationType = "DEFAULT_AUTHENTICATOR"
    private_key_path: Optional[str] = None
    private_key_password: Optional[SecretStr] = None
    token: Optional[SecretStr] = None
    warehouse: Optional[str] = None
    role: Optional[str] = None
    database: Optional[str] = None
    schema_name: Optional[str] = Field(default=None, alias="schema")
    host: Optional[str] = None
    port: Optional[int] = Field(default=None, gt=0, lt=65536)
    protocol: Optional[Literal["http", "https"]] = None
    connect_args: Optional[Dict[str, Any]] = None

    @field_validator("password", "private_key_password", "token", mode="before")
    @classmethod
    def _number_as_text(cls, value: Any) -> Any:
        # YAML reads an all-digit password as a number.
        if isinstance(value, (int, float)) and not isinstance(value, bool):
            return str(value)
        return value

    @model_validator(mode="after")
    def _check_authentication(self) -> "SnowflakeConnectionConfig":
        kind = self.authentication_type
        if kind == "DEFAULT_AUTHENTICATOR" and (not self.username or self.password is None):
            raise ValueError("DEFAULT_AUTHENTICATOR needs username and password")
        if kind == "KEY_PAIR_AUTHENTICATOR" and (not self.username or not self.private_key_path):
            raise ValueError("KEY_PAIR_AUTHENTICATOR needs username and private_key_path")
        if kind == "OAUTH_AUTHENTICATOR" and self.token is None:
            raise ValueError("OAUTH_AUTHENTICATOR needs token")
        clashes = sorted(set(self.connect_args or ()) & set(self._setting_args()))
        if clashes:
            raise ValueError(
                "connect_args repeats arguments that settings provide: " + ", ".join(clashes)
            )
        return self

    # Declared last, so that it wraps every other validator of the record.
    @model_validator(mode="wrap")
    @classmethod
    def _without_inputs(cls, data: Any, handler: Any) -> "SnowflakeConnectionConfig":
        """Re-raise a validation error with the field paths and problems but no inputs.

        ``hide_input_in_errors`` keeps inputs out of ``str`` and ``repr`` only;
        ``errors()`` and ``json()`` would still hold them.
        """
        try:
            return handler(data)
        except ValidationError as exc:
            raise ValidationError.from_exception_data(
                exc.title, _errors_without_inputs(exc), hide_input=True
            ) from None

    def _setting_args(self) -> Dict[str, Any]:
        """Connector arguments from the settings that are set (secrets revealed)."""
        def secret(value: Optional[SecretStr]) -> Optional[str]:
            return value.get_secret_value() if value is not None else None

        args = {
            "account": self.account_id,
            "user": self.username,
            "password": secret(self.password),
            "authenticator": AUTHENTICATORS[self.authentication_type],
            "private_key_file": self.private_key_path,
            "private_key_file_pwd": secret(self.private_key_password),
            "token": secret(self.token),
            "warehouse": self.warehouse,
            "role": self.role,
            "database": self.database,
            "schema": self.schema_name,
            "host": self.host,
            "port": self.port,
            "protocol": self.protocol,
        }
        return {key: value for key, value in args.items() if value is not None}

    def _connect_kwargs(self) -> Dict[str, Any]:
        """Every argument that ``get_native_connection`` passes to the connector."""
        return {**(self.connect_args or {}), **self._setting_args()}

    def _secrets(self) -> list[str]:
        return [
            s.get_secret_value()
            for s in (self.password, self.private_key_password, self.token)
            if s is not None and s.get_secret_value()
        ]

    def get_native_connection(self) -> Any:
        """Open a Snowflake Connector for Python connection from these settings."""
        import snowflake.connector

        logger.info(
            "Connecting to Snowflake account %s as %s (%s)",
            self.account_id, self.username, self.authentication_type,
        )
        try:
            return snowflake.connector.connect(**self._connect_kwargs())
        except Exception as exc:
            text = " ".join([str(exc), *map(str, exc.args)])
            if any(secret in text for secret in self._secrets()):
                message = str(exc)
                for secret in self._secrets():
                    message = message.replace(secret, "**********")
                raise SnowflakeConnectionError(
                    f"Cannot connect to Snowflake account {self.account_id}: {message}"
                ) from None
            raise
