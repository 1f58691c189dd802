# The package around the compiled extension lumo._lumo: it re-exports every public name
# the extension defines, and pure-Python layers live beside it as submodules.
from . import _lumo
from ._lumo import *  # noqa: F401,F403

__doc__ = _lumo.__doc__
__version__ = _lumo.__version__
