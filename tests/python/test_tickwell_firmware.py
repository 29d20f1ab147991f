# The clock monitor firmware as a user tests it: through the board fixture,
# the console and the bus, in board time.
import re

import pytest

TIME_LINE = r"RTC time is: (\d+):(\d+):(\d+)\r\n"


def test_the_scan_lists_the_clock_chip_alone(board):
    board.run_until(r"Found I2C device at address 0x68 \(hexadecimal\), or 104 \(decimal\)\r\n", timeout="1s")
    board.run_until(TIME_LINE, timeout="1s")
    assert board.console.count("Found I2C device") == 1


@pytest.mark.board(rtc_time="12:34:56")
def test_time_lines_follow_the_clock_chip(board):
    first = board.run_until(TIME_LINE, timeout="1s")
    assert first.groups() == ("12", "34", "56")
    later = board.run_until(r"RTC time is: 12:34:57\r\n", timeout="1.5s")
    assert later.time - first.time < 1.2


@pytest.mark.board(rtc_time="0:0:4")
def test_at_second_5_a_new_time_is_written(board):
    board.run_until(r"RTC time is: 0:0:5\r\n", timeout="2s")
    # srand(1): rand() % 20 minutes and rand() % 10 hours, seconds 0
    after = board.run_until(TIME_LINE, timeout="1s")
    assert after.groups() == ("3", "13", "0")
    writes = [line for line in board.i2c_trace.splitlines() if "S 0x68 W ACK, 0x00 ACK, 0x00 ACK" in line]
    assert len(writes) == 1 and writes[0].endswith("0x00 ACK, 0x00 ACK, 0x13 ACK, 0x03 ACK, P")


@pytest.mark.board(faults=["nack-address@0x68:from=1s,to=1.3s"])
def test_a_refused_read_says_so_then_the_time_returns(board):
    failed = board.run_until(r"RTC read failed\r\n", timeout="1.5s")
    assert 1.0 <= failed.time <= 1.5
    back = board.run_until(TIME_LINE, timeout="1s")
    assert back.time > 1.3


@pytest.mark.board(faults=["stuck-sda:at=1s"])
def test_a_stuck_bus_is_recovered(board):
    board.run_until(r"RTC read failed\r\n", timeout="1.5s")
    board.run_until(TIME_LINE, timeout="0.5s")
    assert board.console.count("RTC read failed") == 1
