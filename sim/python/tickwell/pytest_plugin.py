"""pytest plugin: a `board` fixture with the firmware image on the emulated
board, and the console and the bus trace of a failing test in its report.

Load it with `-p tickwell.pytest_plugin` or, in a conftest.py,
`pytest_plugins = ["tickwell.pytest_plugin"]`. The image comes from
`--tickwell-image PATH` or the ini setting `tickwell_image`; a test gives the
board's options with a marker:

    @pytest.mark.board(rtc_time="23:59:58", faults=["stuck-sda:at=1s"])
    def test_midnight(board):
        board.run_until(r"RTC time is: 0:0:0", timeout="5s")
"""

from __future__ import annotations

import pytest

import tickwell


def pytest_addoption(parser):
    group = parser.getgroup("tickwell")
    group.addoption("--tickwell-image", default=None, help="the firmware ELF the board fixture loads")
    parser.addini("tickwell_image", "the firmware ELF the board fixture loads (--tickwell-image wins)")


def pytest_configure(config):
    config.addinivalue_line("markers", "board(**options): options of the tickwell board fixture "
                            "(rtc_time, rtc_halted, rtc, devices, faults, fast_forward, fast_stores, image)")


_BOARDS = pytest.StashKey[list]()


@pytest.fixture
def board(request):
    """A powered-on board with the image of --tickwell-image (or ini tickwell_image)."""
    options = {}
    for marker in reversed(list(request.node.iter_markers("board"))):
        options.update(marker.kwargs)
    image = options.pop("image", None) or request.config.getoption("--tickwell-image") or \
        request.config.getini("tickwell_image")
    if not image:
        pytest.fail("the board fixture needs an image: --tickwell-image PATH or the ini setting tickwell_image",
                    pytrace=False)
    b = tickwell.Board(image, **options)
    request.node.stash.setdefault(_BOARDS, []).append(b)
    return b


@pytest.hookimpl(hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    report = outcome.get_result()
    if not report.failed:
        return
    for b in item.stash.get(_BOARDS, []):
        report.sections.append((f"tickwell console ({b.time:.6f} s of board time)", b.console or "(nothing)"))
        report.sections.append(("tickwell I2C trace", b.i2c_trace or "(nothing)"))
        if b.diagnostics:
            report.sections.append(("tickwell reports", b.diagnostics))
