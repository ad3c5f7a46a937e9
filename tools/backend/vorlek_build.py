"""The project's build backend: scikit-build-core's, once the interpreter is known to be one the
module can be built for. Without this check an older interpreter meets a conflict of pinned
dependencies first, which never says what is wrong."""
import sys

if sys.version_info < (3, 11):
    raise SystemExit(f"vorlek needs Python 3.11 or newer; {sys.executable} is Python {sys.version.split()[0]}")

from scikit_build_core.build import *  # noqa: E402,F401,F403  (the hooks, as they are)
from scikit_build_core.build import __all__  # noqa: E402,F401
