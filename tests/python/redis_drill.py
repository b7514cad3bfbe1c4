"""The Redis fault drill: several processes evaluate a rate-limited action
against one redis-server as fast as they can while the server is killed
(SIGKILL) and started again on the same port. It checks, and prints:

- while the server is down, no process permits (every permit depends on
  the rate limit) and every refusal says "rate-limit backend unavailable";
- once it is back, each process permits again within 3 seconds, with the
  gate, store and broadcaster it started with;
- each process's invalidation bridge subscribes again, and an invalidation
  published after the restart reaches every process's listener.

    .venv/bin/python tests/python/redis_drill.py [--processes 4] [--down 2] [--outages 3]

The test suite runs one short outage (test_redis_production.py).
"""

import argparse
import json
import multiprocessing
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from test_redis_classes import RedisServer, redis_call  # noqa: E402

POLICY = """
[[policies]]
name = "search-rate-limited"
effect = "permit"
conditions = [{ action = "web.search" }, { rate_limit = { max = 1000000000, window = "1h" } }]
"""
CHANNEL = "ambrel-drill"
UNAVAILABLE = "rate-limit backend unavailable"
RECOVERY_BOUND = 3.0


def evaluate_until(url, index, phases, results):
    """One process: evaluates until the parent says stop, then reports.
    `phases` holds wall-clock times the parent writes: per outage, the
    moment the server was dead, the moment it was being started again and
    the moment it answered; the last slot, stop."""
    from _ambrel_engine import (ActionContext, Gate, RedisInvalidationBroadcaster, RedisRateLimitStore,
                                spawn_invalidation_listener)
    broadcaster = RedisInvalidationBroadcaster.from_url(url, CHANNEL)
    gate = Gate(POLICY, rate_store=RedisRateLimitStore.from_url(url), broadcaster=broadcaster, enable_drift=False)
    received = []
    listener = spawn_invalidation_listener(broadcaster, lambda scope: received.append((time.time(), scope.reason)))
    context = ActionContext(f"agent-{index}", "agent", "web.search")
    records = []  # (started, ended, permitted, reason)
    while phases[-1] == 0 or time.time() < phases[-1]:
        started = time.time()
        verdict = gate.evaluate(context)
        records.append((started, time.time(), verdict.is_permit, None if verdict.is_permit else verdict.reason))
    listener.abort()
    results.put((index, summarise(records, list(phases[:-1]), received)))


def summarise(records, phases, received):
    outages = []
    for down_at, restarting_at, up_at in zip(phases[0::3], phases[1::3], phases[2::3]):
        down = [r for r in records if r[0] >= down_at and r[1] <= restarting_at]
        after = [r for r in records if r[0] >= up_at and r[2]]
        latencies = sorted(r[1] - r[0] for r in down)
        outages.append({
            "evaluations_down": len(down),
            "permits_down": sum(1 for r in down if r[2]),
            "reasons_down": sorted({r[3] for r in down if not r[2]}),
            "slowest_refusal_ms": round(latencies[-1] * 1000, 2) if latencies else None,
            "recovered_after_s": round(after[0][1] - up_at, 4) if after else None,
            "invalidations": [round(t - up_at, 3) for t, reason in received if reason == f"drill {up_at}"],
        })
    spent = records[-1][1] - records[0][0] if records else 0
    return {"evaluations": len(records), "per_second": round(len(records) / spent) if spent else 0,
            "outages": outages}


def publish_after_restart(server, up_at, processes):
    """Waits until every bridge has subscribed again, then publishes one
    invalidation; returns how long the bridges took."""
    deadline = time.monotonic() + 10
    while redis_call(server.port, "PUBSUB", "NUMSUB", CHANNEL)[1] < processes:
        if time.monotonic() > deadline:
            return None
        time.sleep(0.02)
    resubscribed = time.time() - up_at
    scope = {"target": {"principal": "agent-0"}, "reason": f"drill {up_at}", "evaluator": "manual"}
    redis_call(server.port, "PUBLISH", CHANNEL, json.dumps(scope))
    return resubscribed


def run(processes=4, down=2.0, outages=1, settle=4.0):
    """Runs the drill; returns (per-process summaries, bridge resubscription
    times, problems found)."""
    server = RedisServer().start()
    context = multiprocessing.get_context("spawn")
    phases = context.Array("d", 3 * outages + 1, lock=False)
    results = context.Queue()
    workers = [context.Process(target=evaluate_until, args=(server.url, i, phases, results)) for i in range(processes)]
    resubscribed = []
    try:
        for worker in workers:
            worker.start()
        deadline = time.monotonic() + 30
        while redis_call(server.port, "PUBSUB", "NUMSUB", CHANNEL)[1] < processes:
            assert time.monotonic() < deadline, "the workers did not start"
            time.sleep(0.05)
        time.sleep(1.0)  # all of them under way
        for outage in range(outages):
            server.stop()
            phases[3 * outage] = time.time()
            time.sleep(down)
            phases[3 * outage + 1] = time.time()
            server.start()
            phases[3 * outage + 2] = up_at = time.time()
            resubscribed.append(publish_after_restart(server, up_at, processes))
            time.sleep(settle)
        phases[-1] = time.time()
        summaries = dict(results.get(timeout=60) for _ in workers)
    finally:
        for worker in workers:
            worker.join(timeout=30)
            if worker.is_alive():
                worker.kill()
        server.stop()
    return summaries, resubscribed, problems_in(summaries, resubscribed)


def problems_in(summaries, resubscribed):
    problems = []
    for index, summary in sorted(summaries.items()):
        for n, outage in enumerate(summary["outages"]):
            where = f"process {index}, outage {n + 1}"
            if outage["evaluations_down"] == 0:
                problems.append(f"{where}: no evaluation while the server was down")
            if outage["permits_down"]:
                problems.append(f"{where}: {outage['permits_down']} permits while the server was down")
            if outage["reasons_down"] not in ([], [UNAVAILABLE]):
                problems.append(f"{where}: refusals said {outage['reasons_down']}")
            if outage["recovered_after_s"] is None or outage["recovered_after_s"] > RECOVERY_BOUND:
                problems.append(f"{where}: permitted again after {outage['recovered_after_s']} s")
            if len(outage["invalidations"]) != 1:
                problems.append(f"{where}: received {len(outage['invalidations'])} invalidations, not 1")
    if any(t is None for t in resubscribed):
        problems.append("a bridge did not subscribe again within 10 s")
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--processes", type=int, default=4)
    parser.add_argument("--down", type=float, default=2.0, help="seconds the server stays down")
    parser.add_argument("--outages", type=int, default=3)
    args = parser.parse_args()
    summaries, resubscribed, problems = run(args.processes, args.down, args.outages)
    print(f"{args.processes} processes, {args.outages} outages of {args.down} s")
    for index, summary in sorted(summaries.items()):
        print(f"process {index}: {summary['evaluations']} evaluations, {summary['per_second']}/s")
        for n, o in enumerate(summary["outages"]):
            print(f"  outage {n + 1}: {o['evaluations_down']} refused while down ({o['permits_down']} permits), "
                  f"slowest {o['slowest_refusal_ms']} ms, reasons {o['reasons_down']}; "
                  f"permits again {o['recovered_after_s'] * 1000:.1f} ms after the server answered; "
                  f"invalidation received at {o['invalidations']} s")
    print("bridges subscribed again after " + ", ".join(f"{t:.3f} s" if t is not None else "never" for t in resubscribed))
    for problem in problems:
        print("PROBLEM:", problem)
    print("OK" if not problems else f"{len(problems)} problems")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
