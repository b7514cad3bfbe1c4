# The gate-facing classes: Gate, ActionContext, GeoLocation,
# DeviceFingerprint, Verdict, PermitToken and InvalidationScope.

from libcpp.utility cimport move
from libc.math cimport INFINITY

import datetime
import math

# Deepest nesting that Gate.from_dict converts; deeper input is refused
# before it can exhaust the stack (the JSON reader has the same bound).
cdef int _MAX_DICT_DEPTH = 128


cdef core.Value _tree_from_python(object value, int depth) except *:
    if depth > _MAX_DICT_DEPTH:
        raise ValueError(f"nesting deeper than {_MAX_DICT_DEPTH} levels")
    cdef core.Value tree
    if value is None:
        return core.value_null()
    if value is True or value is False:
        return core.value_bool(value is True)
    if isinstance(value, str):
        return core.value_string(_utf8(<str>value))
    if isinstance(value, int):
        if value < 0:
            if value < -0x8000000000000000:
                raise ValueError(f"integer {value} is out of the 64-bit range")
            return core.value_int(<int64_t>value)
        if value > 0xFFFFFFFFFFFFFFFF:
            raise ValueError(f"integer {value} is out of the 64-bit range")
        return core.value_uint(<uint64_t>value)
    if isinstance(value, float):
        return core.value_float(<double>value)
    if isinstance(value, dict):
        tree = core.value_object()
        for key, item in (<dict>value).items():
            if not isinstance(key, str):
                raise ValueError(f"mapping keys must be str, got {type(key).__name__}")
            core.value_insert(tree, _utf8(<str>key), _tree_from_python(item, depth + 1))
        return tree
    if isinstance(value, (list, tuple)):
        tree = core.value_array()
        for item in value:
            core.value_append(tree, _tree_from_python(item, depth + 1))
        return tree
    raise ValueError(f"cannot convert a value of type {type(value).__name__}")


cdef core.GateOptions _gate_options(object invariants, object observe_only, object max_session_actions,
                                    object enable_drift, object token_signer, object geo_drift_max_km,
                                    object rate_store, object audit_chain) except *:
    cdef core.GateOptions options
    if invariants is not _NOT_GIVEN:
        _require_sequence(invariants, "invariants", "a sequence of (str, str, float) tuples")
        for item in invariants:
            name, param, limit = to_tuple(item, 3, "invariants")
            core.add_param_invariant(options, to_text(name, "invariants"), to_text(param, "invariants"),
                                     to_float(limit, "invariants"))
    options.observe_only = to_bool(observe_only, "observe_only")
    options.max_session_actions = to_optional_u64(max_session_actions, "max_session_actions")
    options.enable_drift = to_bool(enable_drift, "enable_drift")
    if token_signer is not None:
        if type(token_signer) is not PqTokenSigner:
            _wrong_type("token_signer", "PqTokenSigner or None", token_signer)
        # The gate shares the signer's core object.
        pq.set_token_signer(options, (<PqTokenSigner>token_signer).signer)
    options.geo_drift_max_km = to_optional_float(geo_drift_max_km, "geo_drift_max_km")
    # The policy evaluator counts in the store the Python object holds.
    if type(rate_store) is RedisRateLimitStore:
        stores.set_gate_rate_store(options, (<RedisRateLimitStore>rate_store).store)
    elif rate_store is not None:
        _wrong_type("rate_store", "RedisRateLimitStore or None", rate_store)
    # The gate appends to the chain the Python object holds, not to a copy.
    if type(audit_chain) is SignedAuditChain:
        audit.set_audit_signed_chain(options, (<SignedAuditChain>audit_chain).chain)
    elif type(audit_chain) is ManagedAuditChain:
        audit.set_audit_managed_chain(options, (<ManagedAuditChain>audit_chain).chain)
    elif audit_chain is not None:
        _wrong_type("audit_chain", "SignedAuditChain, ManagedAuditChain or None", audit_chain)
    return options


cdef core.GateHandle _assemble_gate(const core.PolicySet& policies, core.GateOptions options,
                                    object broadcaster) except *:
    # Checked after the policy document, so a bad document is reported first.
    # The gate publishes into the broadcaster the Python object holds.
    if broadcaster is not None:
        stores.set_gate_broadcaster(options, _broadcaster_of(
            broadcaster, "broadcaster must be RedisInvalidationBroadcaster or InMemoryInvalidationBroadcaster"))
    return core.assemble_gate(policies, options)


cdef Gate _new_gate(const core.PolicySet& policies, const core.GateOptions& options, object broadcaster):
    cdef Gate gate = Gate.__new__(Gate, _INTERNAL)
    gate.handle = _assemble_gate(policies, options, broadcaster)
    return gate


@cython.final
@cython.auto_pickle(False)
cdef class Gate:
    """Gate(policy_toml, invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, audit_chain=None, strict=False)
--

The Ambrel gate: evaluates action contexts against policies, drift
detectors and invariants. All evaluation runs natively.

policy_toml is a TOML policy document; from_dict, from_json_string and
from_json_file build the same gate from the other policy forms.

audit_chain: a SignedAuditChain or ManagedAuditChain that receives a signed
entry for every decision (observe-only ones included). The gate appends to
that very chain; a failed append is logged and the verdict stands.

rate_store: a RedisRateLimitStore that the policies' rate limits count in,
shared by every gate given it (across processes too); None gives the gate a
counter of its own in memory.

broadcaster: a RedisInvalidationBroadcaster or an
InMemoryInvalidationBroadcaster through which the gate publishes the scope
of every Invalidate verdict; listeners spawned on that object (and, for
Redis, on every broadcaster of the same channel) receive it. None keeps a
broadcaster that reaches nobody.

invariants: (name, parameter, limit) tuples, each a hard ceiling on a
numeric parameter. max_session_actions caps the context's action_count.
enable_drift adds the drift detectors; geo_drift_max_km tolerates an IP
change within that distance (None: any IP change invalidates the session).
token_signer: a PqTokenSigner that signs every permit token.
observe_only: run everything, but always answer Permit.
strict: refuse a document in which ambrel.check_policies finds problems
(a misspelt time zone, an invalid duration, a policy that never decides)
with ValueError "policy check failed:" and one line per problem. Without
it each problem is logged once, as a WARNING of "ambrel.core.policy".

Raises ValueError "policy parse error: ..." for a document that does not
load, ValueError "broadcaster must be RedisInvalidationBroadcaster or
InMemoryInvalidationBroadcaster" for another broadcaster, and TypeError
"argument 'NAME': ..." for another option of the wrong type."""

    cdef core.GateHandle handle

    # The whole construction runs in __cinit__, so that Gate.__new__ either
    # builds a working gate or raises; the module's own factories pass
    # _INTERNAL and fill the handle themselves.
    def __cinit__(self, policy_toml, invariants=_NOT_GIVEN, observe_only=False, max_session_actions=None,
                  enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None,
                  broadcaster=None, audit_chain=None, strict=False):
        if policy_toml is _INTERNAL:
            return
        cdef string text = to_text(policy_toml, "policy_toml")
        cdef core.GateOptions options = _gate_options(invariants, observe_only, max_session_actions,
                                                      enable_drift, token_signer, geo_drift_max_km, rate_store,
                                                      audit_chain)
        self.handle = _assemble_gate(_toml_policies(text, strict), options, broadcaster)

    @staticmethod
    @cython.embedsignature(False)
    def from_dict(policies, invariants=_NOT_GIVEN, observe_only=False, max_session_actions=None,
                  enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None,
                  broadcaster=None, audit_chain=None, strict=False):
        """from_dict(policies, invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, audit_chain=None, strict=False)
--

Builds a gate from a Python mapping with the vocabulary of the TOML form:
{"policies": [{"name": ..., "effect": ..., "conditions": [...]}]}, made of
dicts, lists, tuples, str, int, float, bool and None. The options are the
constructor's, strict included. Returns a new Gate.

Raises ValueError "policy dict parse error: ..." for a field outside the
schema, a value that does not convert (a non-str key, another type) or
nesting deeper than 128 levels."""
        cdef core.GateOptions options = _gate_options(invariants, observe_only, max_session_actions,
                                                      enable_drift, token_signer, geo_drift_max_km, rate_store,
                                                      audit_chain)
        return _new_gate(_dict_policies(policies, strict), options, broadcaster)

    @staticmethod
    @cython.embedsignature(False)
    def from_json_string(json_string, invariants=_NOT_GIVEN, observe_only=False, max_session_actions=None,
                         enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None,
                         broadcaster=None, audit_chain=None, strict=False):
        """from_json_string(json_string, invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, audit_chain=None, strict=False)
--

Builds a gate from a JSON policy document (for policies that cross a
wire boundary). The options are the constructor's, strict included.
Returns a new Gate.

Raises ValueError "policy JSON parse error: ..." (with line and column)."""
        cdef string text = to_text(json_string, "json_string")
        cdef core.GateOptions options = _gate_options(invariants, observe_only, max_session_actions,
                                                      enable_drift, token_signer, geo_drift_max_km, rate_store,
                                                      audit_chain)
        return _new_gate(_json_policies(text, strict), options, broadcaster)

    @staticmethod
    @cython.embedsignature(False)
    def from_json_file(path, invariants=_NOT_GIVEN, observe_only=False, max_session_actions=None,
                       enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None,
                       broadcaster=None, audit_chain=None, strict=False):
        """from_json_file(path, invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, audit_chain=None, strict=False)
--

Builds a gate from a JSON policy file, read whole as UTF-8. The options
are the constructor's, strict included. Returns a new Gate.

Raises ValueError "cannot read JSON policy file 'PATH': ..." when the file
cannot be read or is not UTF-8, or "policy JSON parse error: ..."."""
        cdef bytes encoded = _fs_path(path, "path")
        cdef core.GateOptions options = _gate_options(invariants, observe_only, max_session_actions,
                                                      enable_drift, token_signer, geo_drift_max_km, rate_store,
                                                      audit_chain)
        cdef string text = _utf8(_read_policy_file(encoded, "JSON"))
        return _new_gate(_json_policies(text, strict), options, broadcaster)

    @staticmethod
    @cython.embedsignature(False)
    def from_toml_file(path, invariants=_NOT_GIVEN, observe_only=False, max_session_actions=None,
                       enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None,
                       broadcaster=None, audit_chain=None, strict=False):
        """from_toml_file(path, invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, audit_chain=None, strict=False)
--

Builds a gate from a TOML policy file, read whole as UTF-8 (Gate() takes
the document's text, not a path). The options are the constructor's,
strict included. Returns a new Gate.

Raises ValueError "cannot read TOML policy file 'PATH': ..." when the file
cannot be read or is not UTF-8, or "policy parse error: ..."."""
        cdef bytes encoded = _fs_path(path, "path")
        cdef core.GateOptions options = _gate_options(invariants, observe_only, max_session_actions,
                                                      enable_drift, token_signer, geo_drift_max_km, rate_store,
                                                      audit_chain)
        cdef string text = _utf8(_read_policy_file(encoded, "TOML"))
        return _new_gate(_toml_policies(text, strict), options, broadcaster)

    def __dealloc__(self):
        # The gate may be the last holder of a managed audit chain, whose
        # release waits for its worker's final drain: done without the GIL.
        with nogil:
            self.handle.gate.reset()
            self.handle.policy.reset()

    def evaluate(self, ctx):
        """Evaluates an action context and returns a Verdict: Permit (with a
30-second permit token, signed when the gate has a token signer), Refuse
or Invalidate. A decision never raises: store and signer failures become
refusals.

With observe_only=True the chain still runs in full and refuse/invalidate
outcomes are still logged, published and audited, but the verdict returned
here is always Permit.

Raises TypeError when ctx is not an ActionContext."""
        if type(ctx) is not ActionContext:
            _wrong_type("ctx", "ActionContext", ctx)
        cdef Verdict verdict = Verdict.__new__(Verdict)
        if self.handle.waits_on_network:
            verdict.verdict = _evaluate_without_gil(self.handle, (<ActionContext>ctx).ctx)
        else:
            verdict.verdict = self.handle.gate.get().evaluate((<ActionContext>ctx).ctx)
        _hand_over_log_events()
        return verdict

    def reload(self, policy_toml, *, strict=False):
        """Parses a new TOML policy set and swaps it in atomically.

Evaluations already running finish with the set they started with; rate
limit counts carry over. An empty document is valid and refuses every
action (a kill switch). strict and the logging of problems are the
constructor's. reload_json and reload_dict take the other forms.

Raises ValueError "policy parse error: ..." (or "policy check failed:"
with strict); the running set then stays in place."""
        cdef string text = to_text(policy_toml, "policy_toml")
        self._swap(_toml_policies(text, strict))

    def reload_json(self, json_string, *, strict=False):
        """reload for a JSON policy document, as from_json_string reads it.

Raises ValueError "policy JSON parse error: ..." (or "policy check
failed:" with strict); the running set then stays in place."""
        cdef string text = to_text(json_string, "json_string")
        self._swap(_json_policies(text, strict))

    def reload_dict(self, policies, *, strict=False):
        """reload for a Python mapping, as from_dict reads it.

Raises ValueError "policy dict parse error: ..." (or "policy check
failed:" with strict); the running set then stays in place."""
        self._swap(_dict_policies(policies, strict))

    cdef _swap(self, const core.PolicySet& policies):
        self.handle.policy.get().reload(policies)
        _hand_over_log_events()

    def explain(self, ctx, *, at=None):
        """Explains what evaluate(ctx) would decide, and why, without deciding:
returns an Explanation whose verdict is the Verdict evaluate would return
and whose steps are every evaluator, policy, condition, drift detector and
invariant looked at, in order, each with whether it held and what was
seen (rate-limit counts, session age, distances, parameter values).

Nothing happens: no rate-limit event is recorded (the counts shown include
the one evaluate would record), nothing is published, signed, audited or
logged. A Permit's token is unsigned and proves nothing.

at: evaluate as if at that time, an aware datetime or Unix seconds (int or
float); the clock and the context's time stamp both read it. None: now.

Raises TypeError when ctx is not an ActionContext or at is of another
type, ValueError for a naive datetime or a time out of range."""
        if type(ctx) is not ActionContext:
            _wrong_type("ctx", "ActionContext", ctx)
        cdef optional[core.UtcTime] when = _explain_time(at)
        cdef Explanation out = Explanation.__new__(Explanation)
        cdef core.ActionContext context
        if self.handle.waits_on_network:
            # The rate-limit counts come from Redis: as evaluate does.
            context = (<ActionContext>ctx).ctx
            with nogil:
                out.explanation = self.handle.gate.get().explain(context, when)
        else:
            out.explanation = self.handle.gate.get().explain((<ActionContext>ctx).ctx, when)
        return out

    @property
    def evaluator_count(self):
        """Number of evaluators in the chain."""
        return self.handle.gate.get().evaluator_count()


# Redis may take a while: other threads run meanwhile. The context is a
# copy, since with_param on another thread could change the original.
cdef core.Verdict _evaluate_without_gil(const core.GateHandle& handle, core.ActionContext context) except *:
    cdef core.Verdict verdict
    with nogil:
        verdict = handle.gate.get().evaluate(context)
    return verdict


cdef int _accept_problems(const vector[core.PolicyProblem]& problems, object strict) except -1:
    """A strict gate refuses a document with problems; another logs each
    once, now, instead of meeting it at every evaluation."""
    if problems.empty():
        return 0
    cdef size_t i
    if to_bool(strict, "strict"):
        lines = [_text(core.problem_text(problems[i])) for i in range(problems.size())]
        raise ValueError("policy check failed:\n" + "\n".join(lines))
    core.log_policy_problems(problems)
    _hand_over_log_events()
    return 0


cdef core.PolicySet _toml_policies(const string& text, object strict) except *:
    cdef core.Result[core.PolicySet, core.PolicyError] loaded = core.policy_set_from_toml(text)
    if not loaded.has_value():
        error = _text(loaded.error().to_string())
        shown = _text(text)
        if "\n" not in shown and shown.strip().lower().endswith((".toml", ".json")):
            # Gate("/etc/policies.toml") parses the path as a document.
            raise ValueError(error + " (this is the document's text: for a file, use "
                             "Gate.from_toml_file or Gate.from_json_file)")
        raise ValueError(error)
    _accept_problems(core.check_policy_toml(text), strict)
    return move(loaded.value())


cdef core.PolicySet _json_policies(const string& text, object strict) except *:
    cdef core.Result[core.PolicySet, core.PolicyError] loaded = core.policy_set_from_json(text)
    if not loaded.has_value():
        raise_value_error("policy JSON parse error: ", loaded.error().text)
    _accept_problems(core.check_policy_json(text), strict)
    return move(loaded.value())


cdef core.PolicySet _dict_policies(object document, object strict) except *:
    cdef core.Value tree
    try:
        tree = _tree_from_python(document, 0)
    except ValueError as exc:
        raise ValueError(f"policy dict parse error: {exc}") from None
    cdef core.Result[core.PolicySet, core.PolicyError] loaded = core.policy_set_from_value(tree)
    if not loaded.has_value():
        raise_value_error("policy dict parse error: ", loaded.error().text)
    _accept_problems(core.check_policy_value(tree), strict)
    return move(loaded.value())


cdef str _read_policy_file(bytes encoded, str form):
    # Opened by its decoded name (what os.fsdecode gives), which the error
    # text shows.
    shown = PyUnicode_DecodeFSDefaultAndSize(encoded, len(encoded))
    try:
        with open(shown, "rb") as file:
            return file.read().decode("utf-8")
    except (OSError, UnicodeDecodeError) as exc:
        raise ValueError(f"cannot read {form} policy file '{shown}': {exc}") from None


_EPOCH = datetime.datetime(1970, 1, 1, tzinfo=datetime.timezone.utc)


cdef optional[core.UtcTime] _explain_time(object at) except *:
    cdef optional[core.UtcTime] out
    if at is None:
        return out
    if isinstance(at, datetime.datetime):
        if at.tzinfo is None or at.utcoffset() is None:
            raise ValueError("at: a datetime must be aware (give it a tzinfo)")
        seconds, micros = divmod((at - _EPOCH) // datetime.timedelta(microseconds=1), 1_000_000)
        nanos = micros * 1000
    elif isinstance(at, bool) or not isinstance(at, (int, float)):
        _wrong_type("at", "datetime, int, float or None", at)
    elif isinstance(at, int):
        seconds, nanos = at, 0
    else:
        if not math.isfinite(at):
            raise ValueError(f"at: {at} is not a time")
        seconds = math.floor(at)
        nanos = min(int(round((at - seconds) * 1e9)), 999_999_999)
    if -0x8000000000000000 <= seconds <= 0x7FFFFFFFFFFFFFFF:
        out = core.UtcTime.from_unix(<int64_t>seconds, <uint32_t>nanos)
    if not out.has_value():
        raise ValueError(f"at: {at} is out of the representable range")
    return out


# The record a GeoLocation or DeviceFingerprint argument holds (borrowed: valid
# while the caller holds `value`).
cdef const core.GeoLocation* _geo_arg(object value, str arg) except NULL:
    if type(value) is not GeoLocation:
        _wrong_type(arg, "GeoLocation or None", value)
    return &(<GeoLocation>value).geo


cdef const core.DeviceFingerprint* _device_arg(object value, str arg) except NULL:
    if type(value) is not DeviceFingerprint:
        _wrong_type(arg, "DeviceFingerprint or None", value)
    return &(<DeviceFingerprint>value).device


cdef inline int _give_text(optional[string]& field, object value, str arg) except -1:
    # Moved in: a copy of a text too long for the small-string buffer (a
    # session id) costs an allocation.
    cdef string text = to_text(value, arg)
    field = move(text)
    return 0


cdef double _number_of(object value) except? -1.0:
    # Raises TypeError when value is no number. One too large for a double
    # becomes the infinity it rounds to, which the core refuses.
    try:
        return PyFloat_AsDouble(value)
    except OverflowError:
        return INFINITY if value > 0 else -INFINITY


cdef int _add_params(core.ContextInput& input, object params) except -1:
    if not isinstance(params, dict):
        _wrong_type("params", "dict or None", params)
    cdef string key
    for name, value in (<dict>params).items():
        key = to_text(name, "params")
        if type(value) is float:  # the common case, without the conversion's exception handling
            input.params[key] = core.Value(<double>value)
            continue
        try:
            input.params[key] = core.Value(_number_of(value))
        except TypeError:
            _wrong_type("params", "float", value)
    return 0


cdef object _optional_ip_text(const optional[core.IpAddr]& ip):
    return _text(ip.value().to_string()) if ip.has_value() else None


cdef object _geo_of(const optional[core.GeoLocation]& geo):
    if not geo.has_value():
        return None
    cdef GeoLocation out = GeoLocation.__new__(GeoLocation)
    out.geo = geo.value()
    return out


cdef object _device_of(const optional[core.DeviceFingerprint]& device):
    if not device.has_value():
        return None
    cdef DeviceFingerprint out = DeviceFingerprint.__new__(DeviceFingerprint)
    out.device = device.value()
    return out


@cython.final
@cython.auto_pickle(False)
cdef class ActionContext:
    """ActionContext(principal_id, principal_kind, action_name, roles=..., resource=None, params=None, ip=None, session_id=None, current_geo=None, origin_geo=None, origin_ip=None, device=None, origin_device=None, session_started_at=None, action_count=None)
--

Action context passed from Python to the native gate: who acts, what
action on which resource with which parameters, from where, and what is
known of the session. What it holds is readable through its properties;
only with_param changes it.

principal_kind: "user", "agent", "service", "scheduler" or "external".
params: a dict of finite numbers (use with_param for text parameters).
ip, origin_ip: IPv4 or IPv6 text. session_id: a UUID text (any of the
usual forms); absent gives a random one. session_started_at: Unix seconds
(default now); action_count: actions of the session so far (default 0).
The origin_* values and session_started_at/action_count describe the
session for the drift detectors; the gate keeps no sessions of its own.

A value the gate cannot read is refused, never dropped: raises ValueError,
checked in this order, "unknown principal kind: KIND",
"session_started_at: VALUE is not a valid unix timestamp", "parameter
'KEY' must be a finite number, got nan|inf|-inf" (an integer too large for
a double counts as the infinity it rounds to), "ip not an IP address: 'TEXT'", "session_id not a
UUID: ..." or "origin_ip not an IP address: 'TEXT'"."""

    cdef core.ActionContext ctx

    def __init__(self, principal_id, principal_kind, action_name, roles=_NOT_GIVEN, resource=None, params=None,
                 ip=None, session_id=None, current_geo=None, origin_geo=None, origin_ip=None, device=None,
                 origin_device=None, session_started_at=None, action_count=None):
        cdef core.ContextInput input
        input.principal_id = to_text(principal_id, "principal_id")
        input.principal_kind = to_text(principal_kind, "principal_kind")
        input.action_name = to_text(action_name, "action_name")
        if roles is not _NOT_GIVEN:
            input.roles = to_text_list(roles, "roles")
        if resource is not None:
            _give_text(input.resource, resource, "resource")
        if params is not None:
            _add_params(input, params)
        if ip is not None:
            _give_text(input.ip, ip, "ip")
        if session_id is not None:
            _give_text(input.session_id, session_id, "session_id")
        if current_geo is not None:
            input.current_geo = _geo_arg(current_geo, "current_geo")[0]
        if origin_geo is not None:
            input.origin_geo = _geo_arg(origin_geo, "origin_geo")[0]
        if origin_ip is not None:
            _give_text(input.origin_ip, origin_ip, "origin_ip")
        if device is not None:
            input.device = _device_arg(device, "device")[0]
        if origin_device is not None:
            input.origin_device = _device_arg(origin_device, "origin_device")[0]
        if session_started_at is not None:
            input.session_started_at = to_i64(session_started_at, "session_started_at")
        if action_count is not None:
            input.action_count = to_u64(action_count, "action_count")

        cdef core.Result[core.ActionContext, core.InputError] built = core.build_context(move(input))
        if not built.has_value():
            raise_value_error("", built.error().message)
        self.ctx = move(built.value())

    def with_param(self, key, value):
        """Adds or replaces one parameter for policy and invariant checks.

A str value is stored as text (what param_in compares); numbers, and
anything else with __float__ or __index__ (booleans included), as numbers (what
param_max, param_min and invariants compare); anything else as the text of
str(value). Returns None.

Raises ValueError "parameter 'KEY' must be a finite number, got
nan|inf|-inf" for NaN, an infinity or an integer too large for a double
(the infinity it rounds to); the context then keeps the value it had."""
        cdef string name = to_text(key, "key")
        cdef string text
        if type(value) is str:  # a plain str never converts to float: skip the failed attempt
            text = _utf8(<str>value)
            core.set_param(self.ctx, move(name), move(text))
            return
        cdef double number
        if type(value) is float:  # nor needs a float the conversion's exception handling
            number = <double>value
        else:
            try:
                number = _number_of(value)
            except TypeError:
                text = _utf8(value if isinstance(value, str) else str(value))
                core.set_param(self.ctx, move(name), move(text))
                return
        cdef core.InputStatus status = core.set_param(self.ctx, move(name), number)
        if not status.has_value():
            raise_value_error("", status.error().message)

    @property
    def principal_id(self):
        """Who acts."""
        return _text(self.ctx.principal_id)

    @property
    def principal_kind(self):
        """"user", "agent", "service", "scheduler" or "external"."""
        return _view_text(core.to_string(self.ctx.principal_kind))

    @property
    def action_name(self):
        """The action requested."""
        return _text(self.ctx.action_name)

    @property
    def roles(self):
        """The principal's roles, in the given order (a new list)."""
        return [_text(role) for role in self.ctx.roles]

    @property
    def resource(self):
        """What the action is applied to, or None."""
        return _optional_text(self.ctx.resource)

    @property
    def params(self):
        """The parameters as a new dict: numbers as float, texts as str."""
        out = {}
        for entry in self.ctx.params:
            out[_text(entry.first)] = (entry.second.number_as_double() if entry.second.is_number()
                                       else _text(entry.second.as_string()))
        return out

    @property
    def ip(self):
        """The address the action comes from (normalised text), or None."""
        return _optional_ip_text(self.ctx.ip)

    @property
    def session_id(self):
        """The session's id (lowercase hyphenated UUID)."""
        return _text(self.ctx.session.session_id.to_string())

    @property
    def current_geo(self):
        """Where the action comes from (a new GeoLocation), or None."""
        return _geo_of(self.ctx.current_geo)

    @property
    def origin_geo(self):
        """Where the session started (a new GeoLocation), or None."""
        return _geo_of(self.ctx.session.origin_geo)

    @property
    def origin_ip(self):
        """The address the session started from (normalised text), or None."""
        return _optional_ip_text(self.ctx.session.origin_ip)

    @property
    def device(self):
        """The device the action comes from (a new DeviceFingerprint), or None."""
        return _device_of(self.ctx.device)

    @property
    def origin_device(self):
        """The device the session started from (a new DeviceFingerprint), or None."""
        return _device_of(self.ctx.session.origin_device)

    @property
    def session_started_at(self):
        """When the session began, in Unix seconds."""
        return self.ctx.session.started_at.unix_seconds()

    @property
    def action_count(self):
        """The session's actions so far."""
        return self.ctx.session.action_count

    @property
    def evaluation_id(self):
        """The id this evaluation carries in tokens and audit entries (UUID text)."""
        return _text(self.ctx.evaluation_id.to_string())

    @property
    def timestamp(self):
        """When the context was built, in Unix seconds."""
        return self.ctx.timestamp.unix_seconds()

    def __repr__(self):
        return f"ActionContext(principal={self.principal_id}, action={self.action_name}, session={self.session_id})"


@cython.final
@cython.auto_pickle(False)
cdef class GeoLocation:
    """GeoLocation(country_code, region=None, city=None, latitude=None, longitude=None)
--

Geographic location used by the tolerant geographic drift check. Only
country_code is required; latitude and longitude enable Haversine
distances (needed when a maximum distance is set); region and city are
free text for violation messages."""

    cdef core.GeoLocation geo

    def __init__(self, country_code, region=None, city=None, latitude=None, longitude=None):
        self.geo.country_code = to_text(country_code, "country_code")
        self.geo.region = to_optional_text(region, "region")
        self.geo.city = to_optional_text(city, "city")
        self.geo.latitude = to_optional_float(latitude, "latitude")
        self.geo.longitude = to_optional_float(longitude, "longitude")

    def distance_km(self, other):
        """Haversine distance in kilometres to another GeoLocation, as a float;
None when either side lacks a latitude or a longitude."""
        if type(other) is not GeoLocation:
            _wrong_type("other", "GeoLocation", other)
        cdef optional[double] distance = self.geo.distance_km((<GeoLocation>other).geo)
        return distance.value() if distance.has_value() else None

    @property
    def country_code(self):
        """Country code."""
        return _text(self.geo.country_code)

    @property
    def region(self):
        """Region, or None."""
        return _text(self.geo.region.value()) if self.geo.region.has_value() else None

    @property
    def city(self):
        """City, or None."""
        return _text(self.geo.city.value()) if self.geo.city.has_value() else None

    @property
    def latitude(self):
        """Latitude in degrees, or None."""
        return self.geo.latitude.value() if self.geo.latitude.has_value() else None

    @property
    def longitude(self):
        """Longitude in degrees, or None."""
        return self.geo.longitude.value() if self.geo.longitude.has_value() else None

    def __repr__(self):
        return _text(core.geo_repr(self.geo))


@cython.final
@cython.auto_pickle(False)
cdef class DeviceFingerprint:
    """DeviceFingerprint(hash, description=None)
--

A stable hash identifying a caller's device, passed through the device= and
origin_device= keywords of ActionContext for the device drift check;
description is free text used in violation messages."""

    cdef core.DeviceFingerprint device

    def __init__(self, hash, description=None):
        self.device.hash = to_text(hash, "hash")
        self.device.description = to_optional_text(description, "description")

    @property
    def hash(self):
        """The device hash."""
        return _text(self.device.hash)

    @property
    def description(self):
        """Free-text description, or None."""
        return _text(self.device.description.value()) if self.device.description.has_value() else None

    def __repr__(self):
        if self.device.description.has_value():
            return f"DeviceFingerprint(hash={self.hash}, description={self.description})"
        return f"DeviceFingerprint(hash={self.hash})"


cdef enum:
    _PERMIT = 0
    _REFUSE = 1
    _INVALIDATE = 2


@cython.final
@cython.auto_pickle(False)
cdef class Verdict:
    """The gate verdict returned to Python by Gate.evaluate: kind is "permit",
"refuse" or "invalidate"; code, reason and evaluator say why; a Permit
carries its permit_token. Not constructible from Python."""

    cdef core.Verdict verdict

    def __init__(self):
        raise TypeError("cannot create 'Verdict' instances")

    @property
    def kind(self):
        """"permit", "refuse" or "invalidate"."""
        return ("permit", "refuse", "invalidate")[self.verdict.index()]

    @property
    def reason(self):
        """Refusal or invalidation reason; None for a Permit."""
        cdef size_t kind = self.verdict.index()
        if kind == _REFUSE:
            return _text(core.verdict_refuse(self.verdict).reason)
        if kind == _INVALIDATE:
            return _text(core.verdict_scope(self.verdict).reason)
        return None

    @property
    def code(self):
        """Refusal code, None unless refused: "POLICY_DENIED", "NO_POLICY_MATCH",
"DRIFT_DETECTED", "INVARIANT_VIOLATION", "SESSION_INVALID" or
"IDENTITY_FAILED"."""
        if self.verdict.index() == _REFUSE:
            return _view_text(core.to_string(core.verdict_refuse(self.verdict).code))
        return None

    @property
    def token_id(self):
        """The permit token's id; None unless permitted."""
        if self.verdict.index() == _PERMIT:
            return _text(core.verdict_token(self.verdict).token_id.to_string())
        return None

    @property
    def evaluator(self):
        """The refusing or invalidating evaluator ("policy", "drift",
"invariants" or "gate"); None for a Permit."""
        cdef size_t kind = self.verdict.index()
        if kind == _REFUSE:
            return _text(core.verdict_refuse(self.verdict).evaluator)
        if kind == _INVALIDATE:
            return _text(core.verdict_scope(self.verdict).evaluator)
        return None

    @property
    def policy(self):
        """The name of the policy whose effect decided: the permit policy of a
Permit, the refuse policy of a POLICY_DENIED Refuse. None when no policy
did: no policy matched, another evaluator decided, or observe-only
answered Permit for an action it would have blocked."""
        cdef core.PolicyName policy = core.deciding_policy(self.verdict)
        return _text(policy.text()) if <cbool>policy else None

    @property
    def is_permit(self):
        """True for a Permit."""
        return self.verdict.index() == _PERMIT

    @property
    def is_refuse(self):
        """True for a Refuse."""
        return self.verdict.index() == _REFUSE

    @property
    def is_invalidate(self):
        """True for an Invalidate."""
        return self.verdict.index() == _INVALIDATE

    @property
    def permit_token(self):
        """The full PermitToken (with its signature) for a Permit; None otherwise."""
        if self.verdict.index() != _PERMIT:
            return None
        cdef PermitToken token = PermitToken.__new__(PermitToken)
        token.token = core.verdict_token(self.verdict)
        return token

    @property
    def scope(self):
        """The InvalidationScope of an Invalidate (exactly what the gate
broadcast); None for a Permit or a Refuse."""
        if self.verdict.index() != _INVALIDATE:
            return None
        return scope_to_python(core.verdict_scope(self.verdict))

    @property
    def signature(self):
        """The permit token's signature bytes; None when not permitted or unsigned."""
        if self.verdict.index() != _PERMIT or not core.has_signature(core.verdict_token(self.verdict)):
            return None
        return <bytes>core.signature_bytes(core.verdict_token(self.verdict))

    def __repr__(self):
        cdef size_t kind = self.verdict.index()
        if kind == _PERMIT:
            return f"Verdict.Permit(token={self.token_id})"
        if kind == _REFUSE:
            return f"Verdict.Refuse(evaluator={self.evaluator}, reason={self.reason})"
        return f"Verdict.Invalidate(reason={self.reason})"


@cython.final
@cython.auto_pickle(False)
cdef class PermitToken:
    """PermitToken(token_id, evaluation_id, issued_at, expires_at, action_name, signature=None)
--

A permit token, proof that the gate ran and permitted an action. Obtained
from a Permit verdict's permit_token, or rebuilt on a verifier from its wire
fields; signature carries the signer's envelope bytes. token_id and
evaluation_id are UUID texts, issued_at and expires_at Unix seconds.

The signature covers the token's ids, times and action name only. Checking
a signature does not check the expiry: a verifier compares expires_at with
its clock itself.

Raises ValueError "token_id not a UUID: ...", "evaluation_id not a UUID:
...", "issued_at out of range" or "expires_at out of range"."""

    cdef core.PermitToken token

    def __init__(self, token_id, evaluation_id, issued_at, expires_at, action_name, signature=None):
        cdef string token_text = to_text(token_id, "token_id")
        cdef string evaluation_text = to_text(evaluation_id, "evaluation_id")
        cdef int64_t issued = to_i64(issued_at, "issued_at")
        cdef int64_t expires = to_i64(expires_at, "expires_at")
        cdef core.PermitToken token
        token.action_name = to_text(action_name, "action_name")
        if signature is not None:
            core.set_signature(token, to_byte_sequence(signature, "signature"))

        cdef core.Result[core.Uuid, string] parsed = core.Uuid.parse(token_text)
        if not parsed.has_value():
            raise_value_error("token_id not a UUID: ", parsed.error())
        token.token_id = parsed.value()
        parsed = core.Uuid.parse(evaluation_text)
        if not parsed.has_value():
            raise_value_error("evaluation_id not a UUID: ", parsed.error())
        token.evaluation_id = parsed.value()
        cdef optional[core.UtcTime] time = core.UtcTime.from_unix(issued, 0)
        if not time.has_value():
            raise ValueError("issued_at out of range")
        token.issued_at = time.value()
        time = core.UtcTime.from_unix(expires, 0)
        if not time.has_value():
            raise ValueError("expires_at out of range")
        token.expires_at = time.value()
        self.token = move(token)

    @property
    def token_id(self):
        """The token's id (lowercase hyphenated UUID)."""
        return _text(self.token.token_id.to_string())

    @property
    def evaluation_id(self):
        """The id of the evaluation that issued it."""
        return _text(self.token.evaluation_id.to_string())

    @property
    def issued_at(self):
        """Issue time in Unix seconds."""
        return self.token.issued_at.unix_seconds()

    @property
    def expires_at(self):
        """Expiry time in Unix seconds (30 seconds after issue)."""
        return self.token.expires_at.unix_seconds()

    @property
    def action_name(self):
        """The permitted action."""
        return _text(self.token.action_name)

    @property
    def signature(self):
        """The signature bytes, or None when unsigned."""
        return <bytes>core.signature_bytes(self.token) if core.has_signature(self.token) else None

    def canonical_bytes(self):
        """The exact bytes a token signer signs, as bytes: both ids (16 bytes
each), issue and expiry times (8 bytes each, little-endian Unix seconds),
then the action name in UTF-8. For diagnostics and custom signers."""
        return <bytes>core.canonical_bytes(self.token)

    def __repr__(self):
        signed = "true" if core.has_signature(self.token) else "false"
        return f"PermitToken(token_id={self.token_id}, action={self.action_name}, signed={signed})"


@cython.final
@cython.auto_pickle(False)
cdef class InvalidationScope:
    """Python view of a core invalidation scope: the fan-out target (a session,
a principal or a role) and the reason an evaluator gave."""

    cdef core.InvalidationScope scope

    def __init__(self):
        raise TypeError("cannot create 'InvalidationScope' instances")

    @property
    def target_kind(self):
        """"session", "principal" or "role"."""
        return _view_text(self.scope.target.kind_name())

    @property
    def target_id(self):
        """The session UUID, the principal id or the role name."""
        return _text(self.scope.target.id_text())

    @property
    def reason(self):
        """Why the authority was withdrawn."""
        return _text(self.scope.reason)

    @property
    def evaluator(self):
        """The evaluator that invalidated."""
        return _text(self.scope.evaluator)

    def __repr__(self):
        return (f"InvalidationScope(target_kind={self.target_kind}, target_id={self.target_id}, "
                f"evaluator={self.evaluator})")


cdef InvalidationScope scope_to_python(const core.InvalidationScope& scope):
    cdef InvalidationScope out = InvalidationScope.__new__(InvalidationScope)
    out.scope = scope
    return out


cdef dict _verdict_dict(Verdict verdict):
    return {"kind": verdict.kind, "reason": verdict.reason, "code": verdict.code,
            "evaluator": verdict.evaluator, "policy": verdict.policy, "token_id": verdict.token_id}


@cython.final
@cython.auto_pickle(False)
cdef class ExplanationStep:
    """One step of an Explanation: something the gate looked at. kind is
"gate" (the chain's own checks: "session", "token", "broadcast",
"observe_only"), "evaluator", "policy", "condition", "detector" or
"invariant"; name names it (a condition by its key); held tells whether it
held (a condition or invariant held, a policy applied, an evaluator
permitted, a detector saw no drift), None for a gate step that only tells
what evaluate would do; reason is what was seen, with its figures. Not
constructible from Python."""

    cdef core.ExplainStep step

    def __init__(self):
        raise TypeError("cannot create 'ExplanationStep' instances")

    @property
    def kind(self):
        """"gate", "evaluator", "policy", "condition", "detector" or "invariant"."""
        return _text(core.step_kind(self.step))

    @property
    def evaluator(self):
        """The evaluator that looked ("policy", "drift", "invariants"), or "gate"."""
        return _text(self.step.evaluator)

    @property
    def policy(self):
        """The policy of a policy or condition step; None otherwise."""
        return _text(self.step.policy.value()) if self.step.policy.has_value() else None

    @property
    def name(self):
        """What was looked at: an evaluator, policy, detector or invariant name, a
condition key, or the gate check's name."""
        return _text(self.step.name)

    @property
    def held(self):
        """True or False; None for a gate step that only tells what would happen."""
        return self.step.held.value() if self.step.held.has_value() else None

    @property
    def reason(self):
        """What was seen, with its figures."""
        return _text(self.step.reason)

    def to_dict(self):
        """The step as a dict of its six properties (JSON-serialisable)."""
        return {"kind": self.kind, "evaluator": self.evaluator, "policy": self.policy, "name": self.name,
                "held": self.held, "reason": self.reason}

    def __repr__(self):
        return f"ExplanationStep(kind={self.kind}, name={self.name}, held={self.held})"


@cython.final
@cython.auto_pickle(False)
cdef class Explanation:
    """What Gate.explain found: verdict is the Verdict evaluate would return,
steps what led there, in order. str() gives a readable trace, to_dict() a
JSON-serialisable dict. Not constructible from Python."""

    cdef core.Explanation explanation

    def __init__(self):
        raise TypeError("cannot create 'Explanation' instances")

    @property
    def verdict(self):
        """The Verdict evaluate would return (a Permit's token unsigned)."""
        cdef Verdict verdict = Verdict.__new__(Verdict)
        verdict.verdict = self.explanation.verdict
        return verdict

    @property
    def steps(self):
        """The steps, in the order they were looked at, as a list of ExplanationStep."""
        cdef list out = []
        cdef ExplanationStep step
        cdef size_t i
        for i in range(self.explanation.steps.size()):
            step = ExplanationStep.__new__(ExplanationStep)
            step.step = self.explanation.steps[i]
            out.append(step)
        return out

    def to_dict(self):
        """{"verdict": {kind, reason, code, evaluator, policy, token_id},
"steps": [{kind, evaluator, policy, name, held, reason}, ...]}."""
        return {"verdict": _verdict_dict(self.verdict), "steps": [step.to_dict() for step in self.steps]}

    def __str__(self):
        return _text(self.explanation.to_string())

    def __repr__(self):
        return f"Explanation(verdict={self.verdict!r}, steps={self.explanation.steps.size()})"


@cython.embedsignature(False)
def _test_gate(document, is_json, at=None, invariants=_NOT_GIVEN, max_session_actions=None, enable_drift=True,
               geo_drift_max_km=None):
    """_test_gate(document, is_json, at=None, invariants=..., max_session_actions=None, enable_drift=True, geo_drift_max_km=None)
--

For ambrel test: a gate of the TOML (or, with is_json, JSON) document
whose every component reads `at` (as Gate.explain takes it) as the time,
so that the requests of a test case are counted at the case's time. None:
the real clock. Problems of the document are logged, as by Gate()."""
    cdef string text = to_text(document, "document")
    cdef core.GateOptions options = _gate_options(invariants, False, max_session_actions, enable_drift, None,
                                                  geo_drift_max_km, None, None)
    cdef optional[core.UtcTime] when = _explain_time(at)
    if when.has_value():
        core.set_fixed_clock(options, when.value())
    if is_json:
        return _new_gate(_json_policies(text, False), options, None)
    return _new_gate(_toml_policies(text, False), options, None)
