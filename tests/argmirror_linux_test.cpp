// argmirror on Linux: the exact report, then a hold that only a signal from
// outside ends.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "process.hpp"

using namespace support;

namespace {

const std::string line1 = "argv[0] = \"" ARGMIRROR "\"\n";
const std::string prompt = "\nPush close button...\n";

// After the report the program must still be there, and end by the
// signal's default action, having written nothing more (under an emulator,
// nothing but the emulator's own words for that signal).
void expect_hold_until(Process &p, int sig)
{
	usleep(300000);
	EXPECT_TRUE(p.running()) << "ended by itself during the hold";
	std::string before = p.out;
	p.signal(sig);
	int status = p.wait(10s);
	EXPECT_EQ(term_signal(status), sig) << describe(status);
	EXPECT_EQ(p.out, before) << "wrote more after the report";
	EXPECT_EQ(p.err, emulator_notice(sig));
}

struct ReportCase {
	const char *name;
	std::vector<std::string> args;
	std::string line2;                    // empty: no line 2 expected
};

class ArgmirrorReport : public testing::TestWithParam<ReportCase> {};

TEST_P(ArgmirrorReport, ShowsPathAndFirstArgumentThenHolds)
{
	std::vector<std::string> argv = {ARGMIRROR};
	argv.insert(argv.end(), GetParam().args.begin(), GetParam().args.end());
	Process p(argv);
	std::string expected = line1 + GetParam().line2 + prompt;
	EXPECT_EQ(p.read_out(expected.size(), 10s), expected);
	expect_hold_until(p, SIGHUP);
}

const std::string long_arg(100 * 1024, 'x');

INSTANTIATE_TEST_SUITE_P(Args, ArgmirrorReport, testing::Values(
	ReportCase{"None", {}, ""},
	ReportCase{"Empty", {""}, "argv[1] = \"\"\n"},
	ReportCase{"Blanks", {"  lead, inner  and trail "}, "argv[1] = \"  lead, inner  and trail \"\n"},
	ReportCase{"DoubleQuote", {"say \"hi\""}, "argv[1] = \"say \"hi\"\"\n"},
	ReportCase{"FormatDirectives", {"%s%n%d%%"}, "argv[1] = \"%s%n%d%%\"\n"},
	ReportCase{"Backslashes", {"C:\\dir\\\\"}, "argv[1] = \"C:\\dir\\\\\"\n"},
	ReportCase{"Newline", {"two\nlines"}, "argv[1] = \"two\nlines\"\n"},
	ReportCase{"NotUtf8", {"\xff\xfe\x80 \xc3("}, "argv[1] = \"\xff\xfe\x80 \xc3(\"\n"},
	ReportCase{"ThreeArguments", {"first", "second", "third"}, "argv[1] = \"first\"\n"},
	ReportCase{"Long", {long_arg}, "argv[1] = \"" + long_arg + "\"\n"}),
	[](const auto &info) { return std::string(info.param.name); });

struct SignalCase {
	const char *name;
	int sig;
};

class ArgmirrorSignals : public testing::TestWithParam<SignalCase> {};

TEST_P(ArgmirrorSignals, EndTheHoldByTheirDefaultAction)
{
	Process p({ARGMIRROR, "file"});
	std::string expected = line1 + "argv[1] = \"file\"\n" + prompt;
	EXPECT_EQ(p.read_out(expected.size(), 10s), expected);
	expect_hold_until(p, GetParam().sig);
}

INSTANTIATE_TEST_SUITE_P(Signals, ArgmirrorSignals, testing::Values(
	SignalCase{"HangupWhenTheTerminalCloses", SIGHUP},
	SignalCase{"InterruptCtrlC", SIGINT},
	SignalCase{"QuitCtrlBackslash", SIGQUIT},
	SignalCase{"Terminate", SIGTERM},
	SignalCase{"Kill", SIGKILL}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(ArgmirrorOutput, ReachesAFileBeforeTheHold)
{
	TempDir dir("argmirror-test");
	std::string file = dir.path + "/report";
	Options opts;
	opts.out_file = file;
	Process p({ARGMIRROR, "to a file"}, opts);
	std::string expected = line1 + "argv[1] = \"to a file\"\n" + prompt, got;
	wait_for([&] {
		std::ostringstream s;
		s << std::ifstream(file).rdbuf();
		got = s.str();
		return got.size() >= expected.size();
	}, 10s);
	EXPECT_EQ(got, expected);
	expect_hold_until(p, SIGHUP);
}

// Failed writes go unnoticed: the program still holds.
TEST(ArgmirrorOutput, FullDeviceLeavesItHolding)
{
	Options opts;
	opts.out = Stream::DevFull;
	Process p({ARGMIRROR, "x"}, opts);
	expect_hold_until(p, SIGHUP);
}

TEST(ArgmirrorOutput, ClosedStdoutLeavesItHolding)
{
	Options opts;
	opts.out = Stream::Closed;
	Process p({ARGMIRROR, "x"}, opts);
	expect_hold_until(p, SIGHUP);
}

TEST(ArgmirrorOutput, GoneReaderLeavesItHolding)
{
	// More than a pipe holds (64 KiB), so the write meets the closed pipe whenever
	// it happens.
	Process p({ARGMIRROR, std::string(120 * 1024, 'x')});
	p.close_out();
	expect_hold_until(p, SIGHUP);
}

} // namespace
