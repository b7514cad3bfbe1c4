import json

import pytest

from _ambrel_engine import AmbrelKeyPair, Gate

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

# The first of those policies alone, as TOML and as a document.
ALLOW_READS = """
[[policies]]
name = "agents-read-files"
effect = "permit"
conditions = [{ identity_kind = "agent" }, { action = "files.*" }]
"""
ALLOW_READS_DOCUMENT = {"policies": [{"name": "agents-read-files", "effect": "permit",
                                      "conditions": [{"identity_kind": "agent"}, {"action": "files.*"}]}]}


@pytest.fixture
def allow_files_toml():
    return ALLOW_FILES


@pytest.fixture
def allow_reads_toml():
    return ALLOW_READS


@pytest.fixture(scope="session")
def pair():
    """One key pair for the whole run: no test changes it."""
    return AmbrelKeyPair.generate()


@pytest.fixture(params=["toml", "toml_file", "dict", "json_string", "json_file"])
def gate_form(request):
    """Each of the forms a gate's policy document comes in."""
    return request.param


@pytest.fixture
def gate_from(tmp_path):
    """gate_from(form, **options) builds a Gate from the same policies in
    the given form: ALLOW_READS unless toml= and document= name others."""
    def build(form, toml=ALLOW_READS, document=ALLOW_READS_DOCUMENT, **options):
        if form == "toml":
            return Gate(toml, **options)
        if form == "toml_file":
            path = tmp_path / "policies.toml"
            path.write_text(toml, encoding="utf-8")
            return Gate.from_toml_file(path, **options)
        if form == "dict":
            return Gate.from_dict(document, **options)
        if form == "json_string":
            return Gate.from_json_string(json.dumps(document), **options)
        path = tmp_path / "policies.json"
        path.write_text(json.dumps(document), encoding="utf-8")
        return Gate.from_json_file(str(path), **options)
    return build
