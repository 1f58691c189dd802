"""What the extension needs from the process before it can be loaded."""

import ctypes
import glob
import importlib.util
import os

OPENBLAS_PACKAGE = "scipy_openblas32"
OPENBLAS_LIBRARY = "libscipy_openblas.so"


def check_processor():
    """Refuse, with the reason, a processor the extension would die on.

    The extension is compiled for AVX2 and FMA throughout; loading it elsewhere ends the
    process on an illegal instruction. The small module asked here is built without them.
    """
    from ._cpu import missing_features

    missing = missing_features()
    if missing:
        raise ImportError(
            "lumo needs an x86-64 processor with AVX2 and FMA; this one lacks "
            + " and ".join(missing)
        )


def openblas_path():
    """The OpenBLAS the extension links against: the copy a repaired wheel carries in
    lumo.libs, otherwise the scipy_openblas32 package's. ImportError when neither is there."""
    here = os.path.dirname(os.path.abspath(__file__))
    libs = os.path.join(here, os.pardir, "lumo.libs")
    carried = sorted(glob.glob(os.path.join(libs, "libscipy_openblas*.so")))
    if carried:
        return os.path.normpath(carried[0])
    found = importlib.util.find_spec(OPENBLAS_PACKAGE)
    if found is None or not found.submodule_search_locations:
        raise ImportError(
            "lumo needs OpenBLAS from the scipy-openblas32 package, which is not installed "
            "(pip install scipy-openblas32)"
        )
    return os.path.join(list(found.submodule_search_locations)[0], "lib", OPENBLAS_LIBRARY)


def load_openblas():
    """Load the OpenBLAS the extension links against, before the extension.

    Once loaded, the extension's reference to it resolves to this copy wherever the
    packages are installed; a missing or broken library becomes an ImportError naming the
    file instead of a loader failure inside the extension.
    """
    path = openblas_path()
    try:
        ctypes.CDLL(path)
    except OSError as e:
        raise ImportError(f"lumo cannot load OpenBLAS from {path}: {e}") from None
