// Checks on a run, as a user puts firmware under test: --expect, --fail-on
// and --timeout on the command line, scenario files, and the JUnit report;
// each outcome with its exit code and its one line, and a scenario giving
// the same steps at the same board times with every speed-up on or off.
#include <regex>

#include "board/run_loop.h"
#include "board/scenario.h"
#include "cli_process.h"
#include "image_fixture.h"

namespace tw::test {
namespace {

// Builds the shell line for one run at full speed, with the image last. `args` goes in unquoted,
// so a pattern with spaces or brackets needs its own single quotes. `exec` puts the simulator in
// the shell's place, so the exit code the script reports is the simulator's own; nothing can
// follow this command in the same script.
std::string sim_run(const std::string& args, const std::string& image = image_path("release")) {
    return "exec \"$SIM\" --fast " + args + " " + image;
}

// Walks a table of whole command lines. The codes it pins down: 0 for checks met, 2 for a command
// line or scenario that cannot be used, 5 for a core that stopped, 10 for an expectation not met,
// 11 for a fail text and 12 for memory that differs.
TEST(Checks, EachOutcomeHasItsExitCodeAndSaysWhich) {
    struct Case {
        const char* what;
        std::string script;
        int code;
        const char* says;  // on stderr ("" for nothing)
    };
    // The line breaks here are real ones, already made by C++, while the other scenarios pass `\n`
    // on for printf to turn into one. Both reach s.yaml the same, as the text sits in single
    // quotes.
    const std::string no_rtc_clock = "steps:\n  - set-rtc: \"1:2:3\"\n";
    const Case cases[] = {
        {"expectations met", sim_run("--expect 'Found I2C device at address 0x68' --expect 'RTC time is: 0:0:1'"), 0,
         ""},
        {"met in order only", sim_run("--timeout 2s --expect 'RTC time is: 0:0:1' --expect 'Found I2C device'"), 10,
         "--expect: wait-serial 'Found I2C device' not met: the run's time is up at 2.0000"},
        {"never comes", sim_run("--timeout 500ms --expect 'never printed'"), 10,
         "not met: the run's time is up at 0.5000"},
        {"--seconds bounds it too", sim_run("--seconds 0.1 --expect 'RTC time is'"), 10, "time is up at 0.1000"},
        {"a fail text", sim_run("--seconds 3 --fail-on 'RTC read failed' --fault absent@0x68:from=1s"), 11,
         "fail text --fail-on 'RTC read failed' on the console at 1."},
        {"no fail text", sim_run("--seconds 1 --fail-on 'RTC read failed'"), 0, ""},
        {"a core that stops", sim_run("--timeout 5s --expect never", image_path("debug", "main-returns")), 5,
         "not met: the core stopped for good at"},
        {"--timeout alone", sim_run("--timeout 1s"), 2, "--timeout is for checks"},
        {"a --timeout of nothing", sim_run("--timeout 0 --expect x"), 2,
         "--timeout wants a positive number of seconds"},
        {"a bad pattern", sim_run("--expect '('"), 2, "--expect '(' is not a regular expression"},
        {"a missing scenario", sim_run("--scenario /nonexistent.yaml"), 2,
         "/nonexistent.yaml: cannot read the scenario file"},
        {"an unknown step", "printf 'steps:\\n  - dance: 1s\\n' > s.yaml; " + sim_run("--scenario s.yaml"), 2,
         "s.yaml:2:5: no step named 'dance'"},
        {"a step the board cannot take",
         "printf '" + no_rtc_clock + "' > s.yaml; " + sim_run("--no-rtc --scenario s.yaml"), 2,
         "s.yaml:2:5: set-rtc: the board has no clock chip"},
        {"a symbol the image lacks",
         "printf 'steps:\\n  - expect-memory: {symbol: nope, value: 1}\\n' > s.yaml; " + sim_run("--scenario s.yaml"),
         2, "s.yaml:2:5: expect-memory: the image has no symbol 'nope'"},
        {"memory that differs",
         "printf 'steps:\\n  - wait-serial: \"RTC time is: 1:2:3\"\\n  - expect-memory: {symbol: rtc_data, bytes: "
         "[3, 2, 2]}\\n' > s.yaml; " +
             sim_run("--rtc-time 1:2:3 --scenario s.yaml"),
         12, "s.yaml:3:5: expect-memory rtc_data at 0.190008 s: holds 03 02 01, expected 03 02 02"},
        {"a step's own timeout",
         "printf 'steps:\\n  - wait-serial: {pattern: never, timeout: 250ms}\\n' > s.yaml; " +
             sim_run("--scenario s.yaml"),
         10,
         "s.yaml:2:5: wait-serial 'never' not met within 0.250000 s (at 0.250000 s); last console lines: Found I2C"},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        // The script moves into the case's own directory first, so that s.yaml is found by its
        // bare name and messages begin with just "s.yaml:", and no case sees a scenario written by
        // another.
        const Outcome o = run_script(dir, "cd " + (dir / "").string() + " && " + c.script);
        EXPECT_EQ(o.exit_code, c.code) << c.what << ": " << o.err;
        // An empty `says` asks for a silent stderr, not for any text. The others match a part of
        // it, which lets a row such as "at 1." leave the exact instant open.
        if (*c.says) {
            EXPECT_NE(o.err.find(c.says), std::string::npos) << c.what << ": " << o.err;
        } else {
            EXPECT_EQ(o.err, "") << c.what;
        }
    }
}

TEST(Checks, TheRunEndsAsSoonAsTheLastExpectationIsMet) {
    ScratchDir dir;
    // The pattern reaches the simulator with its backslashes, and the regular expression turns
    // them into CR and LF. Waiting for the line's end as well keeps the run from stopping at the
    // digit, with the line cut short.
    const Outcome o = run_script(dir, sim_run("--seconds 60 --expect 'RTC time is: 0:0:1\\r\\n'"));
    ASSERT_EQ(o.exit_code, 0) << o.err;
    // Its last line is the one that met it: nothing of the minute after.
    EXPECT_TRUE(o.out.ends_with("RTC time is: 0:0:1\r\n")) << o.out.substr(o.out.size() > 200 ? o.out.size() - 200 : 0);
    EXPECT_LT(line_count(o.out), 15u);
}

// One step passes, one times out and one is never reached, so a single report shows a pass, a
// failure and a skip.
TEST(Checks, TheJUnitReportCarriesEachStepAndTheVerdict) {
    ScratchDir dir;
    const std::string scenario =
        "fail-on: [\"HardFault\"]\nsteps:\n  - wait-serial: \"Found I2C device\"\n  - wait-serial: {pattern: "
        "\"RTC time is: 9:9:9\", timeout: 300ms}\n  - delay: 1s\n";
    // A real XML parser reads the report, so one that is not well-formed prints no counts and
    // fails the comparison. The three numbers are the suite's tests, its failures and the skipped
    // elements found in it.
    const std::string check_xml =
        "python3 -c 'import sys, xml.dom.minidom as m; d = m.parse(sys.argv[1]); s = "
        "d.getElementsByTagName(\"testsuite\")[0]; print(s.getAttribute(\"tests\"), s.getAttribute(\"failures\"), "
        "len(d.getElementsByTagName(\"skipped\")))' out.xml";
    // No `exec` here: the shell has to go on after the run. The semicolons let `echo $?` and the
    // report's check follow although the run fails with 10, and the redirections keep the console
    // out of `o.out`, which then holds only the code and the counts.
    const Outcome o = run_script(dir, "cd " + (dir / "").string() + " && printf '" + scenario +
                                          "' > s.yaml && \"$SIM\" --fast --scenario s.yaml --junit out.xml " +
                                          image_path("release") + " >/dev/null 2>err; echo $?; " + check_xml);
    EXPECT_EQ(o.out, "10\n4 1 1\n") << o.err;  // 3 steps and the fail texts; one failed, the delay not reached
    const std::string xml = slurp_file(dir / "out.xml");
    EXPECT_NE(xml.find("<failure message=\"s.yaml:4:5: wait-serial 'RTC time is: 9:9:9' not met within 0.300000 s"),
              std::string::npos)
        << xml;
    // The firmware ends its lines with CR LF, but the report's text has the LF alone.
    EXPECT_NE(xml.find("<system-out>Found I2C device at address 0x68 (hexadecimal), or 104 (decimal)\n"),
              std::string::npos)
        << xml;
}

// The scenario examples the README shows pass on both images.
TEST(Checks, TheExamplesPass) {
    for (const char* example : {"scan", "writing-pass", "recovery"})
        for (const char* build : {"debug", "release"}) {
            // The scenario is named by its full path in the source tree, so the run needs nothing
            // from this directory.
            ScratchDir dir;
            const Outcome o =
                run_script(dir, sim_run(std::string("--scenario ") + TW_SOURCE_DIR + "/examples/" + example + ".yaml",
                                        image_path(build)));
            EXPECT_EQ(o.exit_code, 0) << example << " on " << build << ": " << o.err;
        }
}

// In-process: the same scenario with every speed-up on and off passes each
// step at the same board time.
std::vector<std::optional<Cycles>> step_times(const std::string& build, bool speed_ups) {
    BoardConfig config;
    // All three switches move together, so a difference in times tells that a speed-up changed the
    // run, not which one.
    config.fast_forward = config.fast_stores = config.direct_hooks = speed_ups;
    // Declared before the board, which gets a pointer to it through the config, so that it is
    // destroyed after it.
    std::ostringstream reports;
    config.diagnostics = &reports;
    Board board(config);
    board.load(image_path(build));
    std::ifstream in(std::string(TW_SOURCE_DIR) + "/examples/writing-pass.yaml");
    std::stringstream text;
    // The added steps are joined on as text, so their indentation has to match the example's list,
    // and that list has to be the last thing in the example file.
    text << in.rdbuf();
    // Then a stuck slave recovered, and a text that never comes.
    Scenario scenario = parse_scenario(text.str() +
                                           "  - fault: \"stuck-sda:at=1ms\"\n"
                                           "  - wait-serial: \"RTC read failed\"\n"
                                           "  - wait-serial: \"RTC time is\"\n"
                                           "  - wait-serial: {pattern: never, timeout: 1s}\n",
                                       "writing-pass.yaml");
    std::ostringstream snapshots;
    ScenarioRunner runner(board, std::move(scenario), snapshots);
    RunControl control(board);
    // Ten board seconds bound the whole run. They leave room for the last step's own timeout of 1
    // s to end it first.
    RunLoop loop(control, {seconds(10), false, {}});
    loop.add(runner);
    loop.run();
    // The last pattern never comes, so a timeout is the right end here. An earlier step that timed
    // out could look the same, which is why the caller also checks that the first nine steps have
    // a time.
    EXPECT_EQ(runner.verdict().state, ScenarioRunner::State::TimedOut) << runner.verdict().message;
    std::vector<std::optional<Cycles>> times;
    for (const auto& r : runner.results()) times.push_back(r.done);
    // The board's time at the end goes in as one more entry, so that the moment of the timeout is
    // compared too.
    times.push_back(board.time().now());
    return times;
}

TEST(Checks, ScenariosGiveTheSameStepsAtTheSameTimesWithOrWithoutTheSpeedUps) {
    for (const char* build : {"debug", "release"}) {
        const auto fast = step_times(build, true);
        // Whole cycles are compared, with no tolerance, and a step without a time must lack it in
        // both runs.
        EXPECT_EQ(fast, step_times(build, false)) << build;
        // Ten steps and the end time make 11 entries. Indexes 0 to 8 must have been met, index 9
        // is the wait for "never" and index 10 the end. The size is asserted first because the
        // loop below indexes without a check.
        ASSERT_EQ(fast.size(), 11u);
        for (std::size_t i = 0; i < 9; ++i) EXPECT_TRUE(fast[i].has_value()) << build << ": step " << i;
    }
}

}  // namespace
}  // namespace tw::test
