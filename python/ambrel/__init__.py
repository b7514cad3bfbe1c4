"""Ambrel: a native authorization gate for the actions of agents, services,
schedulers and users. Every name comes from the compiled `_ambrel_engine`."""

from _ambrel_engine import ActionContext as ActionContext
from _ambrel_engine import DeviceFingerprint as DeviceFingerprint
from _ambrel_engine import Gate as Gate
from _ambrel_engine import GeoLocation as GeoLocation
from _ambrel_engine import InvalidationScope as InvalidationScope
from _ambrel_engine import PermitToken as PermitToken
from _ambrel_engine import Verdict as Verdict
from _ambrel_engine import __all__ as __all__
