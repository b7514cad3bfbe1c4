"""The policy checker: what a policy document says that evaluation will not
do. The loader accepts texts it does not interpret (time windows, time zones,
durations, patterns) and limits of any value; evaluation then treats the bad
ones as never holding or replaces them with defaults, silently. The checker
interprets them as evaluation does and reports, besides, conditions that can
never hold together and policies that never decide because a policy tried
before them always applies when they do."""

from __future__ import annotations

from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from _ambrel_engine import _check_policies


@dataclass(frozen=True)
class PolicyProblem:
    """One problem of a policy document.

    policy is the policy's name and condition the key of the condition at
    fault ("time_window"); both are None for a document that does not load,
    and condition is None for a problem of the policy as a whole. line is the
    1-based line in the document text, when known (never for a mapping)."""

    policy: str | None
    condition: str | None
    line: int | None
    message: str

    def __str__(self) -> str:
        """line 7: policy 'night-refuse', condition 'time_window': unknown ..."""
        place = []
        if self.policy is not None:
            place.append(f"policy '{self.policy}'")
        if self.condition is not None:
            place.append(f"condition '{self.condition}'")
        parts = [] if self.line is None else [f"line {self.line}"]
        if place:
            parts.append(", ".join(place))
        parts.append(self.message)
        return ": ".join(parts)


def check_policies(document: str | bytes | Mapping[str, Any]) -> list[PolicyProblem]:
    """Checks a policy document and returns its problems, in document order;
    an empty list when there are none.

    document is TOML or JSON text (JSON when its first character other than
    white space is "{"; bytes must be UTF-8), or a mapping, taken as
    Gate.from_dict takes it. A document that does not load is one problem
    carrying the loader's message, with no policy, condition or line."""
    if isinstance(document, (bytes, bytearray)):
        try:
            document = bytes(document).decode("utf-8")
        except UnicodeDecodeError as exc:
            return [PolicyProblem(None, None, None, f"the document is not UTF-8: {exc}")]
    elif not isinstance(document, (str, Mapping)):
        raise TypeError(
            f"argument 'document': expected str, bytes or a mapping, got {type(document).__name__}"
        )
    return [PolicyProblem(*problem) for problem in _check_policies(document)]
