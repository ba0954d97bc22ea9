// lullprobe started as job runners, daemons and shells may start it: with
// standard descriptors closed, with stderr in a file or in a pipe whose
// reader has gone, and with few descriptors allowed. Whatever the start, the
// answer is the one a plain start gives, printed nowhere. Only where the
// limit leaves too few descriptors to ask every source may it be 2 ("cannot
// tell") instead: never the other answer, never a signal.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

struct Start {
	const char *name;
	Stream in = Stream::DevNull, out = Stream::Pipe, err = Stream::Pipe;
	bool err_to_file = false;             // stderr to a file, which must stay empty
	int max_descriptors = 0;              // RLIMIT_NOFILE, soft and hard, when set
};

const Start starts[] = {
	{"StdinClosed", Stream::Closed},
	{"StdoutClosed", Stream::DevNull, Stream::Closed},
	{"StderrClosed", Stream::DevNull, Stream::Pipe, Stream::Closed},
	{"AllClosed", Stream::Closed, Stream::Closed, Stream::Closed},
	{"StderrToAFile", Stream::DevNull, Stream::Pipe, Stream::Pipe, true},
	{"StderrToAPipeWithoutReader", Stream::DevNull, Stream::Pipe, Stream::BrokenPipe},
	// Below 4 the dynamic loader cannot start the program at all.
	{"FourDescriptors", .max_descriptors = 4},
	{"FiveDescriptors", .max_descriptors = 5},
	{"EightDescriptors", .max_descriptors = 8},
};

// Each start is run several times: what goes wrong here depends on which
// descriptor numbers, and which of lullprobe's threads, come first.
const int runs_per_start = 5;

// The X server of the session: one that accepts lullprobe (with the
// session's cookie), one that refuses it (a stale cookie), or none (a
// display where nothing listens). The X server's own saver is on, so that a
// server that answers says 1.
enum class X { Accepts, Refuses, None };

struct Setting {
	const char *name;
	X x;
	bool buses;                           // an idle saver on the session bus, and a system bus
	int expected;                         // the answer of a plain start
};

class Starts : public testing::TestWithParam<Setting> {};

TEST_P(Starts, GiveTheAnswerOfAPlainStart)
{
	const Setting &c = GetParam();
	Session s{{.system_bus = c.buses, .x_authority = true}};
	if (c.buses)
		s.standin({"org.freedesktop.ScreenSaver", "idle"});
	ASSERT_EQ(s.command({"xset", "s", "activate"}), 0);

	Options base = s.options();
	const std::string stale = s.dir.path + "/stale";
	if (c.x == X::Refuses) {
		ASSERT_EQ(exit_code(run({"xauth", "-f", stale, "add", s.x->display, ".",
		                         "0123456789abcdef0123456789abcdef"}).status), 0);
		base.env.push_back("XAUTHORITY=" + stale);
	} else if (c.x == X::None)
		base.env.push_back("DISPLAY=:64998");
	// Without buses: none in the runtime folder, no address. Where this
	// machine has no system bus either, the system bus address is left out
	// too, so that lullprobe asks the X server alone, as with no bus at all.
	const TempDir no_bus{"lullprobe-no-bus"};
	if (!c.buses) {
		base.env.push_back("XDG_RUNTIME_DIR=" + no_bus.path);
		base.unset_env.push_back("DBUS_SESSION_BUS_ADDRESS");
		struct stat st;
		if (stat("/run/dbus/system_bus_socket", &st))
			base.unset_env.push_back("DBUS_SYSTEM_BUS_ADDRESS");
		else
			base.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + no_bus.path + "/system_bus");
	}

	{
		Result plain = run({LULLPROBE}, base, 10s);
		ASSERT_EQ(exit_code(plain.status), c.expected) << describe(plain.status);
	}
	const std::string err_file = s.dir.path + "/stderr";
	for (const Start &start : starts)
		for (int i = 0; i < runs_per_start; i++) {
			SCOPED_TRACE(std::string(start.name) + ", run " + std::to_string(i + 1));
			Options opts = base;
			opts.in = start.in, opts.out = start.out, opts.err = start.err;
			if (start.err_to_file)
				opts.err_file = err_file;
			std::vector<std::string> argv{LULLPROBE};
			if (start.max_descriptors)
				argv.insert(argv.begin(),
				            {"prlimit", "--nofile=" + std::to_string(start.max_descriptors), "--"});
			Result r = run(argv, opts, 10s);
			ASSERT_NE(r.status, -1) << "lullprobe hung";
			int status = exit_code(r.status);
			if (start.max_descriptors)
				EXPECT_TRUE(status == c.expected || status == 2) << describe(r.status);
			else
				EXPECT_EQ(status, c.expected) << describe(r.status);
			EXPECT_EQ(r.out + r.err, "");
			if (start.err_to_file) {
				std::ifstream f(err_file);
				EXPECT_EQ(std::string(std::istreambuf_iterator<char>(f), {}), "");
			}
		}
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, Starts, testing::Values(
	Setting{"XAcceptsWithBuses", X::Accepts, true, 1},
	Setting{"XRefusesWithBuses", X::Refuses, true, 2},
	Setting{"NoXWithBuses", X::None, true, 0},
	Setting{"XAcceptsWithoutBuses", X::Accepts, false, 1},
	Setting{"XRefusesWithoutBuses", X::Refuses, false, 2},
	Setting{"NoXWithoutBuses", X::None, false, 2}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
