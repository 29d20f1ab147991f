# The tickwell module itself: its errors, its runs and what it reads, on the
# product images and the test images.
import re

import pytest

import tickwell


@pytest.mark.parametrize("options, message", [
    ({"rtc_time": "24:00:00"}, "--rtc-time wants HH:MM:SS"),
    ({"devices": ["eeprom@0x50"]}, "unknown kind 'eeprom'"),
    ({"faults": ["absent@0x68"]}, "absent"),
    ({"rtc": False, "rtc_time": "1:2:3"}, "--no-rtc"),
])
def test_bad_options_are_refused_as_the_command_line_refuses_them(image, options, message):
    with pytest.raises(tickwell.BoardError, match=re.escape(message)):
        tickwell.Board(image, **options)


def test_an_image_that_does_not_load_is_refused(tmp_path):
    with pytest.raises(tickwell.BoardError, match="cannot|not"):
        tickwell.Board(tmp_path / "missing.elf")
    junk = tmp_path / "junk.elf"
    junk.write_bytes(b"not an elf at all")
    with pytest.raises(tickwell.BoardError, match="ELF"):
        tickwell.Board(junk)


@pytest.mark.parametrize("text, seconds", [(2, 2.0), (0.5, 0.5), ("250ms", 0.25), ("40us", 40e-6), ("3s", 3.0),
                                           ("1.5s", 1.5), ("125ns", 125e-9)])
def test_board_times_take_units(text, seconds):
    assert tickwell.parse_time(text) == pytest.approx(seconds)


@pytest.mark.parametrize("text", ["", "1 s", "-1", "1h", "ms", True, float("nan"), 2e9])
def test_bad_board_times_are_refused(text):
    with pytest.raises(tickwell.BoardError):
        tickwell.parse_time(text)


def test_a_match_carries_the_board_time_of_its_last_byte(image):
    board = tickwell.Board(image)
    m = board.run_until(r"RTC time is: \d+:\d+:\d+\r\n", timeout="1s")
    lines = board.console_lines()
    assert (m.time, m.group(0).rstrip("\r\n")) in lines
    assert board.time >= m.time and board.time - m.time <= board.SLICE
    # the next search starts after this match
    m2 = board.run_until(r"RTC time is: \d+:\d+:\d+\r\n", timeout="1s")
    assert m2.time > m.time


def test_a_text_that_never_comes_times_out_at_its_board_time(image):
    board = tickwell.Board(image)
    with pytest.raises(tickwell.ExpectationTimeout) as failure:
        board.run_until(r"never printed", timeout="300ms")
    # the run ends at the first instruction boundary at or past the time
    assert 0 <= board.cycles - round(0.3 * 8_000_000) < 20
    assert "'never printed'" in str(failure.value) and "Found I2C device" in str(failure.value)


def test_a_core_that_stops_for_good_ends_a_wait(firmware_dir):
    board = tickwell.Board(firmware_dir / "test-images" / "main-returns.elf")
    with pytest.raises(tickwell.BoardError, match="the core stopped"):
        board.run_until(r"never printed", timeout="2s")
    assert board.time < 2


def test_breakpoints_registers_and_memory(image):
    board = tickwell.Board(image, rtc_time="1:2:3")
    board.add_breakpoint("i2c1_readMemoryMulti")
    stop = board.run_for("1s")
    assert stop.reason == "breakpoint" and stop.pc == board.address("i2c1_readMemoryMulti") & ~1
    regs = board.registers
    assert (regs["r0"], regs["r1"], regs["r3"]) == (0x68, 0, 3)  # saddr, maddr, length
    assert regs["r2"] == board.address("rtc_data")
    board.remove_breakpoint("i2c1_readMemoryMulti")
    board.add_watchpoint("rtc_data", size=3, kind="write")
    stop = board.run_for("1s")
    assert stop.reason == "watchpoint" and board.address("rtc_data") <= stop.watch_address < board.address("rtc_data") + 3
    board.remove_watchpoint("rtc_data", size=3, kind="write")
    board.poke("rtc_data", b"\x11\x22\x33")
    assert board.peek("rtc_data", 3) == b"\x11\x22\x33"
    board.set_reg("r5", 0x1234)
    assert board.reg("r5") == 0x1234
    with pytest.raises(tickwell.BoardError, match="no symbol"):
        board.peek("no_such_symbol")
    with pytest.raises(tickwell.BoardError, match="no register"):
        board.reg("r16")


def test_reset_starts_the_image_again_with_time_running_on(image):
    board = tickwell.Board(image)
    board.run_until(r"RTC time is", timeout="1s")
    before = board.time
    board.reset()
    assert board.reg("pc") == board.peek_u32(4) & ~1 and board.time == before
    board.run_until(r"Found I2C device", timeout="1s")
    assert board.console.count("Found I2C device") == 2


def test_faults_and_the_clock_chip_set_mid_run(image):
    board = tickwell.Board(image, rtc_time="10:00:00")
    board.run_until(r"RTC time is: 10:0:0", timeout="1s")
    board.set_rtc_time("23:59:59")
    board.run_until(r"RTC time is: 0:0:0\r\n", timeout="1.5s")
    board.fault(f"absent@0x68:from={int(board.time * 1000) + 10}ms")
    assert board.faults and board.faults[-1].startswith("absent@0x68")
    board.run_until(r"RTC read failed", timeout="1s")
    with pytest.raises(tickwell.BoardError, match="fault"):
        board.fault("bogus:at=1s")


def test_bus_events_show_each_read(image):
    board = tickwell.Board(image)
    board.run_until(r"RTC time is", timeout="1s")
    events = board.i2c_events
    reads = [i for i, e in enumerate(events) if e.kind == "address" and e.address == 0x68 and not e.read and e.ack]
    assert reads, "no write-direction address acknowledged by the clock chip"
    pointer = events[reads[-1] + 1]
    assert (pointer.kind, pointer.byte, pointer.ack) == ("write", 0x00, True)
    assert all(a.time <= b.time for a, b in zip(events, events[1:]))


def test_the_speed_ups_change_nothing_the_console_shows(image):
    def lines(**speed):
        board = tickwell.Board(image, rtc_time="0:0:4", **speed)
        board.run_for("2.5s")
        return board.console_lines(), board.i2c_trace

    assert lines() == lines(fast_forward=False, fast_stores=False)


def test_bytes_written_to_the_console_are_echoed_at_their_frames(firmware_dir):
    """The echo image polls RXNE: each byte comes back on TX one frame
    (BRR 69: 690 cycles) after its own frame, from the time asked."""
    board = tickwell.Board(firmware_dir / "test-images" / "echo.elf")
    board.run_until("ready")
    frame = 690 / 8e6
    board.write_console(b"hi\n", at="10ms")
    m = board.run_until("hi\n")
    # The third byte is in DR half a bit before its frame ends at 10 ms + 3
    # frames; its echo leaves a frame and a poll after that.
    assert 0.010 + 3 * frame < m.time < 0.010 + 5 * frame
    board.write_console("a\n", at="20ms", gap="2ms")
    m = board.run_until("a\n")
    assert 0.022 + frame < m.time < 0.022 + 3 * frame
    assert board.console.endswith("ready\r\nhi\na\n")


def test_a_scenario_and_the_same_steps_in_python_agree(image, tmp_path):
    """The writing-pass example through tickwell-sim --scenario, and its steps
    through the module: each wait is met at the same board time."""
    import os
    import subprocess
    import xml.dom.minidom

    source = os.environ["TW_SOURCE_DIR"]
    report = tmp_path / "report.xml"
    run = subprocess.run([os.environ["TW_SIM_BINARY"], "--fast", "--scenario", f"{source}/examples/writing-pass.yaml",
                          "--junit", str(report), str(image)], capture_output=True, text=True, timeout=60)
    assert run.returncode == 0, run.stderr
    cases = xml.dom.minidom.parse(str(report)).getElementsByTagName("testcase")
    # The JUnit report gives each step's board time since the step before.
    cli_times = []
    elapsed = 0.0
    for case in cases:
        elapsed += float(case.getAttribute("time"))
        cli_times.append(round(elapsed, 6))

    board = tickwell.Board(image)
    times = [board.run_until(r"Found I2C device at address 0x68", timeout="3s").time]
    board.run_for(cli_times[1] - board.time)  # the clock chip set when the scenario set it
    board.set_rtc_time("0:0:4")
    times.append(board.time)
    times.append(board.run_until(r"RTC time is: 0:0:5\r\n", timeout="3s").time)
    writes = [e for e in board.i2c_events if e.kind == "write"]
    times.append(None)  # expect-i2c: checked below
    times.append(board.run_until(r"RTC time is: 3:13:0\r\n", timeout="500ms").time)
    assert board.peek("rtc_data", 3) == bytes([0, 13, 3])
    assert [e.byte for e in writes[-4:]] == [0x00, 0x00, 0x13, 0x03]
    for step, (cli, py) in enumerate(zip(cli_times, times)):
        if py is not None:
            assert cli == pytest.approx(py, abs=2e-6), f"step {step + 1}"


def test_pins_driven_from_outside_reach_the_image(firmware_dir):
    """PA0's rising edges, from the constructor's pins and from set_pin, each
    answered by the image toggling PC13; a bad pin or level is refused."""
    board = tickwell.Board(firmware_dir / "test-images" / "pin-edges.elf", pins=["PA0=1@10ms"])
    first = board.run_until(r"edge 1 PA0=1", timeout="20ms")
    assert 0.010 < first.time < 0.0112, "a poll and 12 bytes at 115200 baud after the edge"
    assert (board.pin("PA0"), board.pin("PC13")) == (1, 1)
    board.set_pin("PA0", 0)
    rise = board.time + 0.002
    board.set_pin("PA0", 1, after="2ms")
    board.run_for("1ms")
    assert (board.pin("PA0"), board.pin("PC13")) == (0, 1)
    second = board.run_until(r"edge 2 PA0=1", timeout="5ms")
    assert rise < second.time < rise + 0.0012 and board.pin("PC13") == 0
    board.set_pin("PA0", None)
    assert board.pin("PA0") == 0, "a floating input let go reads 0"
    for call, message in [(lambda: board.set_pin("PA16", 1), "a pin is P"),
                          (lambda: board.set_pin("PA0", 2), "0, 1 or None"),
                          (lambda: board.set_pin("PD0", 1), "no pin PD0"),
                          (lambda: board.pin("PB6x"), "a pin is P")]:
        with pytest.raises(tickwell.BoardError, match=message):
            call()
    with pytest.raises(tickwell.BoardError, match="--pin 'PA0=2'"):
        tickwell.Board(firmware_dir / "test-images" / "pin-edges.elf", pins=["PA0=2"])
