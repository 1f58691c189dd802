import inspect
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pytest

import lumo
import lumo._lumo as ext

PUBLIC = sorted(n for n in dir(ext) if not n.startswith("_"))


def test_package_reexports_the_extension_unchanged():
    assert PUBLIC, "the extension defines no public names"
    for name in PUBLIC:
        assert getattr(lumo, name) is getattr(ext, name), name
    assert (lumo.__doc__, lumo.__version__) == (ext.__doc__, ext.__version__)
    # Names users see are the package's: reprs, pickles and signatures say lumo.X.
    for name in PUBLIC:
        obj = getattr(lumo, name)
        if inspect.isclass(obj) or callable(obj):
            assert obj.__module__ == "lumo", name
    assert "-> lumo.Index" in lumo.load.__doc__.split("\n", 1)[0]


def test_stub_and_marker_install_beside_the_package():
    here = pathlib.Path(lumo.__file__).parent
    assert (here / "py.typed").is_file()
    stub = (here / "__init__.pyi").read_text()
    declared = set(re.findall(r"^(?:def|class) (\w+)", stub, re.M))
    assert declared == set(PUBLIC)


def _import_lumo(cwd, prelude="", code="", path=None):
    """Runs `import lumo` and code in a fresh interpreter without LD_LIBRARY_PATH, with
    path ahead of the installed packages."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    if path is not None:
        env["PYTHONPATH"] = os.pathsep.join([str(path), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", prelude + "import lumo\n" + code], env=env,
                          cwd=cwd, capture_output=True, text=True, timeout=120)


def _copy_with_openblas(root, content):
    """Copies the installed package under root with a stand-in for the OpenBLAS library it
    loads, laid out as installed (a repaired wheel's lumo.libs, or scipy_openblas32's
    lib/): content bytes, or no file at all when content is None. Returns the library
    path the copy will look for."""
    shutil.copytree(pathlib.Path(lumo.__file__).parent, root / "lumo",
                    ignore=shutil.ignore_patterns("__pycache__"))
    real = pathlib.Path(lumo._runtime.openblas_path())
    if real.parent.name == "lumo.libs":
        lib = root / "lumo.libs" / real.name
    else:
        (root / "scipy_openblas32").mkdir()
        (root / "scipy_openblas32" / "__init__.py").write_text("")
        lib = root / "scipy_openblas32" / "lib" / real.name
    lib.parent.mkdir(exist_ok=True)
    if content is not None:
        lib.write_bytes(content)
    return lib


@pytest.mark.parametrize(
    "content, loader_message",
    [(None, "cannot open shared object file"), (b"not a library\n" * 64, "invalid ELF header")],
    ids=["library-missing", "library-corrupt"],
)
def test_unusable_openblas_is_an_import_error(tmp_path, content, loader_message):
    lib = _copy_with_openblas(tmp_path, content)
    run = _import_lumo(tmp_path, path=tmp_path)
    assert run.returncode == 1, run.stderr
    last = run.stderr.strip().splitlines()[-1]
    assert last.startswith("ImportError: ") and loader_message in last, run.stderr
    # A repaired wheel without its carried copy falls back to the package's library, and
    # the extension's loader then names the copy it cannot find.
    carried_and_missing = content is None and lib.parent.name == "lumo.libs"
    assert (lib.name if carried_and_missing else f"OpenBLAS from {lib}: ") in last


def test_missing_openblas_package_is_an_import_error(tmp_path):
    if pathlib.Path(lumo._runtime.openblas_path()).parent.name == "lumo.libs":
        pytest.skip("this install carries its own OpenBLAS")
    run = _import_lumo(tmp_path, prelude="import sys; sys.modules['scipy_openblas32'] = None\n")
    assert run.returncode == 1, run.stderr
    assert run.stderr.strip().splitlines()[-1] == (
        "ImportError: lumo needs OpenBLAS from the scipy-openblas32 package, which is not "
        "installed (pip install scipy-openblas32)")


def test_training_uses_the_packaged_openblas_only(tmp_path):
    # k-means assignment is where the engine calls BLAS.
    code = (
        "import numpy as np\n"
        "x = np.repeat(np.eye(4, dtype=np.float32) * 10, 25, axis=0)\n"
        "pq = lumo.PQCodebook(4, 1, 4)\n"
        "pq.train(x, seed=3)\n"
        "print(sorted({int(pq.encode(r)[0]) for r in x[::25]}))\n"
        "print(open('/proc/self/maps').read())\n"
    )
    run = _import_lumo(tmp_path, code=code)
    assert run.returncode == 0, run.stderr
    codes, maps = run.stdout.split("\n", 1)
    assert codes == "[0, 1, 2, 3]"  # the four blobs get four different centroids
    blas = {line.split()[-1] for line in maps.splitlines() if "blas" in line.lower()}
    assert lumo._runtime.openblas_path() in blas, blas
    # NumPy brings its own copy from its wheel; nothing comes from the system.
    assert all("-packages/" in p for p in blas), blas
