"""pyarrow, imported when a reader first needs it: `import tarnwick` works
with NumPy alone."""
from typing import Any

INSTALL_HINT = "pip install 'tarnwick-gather[arrow]'"


def pyarrow() -> Any:
    """The pyarrow module, or an ImportError that says how to install it."""
    try:
        import pyarrow
        import pyarrow.ipc  # noqa: F401
    except ImportError as e:
        raise ImportError(
            f"tarnwick.open reads Arrow IPC files through pyarrow, which is not installed; "
            f"install it with: {INSTALL_HINT}") from e
    return pyarrow
