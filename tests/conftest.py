import os
import signal

import pytest
from hypothesis import HealthCheck, settings

from support import LANGUAGE_VARIABLES, SETTINGS

# The command, imported here, words its lines in the language of this process's environment:
# English, whatever the developer's shell asks for; the tests of other languages start children.
for _name in LANGUAGE_VARIABLES:
    os.environ.pop(_name, None)
os.environ["LANG"] = "C.UTF-8"

# Property tests run briefly in the normal suite and longer in the sanitizer run, where a bad
# answer that upsets the module's memory handling is stopped at once.
settings.register_profile("default", max_examples=150, deadline=None)
settings.register_profile("sanitize", max_examples=400, deadline=None,
                          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.load_profile("default")  # --hypothesis-profile, read later, picks another


def pytest_configure(config):
    # A suite started in the background (`make test &`, nohup) inherits these signals ignored, and
    # so would every child it starts: the tests that press Ctrl-C in a child or hang up on it need
    # their default actions back.
    for number, default in ((signal.SIGINT, signal.default_int_handler), (signal.SIGHUP, signal.SIG_DFL)):
        if signal.getsignal(number) == signal.SIG_IGN:
            signal.signal(number, default)


@pytest.fixture(scope="session")
def mod():
    import vorlek
    # The sanitizer run names the module it means to test; a test of another one proves nothing.
    expected = os.environ.get("VORLEK_EXPECT_MODULE")
    if expected:
        assert os.path.samefile(vorlek.__file__, expected), vorlek.__file__
    return vorlek


@pytest.fixture
def portal(monkeypatch):
    """The stand-in portal on a free loopback port, with the module pointed at it."""
    from standin_portal import StandinPortal
    with StandinPortal() as running:
        monkeypatch.setenv("VORLEK_PORTAL", running.address)
        monkeypatch.delenv("VORLEK_TIMEOUT", raising=False)
        yield running


@pytest.fixture
def res_path(tmp_path):
    """The result workbook's path, in a folder of the test's own."""
    return str(tmp_path / "result.xlsx")


@pytest.fixture(autouse=True)
def no_settings_from_the_shell(monkeypatch):
    for name in SETTINGS:
        monkeypatch.delenv(name, raising=False)
