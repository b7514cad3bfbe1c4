# distutils: language = c++
# cython: language_level=3, binding=False, embedsignature=True, embedsignature.format=clinic, auto_pickle=False, autotestdict=False
"""Ambrel engine: the compiled core of the Ambrel gate. All gate evaluation,
cryptography and serialisation run natively; Python supplies inputs and
receives results: times as Unix seconds, identifiers as str, byte strings
as bytes.

Errors: an argument of the wrong type raises TypeError "argument 'NAME':
..."; an integer out of range OverflowError. A failure of the engine
raises ValueError (bad input, parse or verification failure, failed
connection) or RuntimeError (an operation on valid input failed), with a
fixed prefix per method, named in each method's docstring. Import the
names from the ambrel package."""

cimport cython
from libc.stdint cimport int64_t, uint32_t, uint64_t
from libcpp cimport bool as cbool
from libcpp.memory cimport shared_ptr
from libcpp.optional cimport optional
from libcpp.string cimport string
from libcpp.string_view cimport string_view
from libcpp.vector cimport vector

cimport ambrel_core as core
cimport ambrel_pq as pq
cimport ambrel_audit as audit
cimport ambrel_store as stores
cimport ambrel_log as logbridge

include "convert.pxi"
include "errors.pxi"
include "log_delivery.pxi"
include "gate_classes.pxi"
include "policy_check.pxi"
include "crypto_classes.pxi"
include "audit_classes.pxi"
include "store_classes.pxi"

# Registration order.
__all__ = [
    "Gate",
    "ActionContext",
    "GeoLocation",
    "DeviceFingerprint",
    "Verdict",
    "PermitToken",
    "PqTokenSigner",
    "AmbrelKeyPair",
    "PublicKeyBundle",
    "AuditEntry",
    "SignedAuditEntry",
    "AuditVerifyError",
    "AuditVerifyReport",
    "SignedAuditChain",
    "ManagedAuditChain",
    "SecureChannel",
    "PublicKeyDirectory",
    "DirectoryTokenVerifier",
    "RedisRateLimitStore",
    "RedisSessionStore",
    "InMemorySessionStore",
    "RedisInvalidationBroadcaster",
    "InMemoryInvalidationBroadcaster",
    "InvalidationScope",
    "InvalidationListenerHandle",
    "spawn_invalidation_listener",
    "Explanation",
    "ExplanationStep",
]
