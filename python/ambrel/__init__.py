"""Ambrel: a native authorization gate for the actions of agents, services,
schedulers and users. Every class comes from the compiled `_ambrel_engine`;
the package adds the policy checker (`check_policies`, `PolicyProblem`), and
the engine's log events go to Python's `logging`, under the "ambrel" logger
(see ambrel._logging)."""

# The one place the version is written: the build reads it from here.
__version__ = "0.1.0"

from _ambrel_engine import ActionContext as ActionContext
from _ambrel_engine import AmbrelKeyPair as AmbrelKeyPair
from _ambrel_engine import AuditEntry as AuditEntry
from _ambrel_engine import AuditVerifyError as AuditVerifyError
from _ambrel_engine import AuditVerifyReport as AuditVerifyReport
from _ambrel_engine import DeviceFingerprint as DeviceFingerprint
from _ambrel_engine import DirectoryTokenVerifier as DirectoryTokenVerifier
from _ambrel_engine import Explanation as Explanation
from _ambrel_engine import ExplanationStep as ExplanationStep
from _ambrel_engine import Gate as Gate
from _ambrel_engine import GeoLocation as GeoLocation
from _ambrel_engine import InMemoryInvalidationBroadcaster as InMemoryInvalidationBroadcaster
from _ambrel_engine import InMemorySessionStore as InMemorySessionStore
from _ambrel_engine import InvalidationListenerHandle as InvalidationListenerHandle
from _ambrel_engine import InvalidationScope as InvalidationScope
from _ambrel_engine import ManagedAuditChain as ManagedAuditChain
from _ambrel_engine import PermitToken as PermitToken
from _ambrel_engine import PqTokenSigner as PqTokenSigner
from _ambrel_engine import PublicKeyBundle as PublicKeyBundle
from _ambrel_engine import PublicKeyDirectory as PublicKeyDirectory
from _ambrel_engine import RedisInvalidationBroadcaster as RedisInvalidationBroadcaster
from _ambrel_engine import RedisRateLimitStore as RedisRateLimitStore
from _ambrel_engine import RedisSessionStore as RedisSessionStore
from _ambrel_engine import SecureChannel as SecureChannel
from _ambrel_engine import SignedAuditChain as SignedAuditChain
from _ambrel_engine import SignedAuditEntry as SignedAuditEntry
from _ambrel_engine import Verdict as Verdict
from _ambrel_engine import spawn_invalidation_listener as spawn_invalidation_listener
from _ambrel_engine import __all__ as _engine_names

from ambrel import _logging
from ambrel._logging import dropped_log_events as dropped_log_events
from ambrel._logging import refresh_log_levels as refresh_log_levels
from ambrel.policy_check import PolicyProblem as PolicyProblem
from ambrel.policy_check import check_policies as check_policies

__all__ = [*_engine_names, "PolicyProblem", "check_policies", *_logging.__all__]

_logging.start()
