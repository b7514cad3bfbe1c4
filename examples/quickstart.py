"""A gate deciding an agent platform's tool calls.

Run from the repository root: .venv/bin/python examples/quickstart.py
"""

from pathlib import Path

from ambrel import ActionContext, Gate

POLICIES = Path(__file__).with_name("policies.toml").read_text(encoding="utf-8")


def show(title, verdict):
    print(f"{title}\n  => {verdict!r}")
    if verdict.is_permit:
        token = verdict.permit_token
        print(f"     token {token.token_id}, valid {token.expires_at - token.issued_at} s, "
              f"signed={token.signature is not None}")
    elif verdict.is_refuse:
        print(f"     code {verdict.code}")


def main():
    gate = Gate(POLICIES, invariants=[("max_amount", "amount", 1000.0)], max_session_actions=500)
    print(f"gate with {gate.evaluator_count} evaluators (policies, drift, invariants)\n")

    show("agent-7 reads a shared file:",
         gate.evaluate(ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/report.pdf")))

    show("agent-7 exports the customer list:",
         gate.evaluate(ActionContext("agent-7", "agent", "customers.export")))

    payment = ActionContext("agent-9", "agent", "payments.send", roles=["billing"], params={"amount": 120.0})
    payment.with_param("currency", "EUR")
    show("agent-9 (billing) pays 120 EUR:", gate.evaluate(payment))

    search = ActionContext("agent-3", "agent", "web.search")
    for attempt in range(1, 5):
        show(f"agent-3 web search #{attempt} (3 per minute allowed):", gate.evaluate(search))

    show("agent-7's session suddenly comes from another IP:",
         gate.evaluate(ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/a.txt",
                                     session_id="5f0c2c54-9a0e-4d5b-8d52-7f4b3c9a1e20",
                                     origin_ip="203.0.113.7", ip="198.51.100.23")))

    observer = Gate(POLICIES, observe_only=True)
    show("the same export through an observe-only gate (logged, not blocked):",
         observer.evaluate(ActionContext("agent-7", "agent", "customers.export")))

    gate.reload("")
    show("after a hot reload to the empty kill-switch set, the shared file again:",
         gate.evaluate(ActionContext("agent-7", "agent", "files.read", resource="/srv/shared/report.pdf")))


if __name__ == "__main__":
    main()
