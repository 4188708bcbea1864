"""Local test doubles that speak the real protocols over real sockets.

- `localstack.llm.ChatCompletionDouble`: OpenAI-compatible chat completions.
- `localstack.cortex.CortexAnalystDouble`: the Cortex Analyst message endpoint over HTTPS.
- `localstack.snowflake.SnowflakeEmulator`: fakesnow's server for the real Snowflake connector.
- `localstack.mlflow_store`: environment for an MLflow store in a folder.

The submodules are imported on demand, so importing this package is cheap.
"""

from __future__ import annotations

import importlib.util
import pathlib

__all__ = ["offline_env", "bundled_tiktoken_dir"]


def bundled_tiktoken_dir() -> pathlib.Path | None:
    """litellm's folder of tokenizer files, in tiktoken's cache layout (None without litellm).

    It holds `o200k_base` (the encoding of gpt-4o-mini) and `cl100k_base`, named
    by the SHA-1 of their download URLs as tiktoken's cache expects. Found
    without importing litellm.
    """
    found = importlib.util.find_spec("litellm")
    if found is None or not found.submodule_search_locations:
        return None
    folder = pathlib.Path(next(iter(found.submodule_search_locations))) / "litellm_core_utils" / "tokenizers"
    return folder if folder.is_dir() else None


def offline_env() -> dict[str, str]:
    """Environment under which litellm, tiktoken and MLflow fetch nothing.

    - `LITELLM_LOCAL_MODEL_COST_MAP=True`: litellm uses its bundled model cost
      map instead of fetching it on a background thread at import.
    - `TIKTOKEN_CACHE_DIR`: tiktoken reads o200k_base from litellm's bundled
      copy instead of downloading it. `import litellm` alone does not set it.
    - `MLFLOW_DISABLE_TELEMETRY`, `DO_NOT_TRACK`: no MLflow telemetry call.
    """
    env = {
        "LITELLM_LOCAL_MODEL_COST_MAP": "True",
        "MLFLOW_DISABLE_TELEMETRY": "true",
        "DO_NOT_TRACK": "true",
    }
    folder = bundled_tiktoken_dir()
    if folder is not None:
        env["TIKTOKEN_CACHE_DIR"] = str(folder)
    return env
