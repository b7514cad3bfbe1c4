import pytest

ALLOW_FILES = """
[[policies]]
name = "agents-read-files"
effect = "permit"
priority = 50
conditions = [{ identity_kind = "agent" }, { action = "files.*" }]

[[policies]]
name = "block-exports"
effect = "refuse"
priority = 10
conditions = [{ action = "customers.export" }]
"""


@pytest.fixture
def allow_files_toml():
    return ALLOW_FILES
