# The gate-facing classes: Gate, ActionContext, GeoLocation,
# DeviceFingerprint, Verdict, PermitToken and InvalidationScope.

from libcpp.utility cimport move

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
    """Gate(policy_toml, invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, audit_chain=None)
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
                  broadcaster=None, audit_chain=None):
        if policy_toml is _INTERNAL:
            return
        cdef string text = to_text(policy_toml, "policy_toml")
        cdef core.GateOptions options = _gate_options(invariants, observe_only, max_session_actions,
                                                      enable_drift, token_signer, geo_drift_max_km, rate_store,
                                                      audit_chain)
        cdef core.PolicySet policies
        cdef string error
        if not core.policy_from_toml(text, policies, error):
            raise_value_error("", error)
        self.handle = _assemble_gate(policies, options, broadcaster)

    @staticmethod
    @cython.embedsignature(False)
    def from_dict(policies, invariants=_NOT_GIVEN, observe_only=False, max_session_actions=None,
                  enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None,
                  broadcaster=None, audit_chain=None):
        """from_dict(policies, invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, audit_chain=None)
--

Builds a gate from a Python mapping with the vocabulary of the TOML form:
{"policies": [{"name": ..., "effect": ..., "conditions": [...]}]}, made of
dicts, lists, tuples, str, int, float, bool and None. The options are the
constructor's. Returns a new Gate.

Raises ValueError "policy dict parse error: ..." for a field outside the
schema, a value that does not convert (a non-str key, another type) or
nesting deeper than 128 levels."""
        cdef core.GateOptions options = _gate_options(invariants, observe_only, max_session_actions,
                                                      enable_drift, token_signer, geo_drift_max_km, rate_store,
                                                      audit_chain)
        cdef core.Value tree
        try:
            tree = _tree_from_python(policies, 0)
        except ValueError as exc:
            raise ValueError(f"policy dict parse error: {exc}") from None
        cdef core.PolicySet parsed
        cdef string error
        if not core.policy_from_value(tree, parsed, error):
            raise_value_error("policy dict parse error: ", error)
        return _new_gate(parsed, options, broadcaster)

    @staticmethod
    @cython.embedsignature(False)
    def from_json_string(json_string, invariants=_NOT_GIVEN, observe_only=False, max_session_actions=None,
                         enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None,
                         broadcaster=None, audit_chain=None):
        """from_json_string(json_string, invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, audit_chain=None)
--

Builds a gate from a JSON policy document (for policies that cross a
wire boundary). The options are the constructor's. Returns a new Gate.

Raises ValueError "policy JSON parse error: ..." (with line and column)."""
        cdef string text = to_text(json_string, "json_string")
        cdef core.GateOptions options = _gate_options(invariants, observe_only, max_session_actions,
                                                      enable_drift, token_signer, geo_drift_max_km, rate_store,
                                                      audit_chain)
        return _gate_from_json(text, options, broadcaster)

    @staticmethod
    @cython.embedsignature(False)
    def from_json_file(path, invariants=_NOT_GIVEN, observe_only=False, max_session_actions=None,
                       enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None,
                       broadcaster=None, audit_chain=None):
        """from_json_file(path, invariants=..., observe_only=False, max_session_actions=None, enable_drift=True, token_signer=None, geo_drift_max_km=None, rate_store=None, broadcaster=None, audit_chain=None)
--

Builds a gate from a JSON policy file, read whole as UTF-8. The options
are the constructor's. Returns a new Gate.

Raises ValueError "cannot read JSON policy file 'PATH': ..." when the file
cannot be read or is not UTF-8, or "policy JSON parse error: ..."."""
        cdef bytes encoded = _fs_path(path, "path")
        cdef core.GateOptions options = _gate_options(invariants, observe_only, max_session_actions,
                                                      enable_drift, token_signer, geo_drift_max_km, rate_store,
                                                      audit_chain)
        # Opened by its decoded name (what os.fsdecode gives), which the
        # error text shows.
        shown = PyUnicode_DecodeFSDefaultAndSize(encoded, len(encoded))
        try:
            with open(shown, "rb") as file:
                content = file.read().decode("utf-8")
        except (OSError, UnicodeDecodeError) as exc:
            raise ValueError(f"cannot read JSON policy file '{shown}': {exc}") from None
        return _gate_from_json(_utf8(content), options, broadcaster)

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

    def reload(self, policy_toml):
        """Parses a new TOML policy set and swaps it in atomically.

Evaluations already running finish with the set they started with; rate
limit counts carry over. An empty document is valid and refuses every
action (a kill switch).

Raises ValueError "policy parse error: ..."; the running set then stays
in place."""
        cdef string text = to_text(policy_toml, "policy_toml")
        cdef core.PolicySet policies
        cdef string error
        if not core.policy_from_toml(text, policies, error):
            raise_value_error("", error)
        self.handle.policy.get().reload(policies)
        _hand_over_log_events()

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


cdef Gate _gate_from_json(const string& text, const core.GateOptions& options, object broadcaster):
    cdef core.PolicySet policies
    cdef string error
    if not core.policy_from_json(text, policies, error):
        raise_value_error("policy JSON parse error: ", error)
    return _new_gate(policies, options, broadcaster)


cdef optional[core.GeoLocation] _optional_geo(object value, str arg) except *:
    cdef optional[core.GeoLocation] out
    if value is None:
        return out
    if type(value) is not GeoLocation:
        _wrong_type(arg, "GeoLocation or None", value)
    out = (<GeoLocation>value).geo
    return out


cdef optional[core.DeviceFingerprint] _optional_device(object value, str arg) except *:
    cdef optional[core.DeviceFingerprint] out
    if value is None:
        return out
    if type(value) is not DeviceFingerprint:
        _wrong_type(arg, "DeviceFingerprint or None", value)
    out = (<DeviceFingerprint>value).device
    return out


cdef int _set_params(core.ActionContext& ctx, object params) except -1:
    if not isinstance(params, dict):
        _wrong_type("params", "dict or None", params)
    for key, value in (<dict>params).items():
        core.set_param_number(ctx, to_text(key, "params"), to_float(value, "params"))
    return 0


@cython.final
@cython.auto_pickle(False)
cdef class ActionContext:
    """ActionContext(principal_id, principal_kind, action_name, roles=..., resource=None, params=None, ip=None, session_id=None, current_geo=None, origin_geo=None, origin_ip=None, device=None, origin_device=None, session_started_at=None, action_count=None)
--

Action context passed from Python to the native gate: who acts, what
action on which resource with which parameters, from where, and what is
known of the session.

principal_kind: "user", "agent", "service", "scheduler" or "external".
params: a dict of numbers (use with_param for text parameters).
ip, origin_ip: IPv4 or IPv6 text; a text that does not parse counts as
absent. session_id: a UUID text; absent or not a UUID gives a random one.
session_started_at: Unix seconds (default now); action_count: actions of
the session so far (default 0). The origin_* values and
session_started_at/action_count describe the session for the drift
detectors; the gate keeps no sessions of its own.

Raises ValueError "unknown principal kind: KIND" or
"session_started_at: VALUE is not a valid unix timestamp"."""

    cdef core.ActionContext ctx

    def __init__(self, principal_id, principal_kind, action_name, roles=_NOT_GIVEN, resource=None, params=None,
                 ip=None, session_id=None, current_geo=None, origin_geo=None, origin_ip=None, device=None,
                 origin_device=None, session_started_at=None, action_count=None):
        cdef core.ActionContext ctx = core.new_context()
        ctx.principal_id = to_text(principal_id, "principal_id")
        cdef string kind = to_text(principal_kind, "principal_kind")
        ctx.action_name = to_text(action_name, "action_name")
        if roles is not _NOT_GIVEN:
            ctx.roles = to_text_list(roles, "roles")
        ctx.resource = to_optional_text(resource, "resource")
        if params is not None:
            _set_params(ctx, params)
        if ip is not None:
            ctx.ip = core.parse_ip(to_text(ip, "ip"))
        if session_id is not None:
            ctx.session.session_id = core.session_uuid_or_random(to_text(session_id, "session_id"))
        ctx.current_geo = _optional_geo(current_geo, "current_geo")
        ctx.session.origin_geo = _optional_geo(origin_geo, "origin_geo")
        if origin_ip is not None:
            ctx.session.origin_ip = core.parse_ip(to_text(origin_ip, "origin_ip"))
        ctx.device = _optional_device(device, "device")
        ctx.session.origin_device = _optional_device(origin_device, "origin_device")
        cdef int64_t started_at = 0
        if session_started_at is not None:
            started_at = to_i64(session_started_at, "session_started_at")
        if action_count is not None:
            ctx.session.action_count = to_u64(action_count, "action_count")

        if not core.set_principal_kind(ctx, kind):
            raise ValueError("unknown principal kind: " + _text(kind))
        if session_started_at is not None and not core.set_session_started_at(ctx, started_at):
            raise ValueError(f"session_started_at: {started_at} is not a valid unix timestamp")
        self.ctx = move(ctx)

    def with_param(self, key, value):
        """Adds or replaces one parameter for policy and invariant checks.

A str value is stored as text (what param_in compares); numbers, and
anything else with __float__ or __index__ (booleans included), as numbers (what
param_max, param_min and invariants compare); anything else as the text of
str(value). Returns None."""
        cdef string name = to_text(key, "key")
        cdef double number
        if type(value) is str:  # a plain str never converts to float: skip the failed attempt
            core.set_param_text(self.ctx, name, _utf8(<str>value))
            return
        try:
            number = PyFloat_AsDouble(value)
        except (TypeError, OverflowError):
            core.set_param_text(self.ctx, name, _utf8(value if isinstance(value, str) else str(value)))
        else:
            core.set_param_number(self.ctx, name, number)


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
        return ("permit", "refuse", "invalidate")[core.verdict_kind(self.verdict)]

    @property
    def reason(self):
        """Refusal or invalidation reason; None for a Permit."""
        cdef int kind = core.verdict_kind(self.verdict)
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
        if core.verdict_kind(self.verdict) == _REFUSE:
            return _text(core.refuse_code_name(core.verdict_refuse(self.verdict)))
        return None

    @property
    def token_id(self):
        """The permit token's id; None unless permitted."""
        if core.verdict_kind(self.verdict) == _PERMIT:
            return _text(core.verdict_token(self.verdict).token_id.to_string())
        return None

    @property
    def evaluator(self):
        """The refusing or invalidating evaluator ("policy", "drift",
"invariants" or "gate"); None for a Permit."""
        cdef int kind = core.verdict_kind(self.verdict)
        if kind == _REFUSE:
            return _text(core.verdict_refuse(self.verdict).evaluator)
        if kind == _INVALIDATE:
            return _text(core.verdict_scope(self.verdict).evaluator)
        return None

    @property
    def is_permit(self):
        """True for a Permit."""
        return core.verdict_kind(self.verdict) == _PERMIT

    @property
    def is_refuse(self):
        """True for a Refuse."""
        return core.verdict_kind(self.verdict) == _REFUSE

    @property
    def is_invalidate(self):
        """True for an Invalidate."""
        return core.verdict_kind(self.verdict) == _INVALIDATE

    @property
    def permit_token(self):
        """The full PermitToken (with its signature) for a Permit; None otherwise."""
        if core.verdict_kind(self.verdict) != _PERMIT:
            return None
        cdef PermitToken token = PermitToken.__new__(PermitToken)
        token.token = core.verdict_token(self.verdict)
        return token

    @property
    def signature(self):
        """The permit token's signature bytes; None when not permitted or unsigned."""
        if core.verdict_kind(self.verdict) != _PERMIT or not core.has_signature(core.verdict_token(self.verdict)):
            return None
        return <bytes>core.signature_bytes(core.verdict_token(self.verdict))

    def __repr__(self):
        cdef int kind = core.verdict_kind(self.verdict)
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

        cdef string error
        if not core.parse_uuid(token_text, token.token_id, error):
            raise_value_error("token_id not a UUID: ", error)
        if not core.parse_uuid(evaluation_text, token.evaluation_id, error):
            raise_value_error("evaluation_id not a UUID: ", error)
        if not core.utc_from_unix(issued, token.issued_at):
            raise ValueError("issued_at out of range")
        if not core.utc_from_unix(expires, token.expires_at):
            raise ValueError("expires_at out of range")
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
        return _text(core.target_kind(self.scope))

    @property
    def target_id(self):
        """The session UUID, the principal id or the role name."""
        return _text(core.target_id(self.scope))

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
