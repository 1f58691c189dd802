import inspect
import os
import pathlib
import re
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


def _import_lumo(tmp_path, shadow=None, prelude="", code=""):
    """Runs `import lumo` and code in a fresh interpreter without LD_LIBRARY_PATH, optionally
    with a stand-in scipy_openblas32 package (relative path -> bytes) ahead of the real one."""
    env = {k: v for k, v in os.environ.items() if k != "LD_LIBRARY_PATH"}
    if shadow is not None:
        for rel, content in shadow.items():
            f = tmp_path / "scipy_openblas32" / rel
            f.parent.mkdir(parents=True, exist_ok=True)
            f.write_bytes(content)
        env["PYTHONPATH"] = os.pathsep.join([str(tmp_path), env.get("PYTHONPATH", "")])
    return subprocess.run([sys.executable, "-c", prelude + "import lumo\n" + code], env=env,
                          cwd=tmp_path,
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize(
    "shadow, prelude, message",
    [
        (None, "import sys; sys.modules['scipy_openblas32'] = None\n",
         r"lumo needs OpenBLAS from the scipy-openblas32 package, which is not installed"),
        ({"__init__.py": b""}, "",
         r"lumo cannot load OpenBLAS from \S*/scipy_openblas32/lib/libscipy_openblas\.so: "
         r".*cannot open shared object file"),
        ({"__init__.py": b"", "lib/libscipy_openblas.so": b"not a library\n" * 64}, "",
         r"lumo cannot load OpenBLAS from \S*/scipy_openblas32/lib/libscipy_openblas\.so: "
         r".*invalid ELF header"),
    ],
    ids=["package-missing", "library-missing", "library-corrupt"],
)
def test_unusable_openblas_is_an_import_error(tmp_path, shadow, prelude, message):
    run = _import_lumo(tmp_path, shadow, prelude)
    assert run.returncode != 0
    last = run.stderr.strip().splitlines()[-1]
    assert re.match(r"ImportError: " + message, last), run.stderr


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
    assert any(p.endswith("/scipy_openblas32/lib/libscipy_openblas.so") for p in blas), blas
    # NumPy brings its own copy from its wheel; nothing comes from the system.
    assert all("-packages/" in p for p in blas), blas
