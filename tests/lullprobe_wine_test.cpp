// lullprobe.exe under Wine. The screen-saver-running flag lives in the run's
// wineserver; the saver_flag helper sets and clears it through the system's
// own call, as a screen saver does.
#include <gtest/gtest.h>

#include "process.hpp"

using namespace support;

namespace {

const std::string exe = WINDOWS_BUILD_DIR "/lullprobe.exe";

// Returns nothing because ASSERT_EQ needs a void function; a failed assertion leaves this helper,
// not the test that called it.
void set_saver_flag(bool on)
{
	Result r = run_wine({WINDOWS_BUILD_DIR "/tests/saver_flag.exe", on ? "on" : "off"});
	ASSERT_EQ(exit_code(r.status), 0) << describe(r.status) << r.err;
}

// Runs lullprobe.exe, checks that nothing was printed, returns its exit code.
int probe(std::vector<std::string> args = {}, Options opts = {})
{
	// The program's path goes in front, so the caller's arguments follow it; `args` is a copy, so
	// the test parameter stays unchanged.
	args.insert(args.begin(), exe);
	Result r = run_wine(args, opts);
	// EXPECT rather than ASSERT, whose bare return cannot compile in a function returning int; the
	// exit code reaches the caller even after a failed check.
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
	EXPECT_NE(exit_code(r.status), -1) << describe(r.status);
	return exit_code(r.status);
}

TEST(LullprobeWine, FollowsTheScreenSaverFlag)
{
	// The flag outlasts a single run, so the test clears it first instead of relying on its
	// earlier state.
	set_saver_flag(false);
	EXPECT_EQ(probe(), 0);
	set_saver_flag(true);
	EXPECT_EQ(probe(), 1);
	set_saver_flag(false);
	EXPECT_EQ(probe(), 0);
}

struct ArgsCase {
	const char *name;
	std::vector<std::string> args;
};

class LullprobeWineArguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(LullprobeWineArguments, AreIgnored)
{
	// `on` is both the flag to set and the exit code to expect: 1 sets it and wants 1, then 0
	// clears it and wants 0. A constant answer would fail one round, and the clear round comes
	// last.
	for (int on : {1, 0}) {
		set_saver_flag(on);
		EXPECT_EQ(probe(GetParam().args), on) << "with the flag " << (on ? "set" : "clear");
	}
}

// "None" passes no argument, while "Empty" passes one of zero length.
INSTANTIATE_TEST_SUITE_P(Args, LullprobeWineArguments, testing::Values(
	ArgsCase{"None", {}},
	ArgsCase{"Several", {"a", "b", "c"}},
	ArgsCase{"Empty", {""}},
	ArgsCase{"Quoted", {"\"quoted words\"", "a \"b\" c"}},
	ArgsCase{"OptionLike", {"/?", "-h", "--help", "/s"}},
	ArgsCase{"OddBytes", {"\xc3\xa9\xe4\xb8\xad", "%s%n", "\\\\\"", "*"}}),
	[](const auto &info) { return std::string(info.param.name); });

struct StreamsCase {
	const char *name;
	Stream in, out, err;
};

class LullprobeWineStreams : public testing::TestWithParam<StreamsCase> {};

TEST_P(LullprobeWineStreams, DoNotChangeTheAnswer)
{
	const auto &c = GetParam();
	Options opts;
	opts.in = c.in, opts.out = c.out, opts.err = c.err;
	for (int on : {1, 0}) {
		set_saver_flag(on);
		EXPECT_EQ(probe({}, opts), on) << "with the flag " << (on ? "set" : "clear");
	}
}

// Streams are listed as stdin, stdout, stderr: "StdoutClosed" has only its second one closed.
INSTANTIATE_TEST_SUITE_P(Streams, LullprobeWineStreams, testing::Values(
	StreamsCase{"StdinClosed", Stream::Closed, Stream::Pipe, Stream::Pipe},
	StreamsCase{"StdoutClosed", Stream::DevNull, Stream::Closed, Stream::Pipe},
	StreamsCase{"ToNullDevice", Stream::DevNull, Stream::DevNull, Stream::DevNull},
	StreamsCase{"ToFullDevice", Stream::DevNull, Stream::DevFull, Stream::DevFull}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
