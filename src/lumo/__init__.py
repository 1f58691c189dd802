# The package around the compiled extension lumo._lumo: it re-exports every public name
# the extension defines, and pure-Python layers live beside it as submodules.
from ._runtime import check_processor as _check_processor
from ._runtime import load_openblas as _load_openblas

_check_processor()
_load_openblas()

from . import _lumo  # noqa: E402
from ._lumo import *  # noqa: E402,F401,F403

__doc__ = _lumo.__doc__
__version__ = _lumo.__version__
