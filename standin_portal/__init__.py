"""A stand-in for the mobile operator's sales-support portal, for tests and benchmarks."""

from .data import DEFAULT_SESSION, NOTES, SAMPLE_PATH, load_data, synthetic
from .server import ENDPOINT_NAMES, ENDPOINTS, LOGIN_PATH, StandinPortal

__all__ = [
    "DEFAULT_SESSION",
    "ENDPOINTS",
    "ENDPOINT_NAMES",
    "LOGIN_PATH",
    "NOTES",
    "SAMPLE_PATH",
    "StandinPortal",
    "load_data",
    "synthetic",
]
