"""What the extension needs from the process before it can be loaded."""

import ctypes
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


def load_openblas():
    """Load OpenBLAS from the scipy-openblas32 package, which the extension links against.

    Once loaded, the extension's reference to it resolves to this copy wherever the two
    packages are installed; a missing or broken library becomes an ImportError naming the
    file instead of a loader failure inside the extension.
    """
    spec = importlib.util.find_spec(OPENBLAS_PACKAGE)
    if spec is None or not spec.submodule_search_locations:
        raise ImportError(
            "lumo needs OpenBLAS from the scipy-openblas32 package, which is not installed "
            "(pip install scipy-openblas32)"
        )
    path = os.path.join(list(spec.submodule_search_locations)[0], "lib", OPENBLAS_LIBRARY)
    try:
        ctypes.CDLL(path)
    except OSError as e:
        raise ImportError(f"lumo cannot load OpenBLAS from {path}: {e}") from None
