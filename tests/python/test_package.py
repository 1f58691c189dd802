import inspect
import pathlib
import re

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
