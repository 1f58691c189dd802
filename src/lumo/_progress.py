"""What progress= of a long call turns into: nothing, the caller's callable, or a bar."""


class _Bar:
    """A tqdm bar that follows (done, total) reports; made on the first one."""

    def __init__(self, tqdm, desc):
        self._tqdm = tqdm
        self._desc = desc
        self._bar = None

    def __call__(self, done, total):
        if self._bar is None:
            self._bar = self._tqdm(total=total, desc=self._desc, dynamic_ncols=True)
        elif self._bar.total != total:
            self._bar.total = total
        self._bar.update(done - self._bar.n)

    def close(self):
        if self._bar is not None:
            self._bar.close()


def reporter(progress, desc):
    """None for None and False, a tqdm bar for True, else progress itself if callable.

    ImportError when True is asked without tqdm; TypeError for anything else.
    """
    if progress is None or progress is False:
        return None
    if progress is True:
        try:
            from tqdm.auto import tqdm
        except ImportError:
            raise ImportError(
                "progress=True needs tqdm, which is not installed (pip install 'lumo[progress]')"
            ) from None
        return _Bar(tqdm, desc)
    if callable(progress):
        return progress
    raise TypeError(
        "progress must be None, a bool or a callable taking (done, total), not "
        + type(progress).__name__
    )
