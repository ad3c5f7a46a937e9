import os
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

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
