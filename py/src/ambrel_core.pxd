# Declarations of the engine's C++ API that the module uses.
from libc.stdint cimport int64_t, uint32_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.optional cimport optional
from libcpp.string cimport string
from libcpp.vector cimport vector


cdef extern from "ambrel/core/uuid.h" namespace "ambrel":
    cdef cppclass Uuid:
        string to_string()


cdef extern from "ambrel/core/time.h" namespace "ambrel":
    cdef cppclass UtcTime:
        int64_t unix_seconds()


cdef extern from "ambrel/core/ip.h" namespace "ambrel":
    cdef cppclass IpAddr:
        pass


cdef extern from "ambrel/core/json.h" namespace "ambrel::json":
    cdef cppclass Value:
        pass


cdef extern from "ambrel/core/verdict.h" namespace "ambrel":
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
        uint64_t action_count
        optional[IpAddr] origin_ip
        optional[DeviceFingerprint] origin_device
        optional[GeoLocation] origin_geo

    cdef cppclass ActionContext:
        string principal_id
        vector[string] roles
        string action_name
        optional[string] resource
        SessionState session
        optional[IpAddr] ip
        optional[GeoLocation] current_geo
        optional[DeviceFingerprint] device

    cdef cppclass PermitToken:
        Uuid token_id
        Uuid evaluation_id
        UtcTime issued_at
        UtcTime expires_at
        string action_name

    cdef cppclass Refuse:
        string evaluator
        string reason

    cdef cppclass InvalidationScope:
        string reason
        string evaluator

    cdef cppclass Verdict:
        pass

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


cdef extern from "ambrel/core/policy.h" namespace "ambrel":
    cdef cppclass PolicySet:
        pass


cdef extern from "ambrel/core/policy_check.h" namespace "ambrel":
    cdef cppclass PolicyProblem:
        optional[string] policy
        optional[string] condition
        optional[uint32_t] line
        string message

    # Both take std::string_view: a string converts on the C++ side.
    vector[PolicyProblem] check_policy_document(const string& text) except +
    vector[PolicyProblem] check_policy_value(const Value& tree) except +


cdef extern from "ambrel/core/gate.h" namespace "ambrel":
    cdef cppclass Gate:
        Verdict evaluate(const ActionContext& context) except + nogil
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

    cbool policy_from_toml(const string& text, PolicySet& out, string& error) except +
    cbool policy_from_json(const string& text, PolicySet& out, string& error) except +
    cbool policy_from_value(const Value& tree, PolicySet& out, string& error) except +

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

    ActionContext new_context() except +
    cbool set_principal_kind(ActionContext& context, const string& kind)
    optional[IpAddr] parse_ip(const string& text)
    Uuid session_uuid_or_random(const string& text)
    cbool set_session_started_at(ActionContext& context, int64_t unix_seconds)
    void set_param_number(ActionContext& context, const string& key, double value) except +
    void set_param_text(ActionContext& context, const string& key, const string& value) except +

    int verdict_kind(const Verdict& verdict)
    const PermitToken& verdict_token(const Verdict& verdict)
    const Refuse& verdict_refuse(const Verdict& verdict)
    const InvalidationScope& verdict_scope(const Verdict& verdict)
    string refuse_code_name(const Refuse& refuse)

    cbool parse_uuid(const string& text, Uuid& out, string& error)
    cbool utc_from_unix(int64_t seconds, UtcTime& out)
    string canonical_bytes(const PermitToken& token) except +
    cbool has_signature(const PermitToken& token)
    string signature_bytes(const PermitToken& token) except +
    void set_signature(PermitToken& token, const string& data) except +

    string geo_repr(const GeoLocation& geo) except +
    string target_kind(const InvalidationScope& scope)
    string target_id(const InvalidationScope& scope)
