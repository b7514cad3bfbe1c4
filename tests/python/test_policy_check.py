import dataclasses
import json

import pytest

from ambrel import Gate, PolicyProblem, check_policies

NIGHT_REFUSE = """\
[[policies]]
name = "night-refuse"
effect = "refuse"
conditions = [
  { action = "files.delete" },
  { time_window = "22:00-06:00 Europe/Pariss" },
]
"""

# The same document in every form the checker takes.
DOCUMENT = {
    "policies": [
        {"name": "allow-all", "effect": "permit", "priority": 10, "conditions": []},
        {"name": "stale", "effect": "refuse",
         "conditions": [{"session_age_max": "bogus"}, {"action": "files.delete"}]},
    ]
}
TOML = """\
[[policies]]
name = "allow-all"
effect = "permit"
priority = 10
conditions = []

[[policies]]
name = "stale"
effect = "refuse"
conditions = [{ session_age_max = "bogus" }, { action = "files.delete" }]
"""
JSON = json.dumps(DOCUMENT, indent=2)


def test_a_misspelt_time_zone_is_reported_with_its_place():
    [problem] = check_policies(NIGHT_REFUSE)
    assert problem == PolicyProblem(
        "night-refuse", "time_window", 6, "unknown time zone 'Europe/Pariss'; the condition never holds")
    assert str(problem) == ("line 6: policy 'night-refuse', condition 'time_window': "
                            "unknown time zone 'Europe/Pariss'; the condition never holds")


@pytest.mark.parametrize("document, lines", [
    (TOML, (10, 7)),
    (TOML.encode(), (10, 7)),
    (JSON, (14, 9)),
    (DOCUMENT, (None, None)),
], ids=["toml", "bytes", "json", "mapping"])
def test_every_form_gives_the_same_problems(document, lines):
    problems = check_policies(document)
    assert [(p.policy, p.condition, p.line) for p in problems] == [
        ("stale", "session_age_max", lines[0]),
        ("stale", None, lines[1]),
    ]
    assert "invalid duration 'bogus'" in problems[0].message
    assert "policy 'allow-all' (priority 10) holds for every action" in problems[1].message


def test_a_valid_document_has_no_problems(allow_files_toml):
    assert check_policies(allow_files_toml) == []
    assert check_policies("") == []


def test_a_nan_limit_in_a_mapping_is_reported():
    document = {"policies": [{"name": "cap", "effect": "permit",
                              "conditions": [{"param_max": {"field": "amount", "max": float("nan")}}]}]}
    [problem] = check_policies(document)
    assert (problem.policy, problem.condition, problem.line) == ("cap", "param_max", None)
    assert "NaN" in problem.message
    assert str(problem).startswith("policy 'cap', condition 'param_max': the limit of 'amount' is NaN")


@pytest.mark.parametrize("document", [
    {"policies": [{"name": "x", "effect": "permit", "conditions": [{"action": {"a", "b"}}]}]},
    {"policies": [{"name": "x", "effect": "allow", "conditions": []}]},
    {1: "policies"},
])
def test_a_mapping_that_from_dict_refuses_is_one_problem_with_its_message(document):
    with pytest.raises(ValueError) as refused:
        Gate.from_dict(document)
    [problem] = check_policies(document)
    assert problem == PolicyProblem(None, None, None, problem.message)
    assert str(refused.value) == "policy dict parse error: " + problem.message
    assert str(problem) == problem.message


@pytest.mark.parametrize("document, start", [
    ("[[policies]]\nname = 'x'\neffect = 'permit'\npriorty = 1\nconditions = []\n",
     "TOML parse error at line 4"),
    ('{"policies": [{"name": "x"}]}', "missing field `effect`"),
    (b"name = '\xff'", "the document is not UTF-8"),
])
def test_a_document_that_does_not_load_is_one_problem(document, start):
    [problem] = check_policies(document)
    assert (problem.policy, problem.condition, problem.line) == (None, None, None)
    assert problem.message.startswith(start)


def test_problems_are_frozen_and_other_arguments_are_refused():
    problem = PolicyProblem("p", None, None, "m")
    with pytest.raises(dataclasses.FrozenInstanceError):
        problem.line = 3
    with pytest.raises(TypeError, match="expected str, bytes or a mapping, got list"):
        check_policies([])
