import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest
from hypothesis import HealthCheck, settings

# Property tests run briefly in the normal suite and long in the sanitizer run, where a bad
# answer that upsets the module's memory handling is stopped at once.
settings.register_profile("default", max_examples=150, deadline=None)
settings.register_profile("sanitize", max_examples=3000, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile("default")  # --hypothesis-profile, read later, picks another

ROOT = Path(__file__).resolve().parents[1]


def run_python(code, *, stdin="", env=None, timeout=120, args=()):
    """Runs `code` in a fresh interpreter; anything process-wide is checked this way."""
    full_env = dict(os.environ, PYTHONIOENCODING="utf-8")
    full_env.update(env or {})
    return subprocess.run(
        [sys.executable, *args, "-c", textwrap.dedent(code)],
        input=stdin, capture_output=True, text=True, env=full_env, timeout=timeout,
        encoding="utf-8",
    )


@pytest.fixture
def mod():
    import vorlek
    return vorlek


@pytest.fixture
def portal(monkeypatch):
    """The stand-in portal on a free loopback port, with the module pointed at it."""
    from standin_portal import StandinPortal
    with StandinPortal() as running:
        monkeypatch.setenv("VORLEK_PORTAL", running.address)
        yield running


def write_phones(path, cells):
    """An input spreadsheet whose first column holds `cells` (None leaves a cell empty)."""
    import openpyxl
    workbook = openpyxl.Workbook()
    for row, value in enumerate(cells, start=1):
        if value is not None:
            workbook.active.cell(row=row, column=1, value=value)
    workbook.save(path)
    return path


def read_rows(path):
    import openpyxl
    return [list(row) for row in openpyxl.load_workbook(path).active.iter_rows(values_only=True)]
