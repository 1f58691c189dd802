"""The import-time processor check, run for real on emulated processors (qemu-user)."""

import os
import shutil
import signal
import subprocess
import sys

import pytest

import lumo

QEMU = shutil.which("qemu-x86_64")
# scripts/test sets this so that a missing emulator fails the run instead of skipping.
if QEMU is None and os.environ.get("LUMO_REQUIRE_QEMU"):
    raise RuntimeError("qemu-x86_64 is required (apt-get install qemu-user)")
pytestmark = pytest.mark.skipif(QEMU is None, reason="needs qemu-x86_64 (qemu-user)")

COMPUTE = (
    "import numpy as np\n"
    "x = np.repeat(np.eye(4, dtype=np.float32) * 10, 25, axis=0)\n"
    "pq = lumo.PQCodebook(4, 1, 4)\n"
    "pq.train(x, seed=3)\n"
    "print(sorted({int(pq.encode(r)[0]) for r in x[::25]}),"
    " lumo.l2_distance(x[:2], x[25:27]).tolist())\n"
)
# The extension loaded on its own, bypassing the package's check.
BYPASS = (
    "import importlib.util as u, numpy as np\n"
    f"ms = u.spec_from_file_location('_lumo', {lumo._lumo.__file__!r})\n"
    "m = u.module_from_spec(ms)\n"
    "ms.loader.exec_module(m)\n"
    "print(m.l2_distance(np.ones((1, 64), np.float32), np.zeros((1, 64), np.float32)))\n"
)


def emulate(cpu, code):
    # Emulation is slow: generous, but bounded.
    return subprocess.run([QEMU, "-cpu", cpu, sys.executable, "-c", code],
                          capture_output=True, text=True, timeout=600)


@pytest.mark.parametrize(
    "cpu, missing",
    [("Nehalem", "AVX2 and FMA"), ("SandyBridge", "AVX2 and FMA"), ("Haswell,-fma", "FMA")],
)
def test_processor_without_avx2_or_fma_gets_an_import_error(cpu, missing):
    run = emulate(cpu, "import lumo\n")
    assert run.returncode == 1, run.stderr
    assert run.stderr.strip().splitlines()[-1] == (
        "ImportError: lumo needs an x86-64 processor with AVX2 and FMA; "
        f"this one lacks {missing}"
    )


def test_without_the_check_the_same_processor_dies():
    run = emulate("Nehalem", BYPASS)
    assert run.returncode == -signal.SIGILL, (run.returncode, run.stderr)


def test_processor_with_the_features_imports_and_computes():
    run = emulate("Haswell", "import lumo\n" + COMPUTE)
    assert run.returncode == 0, run.stderr
    assert run.stdout.split("\n")[0] == "[0, 1, 2, 3] [200.0, 200.0]"
