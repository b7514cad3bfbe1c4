# The policy checker behind ambrel.check_policies: a private function, so the
# engine's published names stay as they are.


cdef tuple _problem_tuple(const core.PolicyProblem& problem):
    return (
        _text(problem.policy.value()) if problem.policy.has_value() else None,
        _text(problem.condition.value()) if problem.condition.has_value() else None,
        problem.line.value() if problem.line.has_value() else None,
        _text(problem.message),
    )


@cython.embedsignature(False)
def _check_policies(document):
    """_check_policies(document)
--

The problems of a policy document, as (policy, condition, line, message)
tuples. document is TOML or JSON text (JSON when its first character other
than white space is "{"), or a mapping, converted as Gate.from_dict converts
it; a mapping that cannot be converted is one problem, as is a document
that does not load."""
    cdef vector[core.PolicyProblem] problems
    cdef core.Value tree
    if isinstance(document, str):
        problems = core.check_policy_document(_utf8(<str>document))
    else:
        try:
            tree = _tree_from_python(document, 0)
        except ValueError as exc:
            return [(None, None, None, str(exc))]
        problems = core.check_policy_value(tree)
    cdef list out = []
    cdef size_t i
    for i in range(problems.size()):
        out.append(_problem_tuple(problems[i]))
    return out
