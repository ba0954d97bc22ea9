// lullprobe on Linux, against private X servers whose own saver the tests
// drive with xset, and private sessions where real screen-saver daemons, or
// stand-ins for those that need a whole desktop, run on a real session bus.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

// The X-only cases run without a session bus: with no bus address, and with
// a runtime folder that holds none, so that lullprobe cannot find the bus of
// whoever runs the tests (in /run/user/<uid>) either.
const TempDir empty_runtime{"lullprobe-no-bus"};

const char *const freedesktop = "org.freedesktop.ScreenSaver", *const gnome = "org.gnome.ScreenSaver",
                  *const xfce = "org.xfce.ScreenSaver";

Options without_bus(Options opts = {})
{
	opts.env.push_back("XDG_RUNTIME_DIR=" + empty_runtime.path);
	opts.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + empty_runtime.path + "/system_bus");
	opts.unset_env.push_back("DBUS_SESSION_BUS_ADDRESS");
	return opts;
}

struct Probe {
	Xvfb &x;

	void xset(std::vector<std::string> args) const
	{
		args.insert(args.begin(), {"xset", "-display", x.display});
		Result r = run(args);
		ASSERT_EQ(exit_code(r.status), 0) << r.err;
	}

	// Runs lullprobe, checks that it printed nothing, returns its exit code.
	// No session bus: only the X server can answer.
	int status(std::vector<std::string> args = {}, Options opts = {}) const
	{
		args.insert(args.begin(), LULLPROBE);
		opts.env.push_back("DISPLAY=" + x.display);
		Result r = run(args, without_bus(opts));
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

// With no bus at all, no address and no socket where the system bus would
// be, lullprobe asks the X server alone, without a thread of its own, and
// its answer is the run's, idle as active. Where this machine has a system
// bus, its socket is hidden in a mount namespace of lullprobe's own.
TEST(Lullprobe, NoBusAtAllLeavesTheServerToAnswer)
{
	const char *const system_bus = "/run/dbus/system_bus_socket";
	struct stat st;
	std::vector<std::string> argv = emulated({LULLPROBE});
	if (!stat(system_bus, &st))
		argv.insert(argv.begin(), {ISOLATE, "--hide", system_bus, "--"});
	Xvfb x;
	Options opts = without_bus();
	opts.unset_env.push_back("DBUS_SYSTEM_BUS_ADDRESS");
	opts.env.push_back("DISPLAY=" + x.display);
	for (bool active : {false, true}) {
		if (active)
			Probe{x}.xset({"s", "activate"});
		Result r = run(argv, opts);
		if (exit_code(r.status) == Session::not_permitted)
			GTEST_SKIP() << r.err;
		EXPECT_EQ(r.out + r.err, "");
		EXPECT_EQ(exit_code(r.status), active ? 1 : 0) << describe(r.status);
	}
}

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
	Options opts = without_bus();
	opts.unset_env.push_back("DISPLAY");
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
	Options opts = without_bus();
	opts.env.push_back("DISPLAY=" + display);
	Result r = run({LULLPROBE}, opts);
	EXPECT_EQ(exit_code(r.status), 2) << describe(r.status);
	EXPECT_EQ(r.out + r.err, "");
}

// A server without MIT-SCREEN-SAVER (as Xwayland is) has no saver state of
// its own: alone it tells nothing, beside a saver on the bus it is no fault,
// and xscreensaver on it is still asked.
struct NoExtensionCase {
	const char *name;
	const char *bus_saver;                // a stand-in's mode, or none
	bool xscreensaver_active;
	int expected;
};

class ServerWithoutTheExtension : public testing::TestWithParam<NoExtensionCase> {};

TEST_P(ServerWithoutTheExtension, HasNoSaverOfItsOwn)
{
	const auto &c = GetParam();
	Session s({.xvfb_args = {"-extension", "MIT-SCREEN-SAVER"}});
	Result ext = run({"xdpyinfo", "-queryExtensions"}, s.options());
	ASSERT_EQ(ext.out.find("MIT-SCREEN-SAVER"), std::string::npos) << "the server has the extension";
	if (c.bus_saver)
		s.standin({freedesktop, c.bus_saver});
	if (c.xscreensaver_active) {
		std::ofstream(s.home + "/.xscreensaver") << "mode: blank\n";
		s.start({"xscreensaver", "-no-splash"});
		ASSERT_TRUE(wait_for([&] { return s.command({"xscreensaver-command", "-version"}) == 0; }, 60s));
		ASSERT_EQ(s.command({"xscreensaver-command", "-activate"}), 0);
		EXPECT_TRUE(wait_for([&] { return s.probe() == 1; }, 30s));
	}
	EXPECT_EQ(s.probe(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, ServerWithoutTheExtension, testing::Values(
	NoExtensionCase{"Alone", nullptr, false, 2},
	NoExtensionCase{"BusSaverIdle", "idle", false, 0},
	NoExtensionCase{"BusSaverRunning", "active", false, 1},
	NoExtensionCase{"XscreensaverActive", nullptr, true, 1}),
	[](const auto &info) { return std::string(info.param.name); });

// How the answers of several sources make one status. The savers that need
// a whole desktop (GNOME Shell's org.gnome.ScreenSaver, KDE's and XFCE's
// org.freedesktop.ScreenSaver, xfce4-screensaver's org.xfce.ScreenSaver)
// cannot run here, so stand-ins that own their names and answer GetActive
// take their place on the real bus. "hang" is a stand-in that is stopped
// (SIGSTOP) once it owns its name: there, but never answering.
struct BusSaver {
	const char *name, *mode;
};

struct CombineCase {
	const char *name;
	bool display;                         // DISPLAY names the session's X server
	bool x_saver_on;
	std::vector<BusSaver> savers;
	int expected;
};

class Combining : public testing::TestWithParam<CombineCase> {};

TEST_P(Combining, AllSourcesMakeOneAnswer)
{
	const auto &c = GetParam();
	Session s;
	for (const auto &saver : c.savers) {
		bool hang = std::string(saver.mode) == "hang";
		Process &p = s.standin({saver.name, hang ? "active" : saver.mode});
		if (hang)
			p.signal(SIGSTOP);
	}
	if (c.x_saver_on)
		ASSERT_EQ(s.command({"xset", "s", "activate"}), 0);
	EXPECT_EQ(s.probe(c.display ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY"}),
	          c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, Combining, testing::Values(
	// Any source that says a saver runs: 1.
	CombineCase{"BusSaverRunning", true, false, {{freedesktop, "idle"}, {gnome, "active"}}, 1},
	CombineCase{"XSaverRunning", true, true, {{xfce, "idle"}}, 1},
	CombineCase{"RunningOutweighsAnError", true, false, {{xfce, "error"}, {gnome, "active"}}, 1},
	CombineCase{"RunningOutweighsSilence", true, true, {{freedesktop, "hang"}}, 1},
	CombineCase{"NoDisplayBusSaverRunning", false, false, {{gnome, "active"}}, 1},
	// Otherwise a source that is there but gave no answer: 2.
	CombineCase{"ErrorAndIdle", true, false, {{xfce, "error"}, {gnome, "idle"}}, 2},
	CombineCase{"SilenceAndIdle", true, false, {{freedesktop, "hang"}}, 2},
	// Otherwise, with at least one answer and none running: 0.
	CombineCase{"AllIdle", true, false, {{freedesktop, "idle"}, {gnome, "idle"}, {xfce, "idle"}}, 0},
	CombineCase{"OnlyTheXServer", true, false, {}, 0},
	CombineCase{"NoDisplayBusSaverIdle", false, false, {{freedesktop, "idle"}}, 0},
	// Otherwise nothing could tell: 2.
	CombineCase{"NoDisplayNothingOnTheBus", false, false, {}, 2}),
	[](const auto &info) { return std::string(info.param.name); });

// Real saver daemons, each idle, active, deactivated, and ended while active.
struct Daemon {
	const char *name;
	std::vector<std::string> start;
	const char *bus_name;                 // ready once it owns this; null: once
	                                      // xscreensaver-command finds it
	std::vector<std::string> activate, deactivate, exit;
};

class RealSaver : public testing::TestWithParam<Daemon> {};

TEST_P(RealSaver, IdleActiveDeactivatedEnded)
{
	const auto &d = GetParam();
	Session s;
	// xscreensaver blanks rather than running a hack; a user's own
	// settings file is not read, since HOME is the session's.
	std::ofstream(s.home + "/.xscreensaver") << "mode: blank\n";
	Process &daemon = s.start(d.start);
	ASSERT_TRUE(wait_for([&] {
		return d.bus_name ? s.owned(d.bus_name) : s.command({"xscreensaver-command", "-version"}) == 0;
	}, 60s)) << d.name << " did not start";

	EXPECT_EQ(s.probe(), 0) << "idle";
	ASSERT_EQ(s.command(d.activate), 0);
	EXPECT_TRUE(wait_for([&] { return s.probe() == 1; }, 30s)) << "active";
	ASSERT_EQ(s.command(d.deactivate), 0);
	EXPECT_TRUE(wait_for([&] { return s.probe() == 0; }, 30s)) << "deactivated";

	ASSERT_EQ(s.command(d.activate), 0);
	ASSERT_TRUE(wait_for([&] { return s.probe() == 1; }, 30s));
	ASSERT_EQ(s.command(d.exit), 0);
	ASSERT_TRUE(wait_for([&] { return !daemon.running(); }, 30s)) << d.name << " did not end";
	EXPECT_EQ(s.probe(), 0) << "ended while active";
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, RealSaver, testing::Values(
	Daemon{"xscreensaver", {"xscreensaver", "-no-splash"}, nullptr,
	       {"xscreensaver-command", "-activate"}, {"xscreensaver-command", "-deactivate"},
	       {"xscreensaver-command", "-exit"}},
	Daemon{"mate", {"mate-screensaver", "--no-daemon"}, "org.mate.ScreenSaver",
	       {"mate-screensaver-command", "-a"}, {"mate-screensaver-command", "-d"},
	       {"mate-screensaver-command", "--exit"}},
	Daemon{"cinnamon", {"cinnamon-screensaver"}, "org.cinnamon.ScreenSaver",
	       {"cinnamon-screensaver-command", "-a"}, {"cinnamon-screensaver-command", "-d"},
	       {"cinnamon-screensaver-command", "--exit"}}),
	[](const auto &info) { return std::string(info.param.name); });

// xscreensaver leaves its status property behind when it ends while active;
// without its daemon window, that stale status means nothing.
TEST(Lullprobe, StaleXscreensaverStatusIsIgnored)
{
	Session s;
	std::ofstream(s.home + "/.xscreensaver") << "mode: blank\n";
	Process &daemon = s.start({"xscreensaver", "-no-splash"});
	ASSERT_TRUE(wait_for([&] { return s.command({"xscreensaver-command", "-version"}) == 0; }, 60s));
	ASSERT_EQ(s.command({"xscreensaver-command", "-activate"}), 0);
	ASSERT_TRUE(wait_for([&] { return s.probe() == 1; }, 30s));
	ASSERT_EQ(s.command({"xscreensaver-command", "-exit"}), 0);
	ASSERT_TRUE(wait_for([&] { return !daemon.running(); }, 30s));

	Result prop = run({"xprop", "-root", "_SCREENSAVER_STATUS"}, s.options());
	ASSERT_EQ(prop.out.find("_SCREENSAVER_STATUS(INTEGER) = 0,"), std::string::npos)
		<< "the status is not stale: " << prop.out;
	ASSERT_NE(prop.out.find("_SCREENSAVER_STATUS(INTEGER) = "), std::string::npos) << prop.out;
	EXPECT_EQ(s.probe(), 0);
}

// A real saver that never answers: unknown, unless the X server's own saver
// runs.
TEST(LullprobeFaults, SaverThatNeverAnswers)
{
	Session s;
	Process &mate = s.start({"mate-screensaver", "--no-daemon"});
	ASSERT_TRUE(wait_for([&] { return s.owned("org.mate.ScreenSaver"); }, 60s));
	mate.signal(SIGSTOP);
	EXPECT_EQ(s.probe(), 2) << "X saver off";
	ASSERT_EQ(s.command({"xset", "s", "activate"}), 0);
	EXPECT_EQ(s.probe(), 1) << "X saver on";
	mate.signal(SIGCONT);
}

// Owners of a saver's name that do not offer GetActive: idle inhibitors
// (GNOME's and Cinnamon's settings daemons, xscreensaver's systemd helper,
// mate-screensaver 1.28, hypridle and others own org.freedesktop.ScreenSaver
// for Inhibit alone) and forwarders that relay a missing service. Each
// error of theirs is answered by a stand-in; the X server's own saver is
// off. Such an owner says nothing; any other error still means "cannot tell".
struct NotOfferedCase {
	const char *name;
	const char *bus_name, *mode;
	bool display;
	int expected;
};

class OwnerWithoutGetActive : public testing::TestWithParam<NotOfferedCase> {};

TEST_P(OwnerWithoutGetActive, SaysNothing)
{
	const auto &c = GetParam();
	Session s;
	s.standin({c.bus_name, c.mode});
	EXPECT_EQ(s.probe(c.display ? std::vector<std::string>{} : std::vector<std::string>{"DISPLAY"}),
	          c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, OwnerWithoutGetActive, testing::Values(
	NotOfferedCase{"InhibitOnly", freedesktop, "inhibit-only", true, 0},
	NotOfferedCase{"UnknownMethod", freedesktop, "org.freedesktop.DBus.Error.UnknownMethod", true, 0},
	NotOfferedCase{"UnknownInterface", freedesktop, "org.freedesktop.DBus.Error.UnknownInterface", true, 0},
	NotOfferedCase{"UnknownObject", freedesktop, "org.freedesktop.DBus.Error.UnknownObject", true, 0},
	NotOfferedCase{"NotSupported", freedesktop, "org.freedesktop.DBus.Error.NotSupported", true, 0},
	NotOfferedCase{"ServiceUnknown", gnome, "org.freedesktop.DBus.Error.ServiceUnknown", true, 0},
	NotOfferedCase{"AloneTellsNothing", freedesktop, "inhibit-only", false, 2},
	NotOfferedCase{"Failed", freedesktop, "error", true, 2},
	NotOfferedCase{"AccessDenied", freedesktop, "org.freedesktop.DBus.Error.AccessDenied", true, 2}),
	[](const auto &info) { return std::string(info.param.name); });

// In a Wayland session the X server is only a compatibility layer: its
// saver state is not the session's, so lullprobe answers from the bus
// alone. The X server's own saver runs here, to show that it is not asked.
struct WaylandCase {
	const char *name;
	std::vector<std::string> env;
	const char *bus_saver;                // a stand-in's mode, or none
	int expected;
};

class WaylandSession : public testing::TestWithParam<WaylandCase> {};

TEST_P(WaylandSession, AsksTheBusAlone)
{
	const auto &c = GetParam();
	Session s;
	if (c.bus_saver)
		s.standin({freedesktop, c.bus_saver});
	ASSERT_EQ(s.command({"xset", "s", "activate"}), 0);
	EXPECT_EQ(s.probe({}, c.env), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, WaylandSession, testing::Values(
	WaylandCase{"WaylandDisplay", {"WAYLAND_DISPLAY=wayland-0"}, "idle", 0},
	WaylandCase{"SessionType", {"XDG_SESSION_TYPE=wayland"}, "idle", 0},
	WaylandCase{"BusSaverRunning", {"WAYLAND_DISPLAY=wayland-0"}, "active", 1},
	WaylandCase{"NothingOnTheBus", {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"}, nullptr, 2},
	// Not Wayland: the X server is asked, and its saver runs.
	WaylandCase{"EmptyWaylandDisplay", {"WAYLAND_DISPLAY="}, "idle", 1},
	WaylandCase{"SessionTypeX11", {"XDG_SESSION_TYPE=x11"}, "idle", 1}),
	[](const auto &info) { return std::string(info.param.name); });

struct StoppedXCase {
	const char *name;
	const char *saver_mode;               // a stand-in on the bus, or none
	int expected;
};

class StoppedXServer : public testing::TestWithParam<StoppedXCase> {};

TEST_P(StoppedXServer, DoesNotHoldUpTheAnswer)
{
	Session s;
	if (GetParam().saver_mode)
		s.standin({freedesktop, GetParam().saver_mode});
	s.x->signal(SIGSTOP);
	EXPECT_EQ(s.probe(), GetParam().expected);
	s.x->signal(SIGCONT);
}

INSTANTIATE_TEST_SUITE_P(LullprobeFaults, StoppedXServer, testing::Values(
	StoppedXCase{"NothingOnTheBus", nullptr, 2},
	StoppedXCase{"BusSaverIdle", "idle", 2},
	StoppedXCase{"BusSaverRunning", "active", 1}),
	[](const auto &info) { return std::string(info.param.name); });

// An X server that refuses lullprobe is there, and could not answer: with
// its own saver on and an idle saver on the bus, the answer is unknown, not
// "no saver". The server takes only clients with the session's cookie.
struct RefusedCase {
	const char *name;
	const char *xauthority;               // what XAUTHORITY holds, as below
};

class RefusedXConnection : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedXConnection, CouldNotAnswer)
{
	const std::string kind = GetParam().xauthority;
	Session s{{.x_authority = true}};
	s.standin({freedesktop, "idle"});
	ASSERT_EQ(s.command({"xset", "s", "activate"}), 0);
	ASSERT_EQ(s.probe(), 1) << "with the cookie";
	std::string file = s.dir.path + "/refused";
	std::unique_ptr<Session> other;
	if (kind == "stale")                  // a cookie for this display that it does not take
		ASSERT_EQ(exit_code(run({"xauth", "-f", file, "add", s.x->display, ".",
		                         "0123456789abcdef0123456789abcdef"}).status), 0);
	else if (kind == "foreign") {         // another session's file, with its server's cookie
		other = std::make_unique<Session>(SessionSetup{.x_authority = true});
		file = other->xauthority;
	} else if (kind == "folder")
		std::filesystem::create_directory(file);
	else if (kind == "random") {
		std::ifstream random("/dev/urandom", std::ios::binary);
		std::string bytes(512, 0);
		random.read(bytes.data(), bytes.size());
		std::ofstream(file, std::ios::binary) << bytes;
	}
	EXPECT_EQ(s.probe({}, {"XAUTHORITY=" + file}), 2) << kind;
	// A display where nothing listens is no X server: the bus's answer.
	EXPECT_EQ(s.probe({}, {"DISPLAY=:64998"}), 0);
}

INSTANTIATE_TEST_SUITE_P(LullprobeFaults, RefusedXConnection, testing::Values(
	RefusedCase{"StaleCookie", "stale"},
	RefusedCase{"ForeignCookie", "foreign"},
	RefusedCase{"Folder", "folder"},
	RefusedCase{"RandomBytes", "random"},
	RefusedCase{"MissingFile", "missing"}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(LullprobeFaults, BusFoundThroughTheRuntimeDirectory)
{
	Session s;
	s.standin({gnome, "active"});
	EXPECT_EQ(s.probe({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}), 1);
}

// A libsystemd without sd-bus in it (here an empty library found first)
// leaves the bus source out; the X server still answers.
TEST(LullprobeFaults, UnusableLibsystemd)
{
	Session s;
	s.standin({gnome, "active"});
	ASSERT_EQ(s.probe(), 1);
	EXPECT_EQ(s.probe({}, {"LD_LIBRARY_PATH=" EMPTY_LIBSYSTEMD_DIR}), 0);
}

// Without a usable libxcb (here an empty library found first), the X server
// cannot be asked, and the bus still answers.
TEST(LullprobeFaults, UnusableLibxcb)
{
	Session s;
	s.standin({gnome, "idle"});
	ASSERT_EQ(s.command({"xset", "s", "activate"}), 0);
	ASSERT_EQ(s.probe(), 1);
	EXPECT_EQ(s.probe({}, {"LD_LIBRARY_PATH=" EMPTY_LIBXCB_DIR}), 0);
}

// Debian ships libxcb-screensaver apart from libxcb, and no desktop needs it.
// Without it (hidden here in a mount namespace, as if not installed), the X
// server's own saver cannot be asked and says nothing; xscreensaver's
// property, read with libxcb alone, and the savers on the bus still answer.
enum class Source { ServerSaver, XscreensaverIdle, XscreensaverBlanking, MateIdle };

struct MissingLibraryCase {
	const char *name;
	Source source;
	int with_library, without;
};

class WithoutLibxcbScreensaver : public testing::TestWithParam<MissingLibraryCase> {};

TEST_P(WithoutLibxcbScreensaver, TheOtherSourcesStillAnswer)
{
	const auto &c = GetParam();
	std::string library = library_file("libxcb-screensaver.so.0", "xcb_screensaver_id");
	ASSERT_FALSE(library.empty()) << "libxcb-screensaver.so.0 is not installed";
	Session s;
	if (c.source == Source::ServerSaver)
		ASSERT_EQ(s.command({"xset", "s", "activate"}), 0);
	if (c.source == Source::MateIdle) {
		s.start({"mate-screensaver", "--no-daemon"});
		ASSERT_TRUE(wait_for([&] { return s.owned("org.mate.ScreenSaver"); }, 60s));
	}
	if (c.source == Source::XscreensaverIdle || c.source == Source::XscreensaverBlanking) {
		std::ofstream(s.home + "/.xscreensaver") << "mode: blank\n";
		s.start({"xscreensaver", "-no-splash"});
		ASSERT_TRUE(wait_for([&] { return s.command({"xscreensaver-command", "-version"}) == 0; }, 60s));
		if (c.source == Source::XscreensaverBlanking)
			ASSERT_EQ(s.command({"xscreensaver-command", "-activate"}), 0);
	}
	EXPECT_TRUE(wait_for([&] { return s.probe() == c.with_library; }, 30s)) << "with the library";

	int status = s.probe_isolated({"", {library}});
	if (status == Session::not_permitted)
		GTEST_SKIP() << s.refused;
	EXPECT_EQ(status, c.without);
}

INSTANTIATE_TEST_SUITE_P(LullprobeFaults, WithoutLibxcbScreensaver, testing::Values(
	MissingLibraryCase{"XscreensaverIdle", Source::XscreensaverIdle, 0, 0},
	MissingLibraryCase{"XscreensaverBlanking", Source::XscreensaverBlanking, 1, 1},
	MissingLibraryCase{"MateIdle", Source::MateIdle, 0, 0},
	// With no other source, nothing can tell.
	MissingLibraryCase{"ServerSaverAlone", Source::ServerSaver, 1, 2}),
	[](const auto &info) { return std::string(info.param.name); });

// A runtime folder without a bus in it: there is no bus to ask, though one
// with a running saver is where DBUS_SESSION_BUS_ADDRESS would have led.
TEST(LullprobeFaults, RuntimeFolderWithoutABus)
{
	Session s;
	s.standin({gnome, "active"});
	TempDir empty("lullprobe-runtime");
	EXPECT_EQ(s.probe({"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}, {"XDG_RUNTIME_DIR=" + empty.path}), 2);
}

// A job that cron starts has neither DBUS_SESSION_BUS_ADDRESS nor
// XDG_RUNTIME_DIR; the session bus is then the one in /run/user/<uid>, if
// that is the caller's own folder. Each case runs lullprobe in a mount
// namespace of its own, where a tmpfs covers /run/user and the session's
// runtime folder (holding its bus) is mounted at /run/user/<uid>, so that
// nothing of the machine's own is seen or touched; for another user's
// folder, that folder shows as another user's there, its bus still in it.
struct CronCase {
	const char *name;
	const char *saver_mode;
	bool own_folder;                      // else the folder belongs to another user
	bool bus_in_folder;
	int expected;
};

class CronJob : public testing::TestWithParam<CronCase> {};

TEST_P(CronJob, FindsTheBusInRunUser)
{
	const auto &c = GetParam();
	Session s;
	s.standin({gnome, c.saver_mode});
	TempDir other("lullprobe-run-user");
	std::string folder = c.bus_in_folder ? s.runtime : other.path;
	int status = s.probe_isolated({folder, {}, !c.own_folder},
	                              {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY"});
	if (status == Session::not_permitted)
		GTEST_SKIP() << s.refused;
	EXPECT_EQ(status, c.expected);
	EXPECT_EQ(s.get_active(gnome, "/org/gnome/ScreenSaver", gnome),
	          std::string(c.saver_mode) == "active" ? "true" : "false");
}

INSTANTIATE_TEST_SUITE_P(LullprobeFaults, CronJob, testing::Values(
	CronCase{"SaverRunning", "active", true, true, 1},
	CronCase{"SaverIdle", "idle", true, true, 0},
	CronCase{"FolderOfAnotherUser", "active", false, true, 2},
	CronCase{"NoBusInTheFolder", "active", true, false, 2}),
	[](const auto &info) { return std::string(info.param.name); });

// The bus could start the mate and cinnamon savers for a call that allows
// it; lullprobe's calls never do.
TEST(Lullprobe, StartsNoSaver)
{
	for (const char *file : {"org.mate.ScreenSaver.service", "org.cinnamon.ScreenSaver.service"})
		ASSERT_TRUE(std::filesystem::exists(std::string("/usr/share/dbus-1/services/") + file))
			<< file << " is not installed, so this test would prove nothing";
	Session s;
	for (int i = 0; i < 3; i++)
		EXPECT_EQ(s.probe(), 0);
	for (const char *name : {freedesktop, gnome, "org.mate.ScreenSaver", "org.cinnamon.ScreenSaver", xfce})
		EXPECT_FALSE(s.owned(name)) << name << " was started";
}

} // namespace
