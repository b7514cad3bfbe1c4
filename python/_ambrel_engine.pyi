"""Type stubs of the compiled Ambrel engine."""

from typing import Mapping, Sequence, SupportsFloat, SupportsIndex, final

__all__ = [
    "Gate",
    "ActionContext",
    "GeoLocation",
    "DeviceFingerprint",
    "Verdict",
    "PermitToken",
    "InvalidationScope",
]

@final
class Gate:
    def __init__(
        self,
        policy_toml: str,
        invariants: Sequence[tuple[str, str, SupportsFloat]] = ...,
        observe_only: bool = False,
        max_session_actions: SupportsIndex | None = None,
        enable_drift: bool = True,
        token_signer: None = None,
        geo_drift_max_km: SupportsFloat | None = None,
        rate_store: None = None,
        broadcaster: object = None,
    ) -> None: ...
    @staticmethod
    def from_dict(
        policies: object,
        invariants: Sequence[tuple[str, str, SupportsFloat]] = ...,
        observe_only: bool = False,
        max_session_actions: SupportsIndex | None = None,
        enable_drift: bool = True,
        token_signer: None = None,
        geo_drift_max_km: SupportsFloat | None = None,
        rate_store: None = None,
        broadcaster: object = None,
    ) -> Gate: ...
    @staticmethod
    def from_json_string(
        json_string: str,
        invariants: Sequence[tuple[str, str, SupportsFloat]] = ...,
        observe_only: bool = False,
        max_session_actions: SupportsIndex | None = None,
        enable_drift: bool = True,
        token_signer: None = None,
        geo_drift_max_km: SupportsFloat | None = None,
        rate_store: None = None,
        broadcaster: object = None,
    ) -> Gate: ...
    @staticmethod
    def from_json_file(
        path: str,
        invariants: Sequence[tuple[str, str, SupportsFloat]] = ...,
        observe_only: bool = False,
        max_session_actions: SupportsIndex | None = None,
        enable_drift: bool = True,
        token_signer: None = None,
        geo_drift_max_km: SupportsFloat | None = None,
        rate_store: None = None,
        broadcaster: object = None,
    ) -> Gate: ...
    def evaluate(self, ctx: ActionContext) -> Verdict: ...
    def reload(self, policy_toml: str) -> None: ...
    @property
    def evaluator_count(self) -> int: ...

@final
class ActionContext:
    def __init__(
        self,
        principal_id: str,
        principal_kind: str,
        action_name: str,
        roles: Sequence[str] = ...,
        resource: str | None = None,
        params: Mapping[str, SupportsFloat] | None = None,
        ip: str | None = None,
        session_id: str | None = None,
        current_geo: GeoLocation | None = None,
        origin_geo: GeoLocation | None = None,
        origin_ip: str | None = None,
        device: DeviceFingerprint | None = None,
        origin_device: DeviceFingerprint | None = None,
        session_started_at: SupportsIndex | None = None,
        action_count: SupportsIndex | None = None,
    ) -> None: ...
    def with_param(self, key: str, value: object) -> None: ...

@final
class GeoLocation:
    def __init__(
        self,
        country_code: str,
        region: str | None = None,
        city: str | None = None,
        latitude: SupportsFloat | None = None,
        longitude: SupportsFloat | None = None,
    ) -> None: ...
    def distance_km(self, other: GeoLocation) -> float | None: ...
    @property
    def country_code(self) -> str: ...
    @property
    def region(self) -> str | None: ...
    @property
    def city(self) -> str | None: ...
    @property
    def latitude(self) -> float | None: ...
    @property
    def longitude(self) -> float | None: ...

@final
class DeviceFingerprint:
    def __init__(self, hash: str, description: str | None = None) -> None: ...
    @property
    def hash(self) -> str: ...
    @property
    def description(self) -> str | None: ...

@final
class Verdict:
    @property
    def kind(self) -> str: ...
    @property
    def reason(self) -> str | None: ...
    @property
    def code(self) -> str | None: ...
    @property
    def token_id(self) -> str | None: ...
    @property
    def evaluator(self) -> str | None: ...
    @property
    def is_permit(self) -> bool: ...
    @property
    def is_refuse(self) -> bool: ...
    @property
    def is_invalidate(self) -> bool: ...
    @property
    def permit_token(self) -> PermitToken | None: ...
    @property
    def signature(self) -> bytes | None: ...

@final
class PermitToken:
    def __init__(
        self,
        token_id: str,
        evaluation_id: str,
        issued_at: SupportsIndex,
        expires_at: SupportsIndex,
        action_name: str,
        signature: bytes | bytearray | Sequence[int] | None = None,
    ) -> None: ...
    @property
    def token_id(self) -> str: ...
    @property
    def evaluation_id(self) -> str: ...
    @property
    def issued_at(self) -> int: ...
    @property
    def expires_at(self) -> int: ...
    @property
    def action_name(self) -> str: ...
    @property
    def signature(self) -> bytes | None: ...
    def canonical_bytes(self) -> bytes: ...

@final
class InvalidationScope:
    @property
    def target_kind(self) -> str: ...
    @property
    def target_id(self) -> str: ...
    @property
    def reason(self) -> str: ...
    @property
    def evaluator(self) -> str: ...
