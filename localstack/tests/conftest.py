import os

# Before anything imports litellm, tiktoken or mlflow: nothing may download.
from localstack import offline_env

os.environ.update(offline_env())
