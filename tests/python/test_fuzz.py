"""Random input to the policy constructors: each either builds a gate or
raises ValueError with its fixed prefix, and nothing crashes."""

import json
import os
import tempfile

from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from _ambrel_engine import Gate

KEYS = ["policies", "policy", "name", "effect", "conditions", "priority", "description", "action",
        "identity_kind", "param_max", "field", "max", "rate_limit", "window", "time_window", "permit", "refuse"]

scalars = (st.none() | st.booleans() | st.integers(min_value=-2**70, max_value=2**70) |
           st.floats(allow_nan=True) | st.text(max_size=12) | st.sampled_from(KEYS))
trees = st.recursive(
    scalars,
    lambda children: (st.lists(children, max_size=4) |
                      st.dictionaries(st.sampled_from(KEYS) | st.text(max_size=6), children, max_size=4) |
                      st.tuples(children, children)),
    max_leaves=30,
)
# Documents close to the schema find more of its paths than free text does.
policies = st.fixed_dictionaries({
    "name": st.text(max_size=8), "effect": st.sampled_from(["permit", "refuse", "allow"]),
    "conditions": st.lists(st.dictionaries(st.sampled_from(KEYS), trees, max_size=2), max_size=3),
}, optional={"priority": scalars, "description": scalars, "extra": scalars})
documents = trees | st.fixed_dictionaries({"policies": st.lists(policies, max_size=3)})

# Hypothesis keeps its own budget; these stay well inside a test run's time.
FUZZ = settings(max_examples=300, deadline=None, suppress_health_check=[HealthCheck.too_slow])


def builds_or_refuses(build, prefix):
    try:
        gate = build()
    except ValueError as exc:
        assert str(exc).startswith(prefix), str(exc)
    else:
        assert gate.evaluator_count == 2


@FUZZ
@given(documents)
def test_from_dict_on_random_trees(document):
    builds_or_refuses(lambda: Gate.from_dict(document), "policy dict parse error: ")


@FUZZ
@given(documents)
def test_from_json_string_on_random_documents(document):
    text = json.dumps(document, allow_nan=True)
    builds_or_refuses(lambda: Gate.from_json_string(text), "policy JSON parse error: ")


@FUZZ
@given(st.text(max_size=200) | st.text(alphabet="[]{}=.,\"'\n #abcdefgpolicy-_0123456789", max_size=200))
def test_toml_and_json_constructors_on_random_text(text):
    builds_or_refuses(lambda: Gate(text), "policy parse error: ")
    builds_or_refuses(lambda: Gate.from_json_string(text), "policy JSON parse error: ")


@FUZZ
@given(st.binary(max_size=120))
def test_from_json_file_on_random_bytes(data):
    fd, path = tempfile.mkstemp(suffix=".json")
    try:
        with os.fdopen(fd, "wb") as file:
            file.write(data)
        try:
            Gate.from_json_file(path)
        except ValueError as exc:
            assert str(exc).startswith((f"cannot read JSON policy file '{path}': ", "policy JSON parse error: "))
    finally:
        os.unlink(path)
