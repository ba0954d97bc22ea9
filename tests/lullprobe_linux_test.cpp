// lullprobe on Linux, against a private Xvfb whose screen saver the tests
// drive with xset.
#include <gtest/gtest.h>

#include <unistd.h>

#include "process.hpp"

using namespace support;

namespace {

struct Probe {
	Xvfb &x;

	void xset(std::vector<std::string> args) const
	{
		args.insert(args.begin(), {"xset", "-display", x.display});
		Result r = run(args);
		ASSERT_EQ(exit_code(r.status), 0) << r.err;
	}

	// Runs lullprobe, checks that it printed nothing, returns its exit code.
	int status(std::vector<std::string> args = {}, Options opts = {}) const
	{
		args.insert(args.begin(), LULLPROBE);
		opts.env.push_back("DISPLAY=" + x.display);
		Result r = run(args, opts);
		EXPECT_EQ(r.out, "");
		EXPECT_EQ(r.err, "");
		EXPECT_NE(exit_code(r.status), -1) << describe(r.status);
		return exit_code(r.status);
	}
};

struct StateCase {
	const char *name;
	std::vector<std::vector<std::string>> xset_steps;
	int expected;
};

class SaverState : public testing::TestWithParam<StateCase> {};

TEST_P(SaverState, ExitStatusFollowsTheServer)
{
	Xvfb x;
	Probe probe{x};
	for (const auto &step : GetParam().xset_steps)
		probe.xset(step);
	EXPECT_EQ(probe.status(), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, SaverState, testing::Values(
	StateCase{"FreshServerIsOff", {}, 0},
	StateCase{"Activated", {{"s", "activate"}}, 1},
	StateCase{"ResetAfterActivation", {{"s", "activate"}, {"s", "reset"}}, 0},
	StateCase{"DisabledAndNotActive", {{"s", "off"}}, 0},
	StateCase{"ActivatedWithCycleInterval", {{"s", "600", "1"}, {"s", "activate"}}, 1}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(Lullprobe, ExpiredTimeoutStartsTheSaver)
{
	Xvfb x;
	Probe probe{x};
	probe.xset({"s", "1", "0"});
	// The server starts its saver once the one-second idle timeout passes;
	// nothing gives it input, so it must come within a generous wait.
	int status;
	wait_for([&] { return (status = probe.status()) != 0; }, 20s);
	EXPECT_EQ(status, 1);
}

struct ArgsCase {
	const char *name;
	std::vector<std::string> args;
};

class Arguments : public testing::TestWithParam<ArgsCase> {};

TEST_P(Arguments, AreIgnored)
{
	Xvfb x;
	Probe probe{x};
	EXPECT_EQ(probe.status(GetParam().args), 0);
	probe.xset({"s", "activate"});
	EXPECT_EQ(probe.status(GetParam().args), 1);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, Arguments, testing::Values(
	ArgsCase{"One", {"x"}},
	ArgsCase{"Several", {"a", "b", "c", "d"}},
	ArgsCase{"Empty", {""}},
	ArgsCase{"Blanks", {" a b ", "\t"}},
	ArgsCase{"OptionLike", {"--help", "-v", "/?"}},
	ArgsCase{"OddBytes", {"\xff\xfe", "%s%n", "\"'\\"}}),
	[](const auto &info) { return std::string(info.param.name); });

struct StreamsCase {
	const char *name;
	Stream in, out, err;
};

class Streams : public testing::TestWithParam<StreamsCase> {};

TEST_P(Streams, DoNotChangeTheAnswer)
{
	Xvfb x;
	Probe probe{x};
	probe.xset({"s", "activate"});
	const auto &c = GetParam();
	Options opts;
	opts.in = c.in, opts.out = c.out, opts.err = c.err;
	EXPECT_EQ(probe.status({}, opts), 1);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, Streams, testing::Values(
	StreamsCase{"AllClosed", Stream::Closed, Stream::Closed, Stream::Closed},
	StreamsCase{"StdoutClosed", Stream::DevNull, Stream::Closed, Stream::Pipe},
	StreamsCase{"ToFullDevice", Stream::DevNull, Stream::DevFull, Stream::DevFull}),
	[](const auto &info) { return std::string(info.param.name); });

// Status 2: the X server cannot be asked, so the answer is unknown.
TEST(LullprobeCannotTell, DisplayUnset)
{
	Options opts;
	opts.unset_env = {"DISPLAY"};
	Result r = run({LULLPROBE}, opts);
	EXPECT_EQ(exit_code(r.status), 2) << describe(r.status);
	EXPECT_EQ(r.out + r.err, "");
}

TEST(LullprobeCannotTell, DisplayWithoutServer)
{
	// Far above the numbers that Xvfb -displayfd picks for the other cases,
	// which start from 0; a number freed by one of them could be taken
	// again at once by another.
	const std::string display = ":64999";
	ASSERT_NE(access("/tmp/.X11-unix/X64999", F_OK), 0) << "a server runs on " << display;
	Options opts;
	opts.env = {"DISPLAY=" + display};
	Result r = run({LULLPROBE}, opts);
	EXPECT_EQ(exit_code(r.status), 2) << describe(r.status);
	EXPECT_EQ(r.out + r.err, "");
}

TEST(LullprobeCannotTell, ServerWithoutTheExtension)
{
	Xvfb x({"-extension", "MIT-SCREEN-SAVER"});
	Probe probe{x};
	probe.xset({"s", "activate"});
	EXPECT_EQ(probe.status(), 2);
}

} // namespace
