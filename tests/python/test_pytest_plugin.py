# The pytest plugin as a user's suite meets it: the fixture, its marker, and
# a failing test's report.


def test_a_failing_test_reports_the_console_and_the_bus(pytester, firmware_dir):
    pytester.makepyfile("""
        import pytest

        @pytest.mark.board(rtc_time="7:08:09")
        def test_wrong_time(board):
            board.run_until(r"RTC time is: 9:9:9", timeout="400ms")
    """)
    result = pytester.runpytest_subprocess("-p", "tickwell.pytest_plugin",
                                           f"--tickwell-image={firmware_dir / 'tickwell.elf'}")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*tickwell console*", "*RTC time is: 7:8:9*", "*tickwell I2C trace*",
                                 "*S 0x68 W ACK, 0x00 ACK, Sr 0x68 R ACK, 0x09 ACK, 0x08 ACK, 0x07 NACK, P*"])


def test_the_image_comes_from_the_ini_file(pytester, firmware_dir):
    pytester.makeini(f"[pytest]\ntickwell_image = {firmware_dir / 'release' / 'tickwell.elf'}\n")
    pytester.makepyfile("""
        def test_scan(board):
            board.run_until(r"Found I2C device at address 0x68", timeout="1s")
    """)
    result = pytester.runpytest_subprocess("-p", "tickwell.pytest_plugin")
    result.assert_outcomes(passed=1)


def test_no_image_is_one_clear_failure(pytester):
    pytester.makepyfile("def test_x(board):\n    pass\n")
    result = pytester.runpytest_subprocess("-p", "tickwell.pytest_plugin")
    result.assert_outcomes(errors=1)
    result.stdout.fnmatch_lines(["*the board fixture needs an image*"])
