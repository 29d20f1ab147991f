# The tickwell pytest plugin (the `board` fixture), and pytester for the
# plugin's own tests. ctest passes --tickwell-image and TW_FIRMWARE_DIR.
import os
from pathlib import Path

import pytest

pytest_plugins = ["tickwell.pytest_plugin", "pytester"]


@pytest.fixture(scope="session")
def firmware_dir() -> Path:
    return Path(os.environ["TW_FIRMWARE_DIR"])


@pytest.fixture(scope="session", params=["debug", "release"])
def image(request, firmware_dir) -> Path:
    """Each product image in turn."""
    return firmware_dir / "tickwell.elf" if request.param == "debug" else firmware_dir / "release" / "tickwell.elf"
