"""Ambrel: a native authorization gate for the actions of agents, services,
schedulers and users. Every name comes from the compiled `_ambrel_engine`."""

from _ambrel_engine import *  # noqa: F401,F403
from _ambrel_engine import __all__ as __all__
