"""Loading the module: its namespace, its functions' argument rules and its one instance."""
import inspect
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

from support import FakeWorkbook, VORLEK, child_env, run_python

FUNCTIONS = ["init", "query_phone", "query_activity", "query_means", "query_details", "get_res", "main"]
NAMESPACE = ["__builtins__", "os", "time", "datetime", "json", "openpyxl", "pd", "requests",
             *FUNCTIONS, "__test__"]
IMPORT_SYSTEM = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__path__"}
PARAMETERS = {
    "init": ["res_path"],
    "query_phone": ["phone_no", "header", "cookie"],
    "query_activity": ["phone_no", "mkname", "header", "cookie"],
    "query_means": ["phone_no", "activity", "header", "cookie"],
    "query_details": ["phone_no", "header", "cookie"],
    "get_res": ["phone", "cookies", "wk", "ws", "res_path"],
    "main": [],
}


def test_import_runs_nothing_and_sends_nothing():
    # Any connection attempt or console read during the import would be seen here; warnings
    # are errors, so a version mismatch would fail the import too.
    result = run_python("""
        import socket, builtins
        def refuse(*a, **k): raise AssertionError("the import opened a connection")
        socket.socket.connect = refuse
        socket.create_connection = refuse
        builtins.input = refuse
        import vorlek
    """, args=("-W", "error"), stdin="")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")


def test_namespace_holds_exactly_the_table_in_order(mod):
    import builtins, datetime, json, time, openpyxl, pandas, requests
    # The order as a fresh load leaves it: tests that take a name away and give it back move it
    # to the end of this process's module.
    loaded = run_python("import json, vorlek; print(json.dumps(list(vars(vorlek))))")
    assert loaded.returncode == 0, loaded.stderr
    names = [name for name in json.loads(loaded.stdout) if name not in IMPORT_SYSTEM]
    assert names == NAMESPACE
    assert mod.__doc__ is None
    expected = {"__builtins__": builtins, "os": os, "time": time, "datetime": datetime, "json": json,
                "openpyxl": openpyxl, "pd": pandas, "requests": requests}
    assert all(vars(mod)[name] is module for name, module in expected.items())
    assert mod.__test__ == {}


@pytest.mark.parametrize("name", FUNCTIONS)
def test_function_identity(mod, name):
    function = getattr(mod, name)
    assert (function.__name__, function.__qualname__, function.__module__, function.__doc__) == \
        (name, name, "vorlek", None)
    parameters = inspect.signature(function).parameters.values()
    assert [p.name for p in parameters] == PARAMETERS[name]
    kinds = {p.kind for p in parameters}
    assert kinds <= ({inspect.Parameter.POSITIONAL_ONLY} if name == "init"
                     else {inspect.Parameter.POSITIONAL_OR_KEYWORD})
    assert all(p.default is inspect.Parameter.empty for p in parameters)


ARGUMENT_CASES = {  # id: (function, args, kwargs, exact message)
    "main-positional": ("main", (1,), {}, "main() takes no arguments (1 given)"),
    "main-two-positional": ("main", (1, 2), {}, "main() takes no arguments (2 given)"),
    "main-keyword": ("main", (), {"x": 1}, "main() takes no keyword arguments"),
    "main-keyword-before-count": ("main", (1,), {"x": 1}, "main() takes no keyword arguments"),
    "init-keyword": ("init", (), {"res_path": "r.xlsx"}, "init() takes no keyword arguments"),
    "init-none": ("init", (), {}, "init() takes exactly one argument (0 given)"),
    "init-two": ("init", ("a", "b"), {}, "init() takes exactly one argument (2given)".replace("2given", "2 given")),
    "get_res-four": ("get_res", (1, 2, 3, 4), {},
                     "get_res() takes exactly 5 positional arguments (4 given)"),
    "get_res-six": ("get_res", (1, 2, 3, 4, 5, 6), {},
                    "get_res() takes exactly 5 positional arguments (6 given)"),
    "too-many-before-keywords": ("query_phone", (1, 2, 3, 4), {"bogus": 1},
                                 "query_phone() takes exactly 3 positional arguments (4 given)"),
    "missing-counts-parameters-before-it": ("query_phone", (), {"phone_no": 1, "cookie": 2},
                                            "query_phone() takes exactly 3 positional arguments (1 given)"),
    "missing-first": ("query_details", (), {"cookie": 2},
                      "query_details() takes exactly 3 positional arguments (0 given)"),
    "missing-before-bad-keyword": ("query_phone", (1,), {5: 1},
                                   "query_phone() takes exactly 3 positional arguments (1 given)"),
    "multiple-values": ("query_phone", (1, 2, 3), {"phone_no": 1},
                        "query_phone() got multiple values for keyword argument 'phone_no'"),
    "unexpected": ("query_phone", (1, 2, 3), {"timeout": 1},
                   "query_phone() got an unexpected keyword argument 'timeout'"),
    "keywords-in-caller-order": ("query_means", (1, 2, 3, 4), {"extra": 1, "phone_no": 2},
                                 "query_means() got an unexpected keyword argument 'extra'"),
    "keywords-in-caller-order-2": ("query_means", (1, 2, 3, 4), {"phone_no": 2, "extra": 1},
                                   "query_means() got multiple values for keyword argument 'phone_no'"),
    "non-text-keyword": ("query_activity", (1, 2, 3, 4), {7: 1},
                         "query_activity() keywords must be strings"),
    "keyword-for-later-and-unknown": ("query_activity", (1, 2), {"header": 3, "cookie": 4, "zzz": 5},
                                      "query_activity() got an unexpected keyword argument 'zzz'"),
}


@pytest.mark.parametrize("name, args, kwargs, message", ARGUMENT_CASES.values(), ids=list(ARGUMENT_CASES))
def test_argument_rules(mod, monkeypatch, name, args, kwargs, message):
    function = getattr(mod, name)
    # The body must not run: every global it could reach is a trap.
    for trap in ("os", "openpyxl", "requests", "json", "pd", "datetime", "time", *FUNCTIONS):
        monkeypatch.setattr(mod, trap, None)
    with pytest.raises(TypeError) as caught:
        function(*args, **kwargs)
    assert str(caught.value) == message


def test_get_res_accepts_its_arguments_by_keyword_in_any_order(mod):
    row = []
    workbook, target = FakeWorkbook(), object()

    def ok(payload):
        return lambda *args: (True, payload)

    fakes = {
        "query_phone": ok({"CUST_NAME": "n", "PROD_PRC_NAME": "p", "OPEN_TIME": "20200101120000",
                           "CUR_FEE": "250"}),
        "query_activity": ok([{"mkname": "膨胀无忧版"}]),
        "query_means": ok("当月生效"),
        "query_details": ok({k: k for k in ("user_status_name", "three_avg_total_fee", "city_code",
                                            "area_code", "grid_code")}),
    }
    original = {name: getattr(mod, name) for name in fakes}
    try:
        for name, fake in fakes.items():
            setattr(mod, name, fake)
        result = mod.get_res(res_path=target, ws=row, wk=workbook, cookies={}, phone="1")
    finally:
        for name, function in original.items():
            setattr(mod, name, function)
    assert result is None
    assert row[0][:3] == ["1", "膨胀无忧版", "当月生效"] and workbook.saved == [target]


def test_reimport_returns_the_same_object_without_importing_again():
    result = run_python("""
        import sys
        import vorlek
        first = vorlek
        functions = [vorlek.init, vorlek.main]
        vorlek.os = "kept"
        del sys.modules["vorlek"], sys.modules["openpyxl"]
        import vorlek
        assert vorlek is first
        assert [vorlek.init, vorlek.main] == functions
        assert vorlek.os == "kept"
        assert "openpyxl" not in sys.modules, "the imports ran again"
        def reimport(times):
            for _ in range(times):
                del sys.modules["vorlek"]
                import vorlek
        reimport(2000)  # the import system's own caches settle
        before = sys.getallocatedblocks()
        reimport(2000)
        assert sys.getallocatedblocks() - before < 50, "a re-import leaks"
        print("ok")
    """)
    assert result.stdout == "ok\n", result.stderr


def test_failed_import_ends_the_load_and_the_next_starts_afresh(tmp_path):
    shadow = tmp_path / "shadow"
    shadow.mkdir()
    (shadow / "openpyxl.py").write_text("raise LookupError('openpyxl is broken here')\n")
    result = run_python(f"""
        import sys
        sys.path.insert(0, {str(shadow)!r})
        try:
            import vorlek
        except LookupError as error:
            print("failed:", error)
        assert "vorlek" not in sys.modules
        assert "pandas" not in sys.modules and "requests" not in sys.modules
        sys.path.pop(0)
        import vorlek
        print([name for name in ("os", "openpyxl", "pd", "requests", "main") if hasattr(vorlek, name)])
        import openpyxl
        assert vorlek.openpyxl is openpyxl and "shadow" not in openpyxl.__file__
    """)
    assert result.stdout == ("failed: openpyxl is broken here\n"
                             "['os', 'openpyxl', 'pd', 'requests', 'main']\n"), result.stderr


SECOND_INTERPRETER_REFUSED = ("ImportError: Interpreter change detected - this module can only be loaded into one "
                              "interpreter per process.")


# A sub-interpreter with the main one's settings gets as far as the module's own check. One that
# is isolated (its own GIL, from 3.12) is refused by the interpreter before the module runs, in
# the interpreter's words.
@pytest.mark.parametrize("kind", ["legacy", "isolated"])
def test_second_interpreter_is_refused(kind):
    result = run_python(f"""
        import importlib, os
        import vorlek
        # The interpreter's own support for sub-interpreters changed its name and its settings in 3.13.
        try:
            import _interpreters as interpreters
            interp = interpreters.create({kind!r})
        except ImportError:
            import _xxsubinterpreters as interpreters
            interp = interpreters.create(isolated={kind == "isolated"})
        r, w = os.pipe()
        inside = "\\n".join([
            "import os",
            "try:",
            "    import vorlek",
            f"    os.write({{w}}, b'loaded')",
            "except ImportError as error:",
            f"    os.write({{w}}, ('ImportError: ' + str(error)).encode())",
        ])
        interpreters.run_string(interp, inside)
        interpreters.destroy(interp)
        print(os.read(r, 1000).decode())
    """)
    if kind == "legacy" or sys.version_info < (3, 12):
        assert result.stdout == SECOND_INTERPRETER_REFUSED + "\n", result.stderr
    else:
        assert result.stdout.startswith("ImportError: ") and "vorlek" in result.stdout, result.stderr


def test_second_module_object_is_refused():
    # Two module objects made from the definition before either is executed: only the first
    # to be executed becomes the instance; executing it again changes nothing.
    result = run_python("""
        import ctypes, importlib.util
        spec = importlib.util.find_spec("vorlek")
        init = ctypes.PyDLL(spec.origin).PyInit_vorlek
        init.restype = ctypes.c_void_p
        definition = init()
        api = ctypes.pythonapi
        api.PyModule_FromDefAndSpec2.restype = ctypes.py_object
        api.PyModule_FromDefAndSpec2.argtypes = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int]
        api.PyModule_ExecDef.argtypes = [ctypes.py_object, ctypes.c_void_p]
        first = api.PyModule_FromDefAndSpec2(definition, spec, 1013)
        second = api.PyModule_FromDefAndSpec2(definition, spec, 1013)
        print(api.PyModule_ExecDef(first, definition), api.PyModule_ExecDef(first, definition))
        try:
            api.PyModule_ExecDef(second, definition)
        except RuntimeError as error:
            print(error)
        import vorlek
        print(vorlek is first, list(vars(vorlek))[-1])
    """)
    assert result.stdout == ("0 0\nModule 'vorlek' has already been imported. "
                             "Re-initialisation is not supported.\nTrue __test__\n"), result.stderr


def test_only_the_init_function_is_exported(mod):
    nm = shutil.which("nm")
    if nm is None:
        pytest.skip("nm is not installed")
    listing = subprocess.run([nm, "-D", "--defined-only", mod.__file__],
                             capture_output=True, text=True, check=True).stdout
    assert [line.split()[-1] for line in listing.splitlines()] == ["PyInit_vorlek"]


# ---- the interpreter version the module is built for ----------------------------------------

RUNNING = "%d.%d" % sys.version_info[:2]
# Builds that claim another version: the minor version before this one, and this one's first
# three characters, which a comparison of text would take for the same ("3.1" for 3.11).
OTHER_VERSIONS = {"previous-minor": "%d.%d" % (sys.version_info[0], sys.version_info[1] - 1),
                  "first-three-characters": RUNNING[:3]}


def built_for(version):
    """The folder holding the module built to claim `version`; make builds them beforehand."""
    variants = os.environ.get("VORLEK_VARIANTS")
    if not variants:
        pytest.skip("VORLEK_VARIANTS is not set: run through make, which builds the variants")
    folder = Path(variants) / version
    assert list(folder.glob("vorlek*")), f"no module built for {version} in {folder}"
    return folder


@pytest.mark.parametrize("version", OTHER_VERSIONS.values(), ids=list(OTHER_VERSIONS))
def test_version_mismatch_warns(version):
    result = run_python("""
        import warnings
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            import vorlek
        print([(w.category.__name__, str(w.message)) for w in caught])
        print(callable(vorlek.main))
    """, env={"PYTHONPATH": str(built_for(version))})
    message = f"compiletime version {version} of module 'vorlek' does not match runtime version {RUNNING}"
    assert result.stdout == f"{[('RuntimeWarning', message)]}\nTrue\n", result.stderr


def test_version_mismatch_made_an_error_fails_the_load():
    version = OTHER_VERSIONS["previous-minor"]
    result = run_python("""
        import sys, warnings
        warnings.simplefilter("error", RuntimeWarning)
        try:
            import vorlek
        except RuntimeWarning as warning:
            print("refused:", warning)
        print("vorlek" in sys.modules)
        warnings.simplefilter("ignore", RuntimeWarning)
        import vorlek
        print(callable(vorlek.main))
    """, env={"PYTHONPATH": str(built_for(version))})
    assert result.stdout == (f"refused: compiletime version {version} of module 'vorlek' does not match "
                             f"runtime version {RUNNING}\nFalse\nTrue\n"), result.stderr


# ---- which module a test loads -----------------------------------------------------------------

def loaded_module(stderr):
    """The file the interpreter's verbose import trace says the module was loaded from."""
    found = re.findall(r"extension module 'vorlek' loaded from '([^']+)'", stderr)
    assert len(found) == 1, stderr[-2000:]
    return found[0]


@pytest.mark.parametrize("how", ["interpreter", "command"])
def test_children_load_the_module_under_test(mod, tmp_path, how):
    """A child loads the same module file as the suite (the sanitized one in the sanitizer run):
    a test that ran another build would prove nothing about this one."""
    env = child_env(PYTHONVERBOSE="1")
    argv = [sys.executable, "-c", "import vorlek"] if how == "interpreter" else [str(VORLEK)]
    result = subprocess.run(argv, input="", capture_output=True, text=True, env=env, cwd=tmp_path, timeout=120)
    assert os.path.samefile(loaded_module(result.stderr), mod.__file__)
