# Declarations of the engine's C++ API that the module uses.
from libc.stdint cimport int64_t, uint32_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.map cimport map
from libcpp.memory cimport shared_ptr
from libcpp.optional cimport optional
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.utility cimport pair
from libcpp.vector cimport vector


cdef extern from "ambrel/core/result.h" namespace "ambrel":
    # A value or an error: test has_value() before reading either side.
    cdef cppclass Result[T, E]:
        cbool has_value()
        T& value()
        E& error()


cdef extern from "ambrel/core/error.h" namespace "ambrel":
    cdef cppclass PolicyError:
        string text  # the reader's own message, without the kind's prefix
        string to_string() except +

    cdef cppclass GateError:
        string to_string() except +

    cdef cppclass GateStatus "ambrel::Result<void, ambrel::GateError>":
        cbool has_value()
        GateError& error()


cdef extern from "ambrel/core/uuid.h" namespace "ambrel":
    cdef cppclass Uuid:
        string to_string()

        # Takes std::string_view: a string converts on the C++ side.
        @staticmethod
        Result[Uuid, string] parse(const string& text) except +


cdef extern from "ambrel/core/time.h" namespace "ambrel":
    cdef cppclass UtcTime:
        int64_t unix_seconds()

        # Absent outside the representable range.
        @staticmethod
        optional[UtcTime] from_unix(int64_t seconds, uint32_t nanos)


cdef extern from "ambrel/core/ip.h" namespace "ambrel":
    cdef cppclass IpAddr:
        string to_string()


cdef extern from "ambrel/core/json.h" namespace "ambrel::json":
    cdef cppclass Value:
        Value()
        Value(double number)
        Value(string text) except +
        cbool is_number()
        double number_as_double()
        const string& as_string() except +  # bad_variant_access for another kind


cdef extern from "<functional>":
    cdef cppclass TransparentLess "std::less<>":
        pass


cdef extern from "ambrel/core/action_context.h" namespace "ambrel":
    cdef enum class PrincipalKind:
        kUser
        kAgent
        kService
        kScheduler
        kExternal

    string_view to_string(PrincipalKind kind)

    ctypedef map[string, Value, TransparentLess] Params

    cdef cppclass GeoLocation:
        string country_code
        optional[string] region
        optional[string] city
        optional[double] latitude
        optional[double] longitude
        optional[double] distance_km(const GeoLocation& other)

    cdef cppclass DeviceFingerprint:
        string hash
        optional[string] description

    cdef cppclass SessionState:
        Uuid session_id
        UtcTime started_at
        uint64_t action_count
        optional[IpAddr] origin_ip
        optional[DeviceFingerprint] origin_device
        optional[GeoLocation] origin_geo

    cdef cppclass ActionContext:
        string principal_id
        PrincipalKind principal_kind
        vector[string] roles
        string action_name
        optional[string] resource
        Params params
        SessionState session
        optional[IpAddr] ip
        optional[GeoLocation] current_geo
        optional[DeviceFingerprint] device
        Uuid evaluation_id
        UtcTime timestamp

    cdef cppclass InputError:
        string message

    cdef cppclass InputStatus "ambrel::Result<void, ambrel::InputError>":
        cbool has_value()
        InputError& error()

    cdef cppclass ContextInput:
        string principal_id
        string principal_kind
        string action_name
        vector[string] roles
        optional[string] resource
        Params params
        optional[string] ip
        optional[string] session_id
        optional[GeoLocation] current_geo
        optional[GeoLocation] origin_geo
        optional[string] origin_ip
        optional[DeviceFingerprint] device
        optional[DeviceFingerprint] origin_device
        optional[int64_t] session_started_at
        optional[uint64_t] action_count

    Result[ActionContext, InputError] build_context(ContextInput& input) except +  # takes an rvalue: pass move(input)
    # These take rvalues: pass move(...).
    InputStatus set_param(ActionContext& context, string& key, double number) except +
    void set_param(ActionContext& context, string& key, string& text) except +


cdef extern from "ambrel/core/verdict.h" namespace "ambrel":
    cdef cppclass PermitToken:
        Uuid token_id
        Uuid evaluation_id
        UtcTime issued_at
        UtcTime expires_at
        string action_name

    cdef enum class RefuseCode:
        kIdentityFailed
        kPolicyDenied
        kNoPolicyMatch
        kRateLimitExceeded
        kSessionInvalid
        kInvariantViolation
        kDriftDetected
        kPermitExpired

    string_view to_string(RefuseCode code)

    cdef cppclass Refuse:
        string evaluator
        string reason
        RefuseCode code

    cdef cppclass InvalidationTarget:
        string_view kind_name()
        string id_text() except +

        # Takes std::string_views: a string converts on the C++ side.
        @staticmethod
        Result[InvalidationTarget, InputError] parse(const string& kind, const string& id) except +

    cdef cppclass InvalidationScope:
        string reason
        string evaluator
        InvalidationTarget target

    # The alternative held: 0 Permit, 1 Refuse, 2 Invalidate.
    cdef cppclass Verdict:
        size_t index()

    cdef cppclass PolicyName:
        cbool operator bool()
        const string& text()

    PolicyName deciding_policy(const Verdict& verdict)


cdef extern from "ambrel/core/audit_entry.h" namespace "ambrel":
    cdef cppclass AuditEntry:
        Uuid id
        Uuid evaluation_id
        UtcTime timestamp
        string principal_id
        string action_name
        optional[string] resource
        string verdict
        string verdict_detail
        optional[string] decided_by
        Uuid session_id
        optional[string] ip

    cdef cppclass AuditEntryInput:
        string principal_id
        string action_name
        string verdict
        string verdict_detail
        optional[string] resource
        optional[string] decided_by
        optional[string] ip
        optional[string] evaluation_id
        optional[string] session_id

    Result[AuditEntry, InputError] make_audit_entry(AuditEntryInput input) except +


cdef extern from "ambrel/core/policy.h" namespace "ambrel":
    cdef cppclass PolicySet:
        pass

    # These take std::string_view: a string converts on the C++ side.
    Result[PolicySet, PolicyError] policy_set_from_toml(const string& text) except +
    Result[PolicySet, PolicyError] policy_set_from_json(const string& text) except +
    Result[PolicySet, PolicyError] policy_set_from_value(const Value& tree) except +


cdef extern from "ambrel/core/policy_check.h" namespace "ambrel":
    cdef cppclass PolicyProblem:
        optional[string] policy
        optional[string] condition
        optional[uint32_t] line
        string message

    # These take std::string_view: a string converts on the C++ side.
    vector[PolicyProblem] check_policy_document(const string& text) except +
    vector[PolicyProblem] check_policy_toml(const string& text) except +
    vector[PolicyProblem] check_policy_json(const string& text) except +
    vector[PolicyProblem] check_policy_value(const Value& tree) except +
    string problem_text "ambrel::to_string"(const PolicyProblem& problem) except +
    void log_policy_problems(const vector[PolicyProblem]& problems) except +


cdef extern from "ambrel/core/explain.h" namespace "ambrel":
    cdef cppclass ExplainStep:
        string evaluator
        optional[string] policy
        string name
        optional[cbool] held
        string reason

    cdef cppclass Explanation:
        Verdict verdict
        vector[ExplainStep] steps
        string to_string() except +


cdef extern from "ambrel/core/gate.h" namespace "ambrel":
    cdef cppclass Gate:
        Verdict evaluate(const ActionContext& context) except + nogil
        Explanation explain(const ActionContext& context, optional[UtcTime] at) except + nogil
        size_t evaluator_count()

    cdef cppclass PolicyEvaluator:
        void reload(const PolicySet& policies) except +

    cdef cppclass GateOptions:
        cbool enable_drift
        optional[double] geo_drift_max_km
        optional[uint64_t] max_session_actions
        cbool observe_only


cdef extern from "bridge.h" namespace "ambrel::py":
    cdef cppclass GateHandle:
        shared_ptr[const Gate] gate
        shared_ptr[PolicyEvaluator] policy
        cbool waits_on_network


    Value value_null()
    Value value_bool(cbool b)
    Value value_int(int64_t i)
    Value value_uint(uint64_t u)
    Value value_float(double d)
    Value value_string(const string& s) except +
    Value value_array()
    Value value_object()
    void value_append(Value& container, Value item) except +
    void value_insert(Value& container, const string& key, Value item) except +

    GateHandle assemble_gate(const PolicySet& policies, const GateOptions& options) except +
    void add_param_invariant(GateOptions& options, const string& name, const string& param,
                             double limit) except +

    const PermitToken& verdict_token(const Verdict& verdict)
    const Refuse& verdict_refuse(const Verdict& verdict)
    const InvalidationScope& verdict_scope(const Verdict& verdict)

    void set_fixed_clock(GateOptions& options, const UtcTime& time) except +
    string step_kind(const ExplainStep& step) except +
    string canonical_bytes(const PermitToken& token) except +
    cbool has_signature(const PermitToken& token)
    string signature_bytes(const PermitToken& token) except +
    void set_signature(PermitToken& token, const string& data) except +

    string geo_repr(const GeoLocation& geo) except +
