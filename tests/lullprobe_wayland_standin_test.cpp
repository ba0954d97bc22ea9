// lullprobe against a Wayland compositor of the tests' own
// (support/compositor_standin), for what a real compositor will not do on
// purpose: odd versions, outputs and modes, refusals, protocol errors, a
// connection shut, silence and slowness; odd WAYLAND_DISPLAY and
// WAYLAND_SOCKET values; a lock screen beside a slow or broken power
// query; and runs side by side, and a blanker beside them, on a compositor
// that gives an output's power object to one client at a time. The real
// compositors' cases are in lullprobe_wlroots_test.
//
// Each run gets WAYLAND_DISPLAY, XDG_RUNTIME_DIR and XDG_SESSION_TYPE=wayland
// alone (with PATH and the run's id), and no bus (unless a case gives it
// one on which nothing answers): no address, none in the runtime folder,
// and the machine's system bus socket, where it has one, hidden in a mount
// namespace of lullprobe's own. Each must print nothing, and end within one
// second, whatever the compositor does: lullprobe gives up at 0.9 s.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

const char *const socket_name = "wayland-standin";
const char *const system_bus = "/run/dbus/system_bus_socket";
const Seconds run_bound = 1s;

// A stand-in compositor on a socket in a runtime folder, its own unless
// it is given one, with the misbehaviour its flags pick.
struct Compositor {
	explicit Compositor(const std::vector<std::string> &flags, const std::string &runtime_dir = "")
	{
		if (runtime_dir.empty())
			own_runtime = std::make_unique<TempDir>("lullprobe-wayland");
		runtime = runtime_dir.empty() ? own_runtime->path : runtime_dir;
		std::vector<std::string> argv{COMPOSITOR_STANDIN, socket_name};
		argv.insert(argv.end(), flags.begin(), flags.end());
		Options opts;
		opts.env = {"XDG_RUNTIME_DIR=" + runtime};
		process = std::make_unique<Process>(argv, opts);
		EXPECT_EQ(process->read_out(6, 10s), "ready\n") << process->err;
	}
	// A client that only reads never sets a mode.
	~Compositor()
	{
		process->signal(SIGTERM);
		process->wait(10s);
		EXPECT_EQ(process->out.find("set_mode"), std::string::npos) << process->out;
	}

	std::unique_ptr<TempDir> own_runtime;
	std::string runtime;
	std::unique_ptr<Process> process;
};

// "{runtime}" in a value stands for the compositor's runtime folder.
std::string expand(std::string s, const Compositor &c)
{
	const std::string mark = "{runtime}";
	for (size_t at; (at = s.find(mark)) != std::string::npos;)
		s.replace(at, mark.size(), c.runtime);
	return s;
}

struct Outcome {
	int status;                           // the exit code, -1 if it did not exit
	std::string out, err;
	Seconds took;
};

// lullprobe's options: the compositor's display, runtime folder and session
// type, changed by `env` ("NAME=VALUE" sets, "NAME" alone unsets), and
// nothing else of ours but PATH and the run's id.
Options probe_options(const Compositor &c, const std::vector<std::string> &env)
{
	Options opts;
	opts.clean_env = true;
	opts.env = {"WAYLAND_DISPLAY=" + std::string(socket_name), "XDG_RUNTIME_DIR=" + c.runtime,
	            "XDG_SESSION_TYPE=wayland"};
	for (const auto &e : env)
		if (e.find('=') == std::string::npos)
			opts.unset_env.push_back(e);
		else
			opts.env.push_back(expand(e, c));
	// The run's own variables go, but for its id and those set here.
	for (const auto &e : run_environment()) {
		std::string name = e.substr(0, e.find('='));
		auto set_here = [&](const std::string &v) { return v.compare(0, name.size() + 1, name + "=") == 0; };
		if (name != run_variable && std::none_of(opts.env.begin(), opts.env.end(), set_here))
			opts.unset_env.push_back(name);
	}
	return opts;
}

// The command that starts lullprobe with no system bus to see: the
// machine's socket, where it has one, hidden in a mount namespace of
// lullprobe's own. With `run_user` (an empty folder), also a /run/user of
// its own with that folder as ours, for a run without XDG_RUNTIME_DIR, which
// would look there for a bus.
//
// As anyone but root that namespace is inside a user namespace, whose
// processes may not read the environment of those outside it (the kernel
// asks for CAP_SYS_PTRACE over them), as the locker scan must: there a case
// with a locker gives lullprobe, in `opts`, a system bus address on which
// nothing listens instead, as the sessions of the other tests do.
std::vector<std::string> probe_command(const Compositor &c, Options &opts, bool locker = false,
                                       const std::string &run_user = "")
{
	std::vector<std::string> argv = emulated({LULLPROBE}), wrap{ISOLATE};
	struct stat st;
	if (!stat(system_bus, &st)) {
		if (locker && getuid())
			opts.env.push_back("DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + c.runtime + "/no_system_bus");
		else
			wrap.insert(wrap.end(), {"--hide", system_bus});
	}
	if (!run_user.empty())
		wrap.insert(wrap.end(), {"--run-user", run_user});
	if (wrap.size() == 1)
		return argv;
	wrap.push_back("--");
	wrap.insert(wrap.end(), argv.begin(), argv.end());
	return wrap;
}

Outcome probe(const std::vector<std::string> &argv, const Options &opts)
{
	auto start = std::chrono::steady_clock::now();
	Result r = run(argv, opts, 10s);
	Seconds took = std::chrono::steady_clock::now() - start;
	return {exit_code(r.status), r.out, r.err, took};
}

// isolate's status where the machine permits no namespace of its own.
const int not_permitted = 77;

// What every run must give: nothing printed, an end in time, the answer.
void expect_answer(const Outcome &r, int expected)
{
	EXPECT_EQ(r.status, expected);
	EXPECT_EQ(r.out, "") << "on stdout";
	EXPECT_EQ(r.err, "") << "on stderr";
	EXPECT_LT(r.took.count(), run_bound.count()) << "seconds";
}

// A stand-in for a lock screen: a copy of sleep named swaylock, whose
// process lullprobe finds by its name and environment.
struct Locker {
	Locker(const std::string &display, const std::string &runtime)
	{
		std::filesystem::copy_file("/bin/sleep", dir.path + "/swaylock");
		Options opts;
		opts.env = {"WAYLAND_DISPLAY=" + display, "XDG_RUNTIME_DIR=" + runtime};
		process = std::make_unique<Process>(std::vector<std::string>{dir.path + "/swaylock", "1000"}, opts);
		EXPECT_TRUE(wait_for([&] { return process_info(process->pid).comm == "swaylock"; }, 10s));
	}
	TempDir dir{"lullprobe-locker"};
	std::unique_ptr<Process> process;
};

enum class Lock { None, Ours, OtherDisplay };

struct Case {
	const char *name;
	std::vector<std::string> compositor;  // the stand-in's flags
	int expected;
	std::vector<std::string> env = {};    // lullprobe's, as probe_options takes them
	Stream out = Stream::Pipe, err = Stream::Pipe;
	Lock lock = Lock::None;               // a swaylock of ours runs, on this display or another
	bool own_run_user = false;            // a /run/user of lullprobe's own, whose folder of ours is empty
	bool bus = false;                     // a session bus with nothing on it, in the compositor's
	                                      // runtime folder: lullprobe asks the compositor on a
	                                      // thread of its own, beside the bus
};

class Standin : public testing::TestWithParam<Case> {};

TEST_P(Standin, AnswersInTimeAndPrintsNothing)
{
	const Case &c = GetParam();
	std::unique_ptr<Session> session;
	std::vector<std::string> env = c.env;
	if (c.bus) {
		session = std::make_unique<Session>(SessionSetup{.x_server = false});
		env.push_back("DBUS_SESSION_BUS_ADDRESS=" + session->bus_address);
	}
	Compositor compositor(c.compositor, session ? session->runtime : "");
	std::unique_ptr<Locker> locker;
	if (c.lock != Lock::None)
		locker = std::make_unique<Locker>(c.lock == Lock::Ours ? socket_name : "wayland-other",
		                                  compositor.runtime);
	const TempDir run_user{"lullprobe-run-user"};
	Options opts = probe_options(compositor, env);
	opts.out = c.out, opts.err = c.err;
	std::vector<std::string> argv =
		probe_command(compositor, opts, c.lock != Lock::None, c.own_run_user ? run_user.path : "");
	Outcome r = probe(argv, opts);
	if (r.status == not_permitted)
		GTEST_SKIP() << r.err;
	expect_answer(r, c.expected);
}

// Every output off is 1 and any on is 0, by the compositor's own words; an
// output that went away no longer counts. What leaves an output's mode
// untold (a refusal until the deadline, a mode outside the protocol's) says
// nothing, and so does a compositor without the manager or outputs (also
// once they went away), one that breaks or shuts the connection, and one
// that does not answer within the deadline. Nothing else answers, so
// saying nothing is 2.
INSTANTIATE_TEST_SUITE_P(Compositor, Standin, testing::Values(
	Case{"AllOff", {"--modes", "off,off"}, 1},
	Case{"OneOn", {"--modes", "off,on"}, 0},
	Case{"ManagerOfALaterVersion", {"--manager-version", "3", "--modes", "off,off"}, 1},
	Case{"ManagerOfALaterVersionOneOn", {"--manager-version", "3", "--modes", "on,off"}, 0},
	Case{"NoManager", {"--no-manager", "--modes", "off,off"}, 2},
	Case{"NoOutputs", {"--modes", ""}, 2},
	Case{"ManyOutputsOff", {"--modes", "300*off"}, 1},
	Case{"ManyOutputsTheLastOn", {"--modes", "299*off,on"}, 0},
	Case{"OutputRemovedTheOthersOn", {"--remove", "1", "--modes", "off,on,on"}, 0},
	// An output that went away is none of the compositor's outputs: those
	// left, all off, blank the screen.
	Case{"OutputOnRemovedTheOthersOff", {"--remove", "1", "--modes", "on,off,off"}, 1},
	Case{"OnlyOutputRemoved", {"--remove", "1", "--modes", "on"}, 2},
	Case{"ModesOutsideTheProtocol", {"--modes", "7,7"}, 2},
	Case{"OffAndAModeOutsideTheProtocol", {"--modes", "off,7"}, 2},
	Case{"OnAndAModeOutsideTheProtocol", {"--modes", "7,on"}, 0},
	Case{"FailedAlways", {"--refuse", "always", "--modes", "off,off"}, 2},
	// As when another client held the power objects a moment: asked again,
	// they give the modes.
	Case{"FailedThenGrantedOff", {"--refuse", "1", "--modes", "off,off"}, 1},
	Case{"FailedThenGrantedOneOn", {"--refuse", "1", "--modes", "off,on"}, 0},
	Case{"ProtocolError", {"--protocol-error", "--modes", "off,off"}, 2},
	Case{"ConnectionShut", {"--close", "--modes", "off,off"}, 2},
	Case{"Silent", {"--silent", "--modes", "off,off"}, 2},
	Case{"ModesAfterTwoSeconds", {"--slow", "2", "--modes", "off,off"}, 2},
	Case{"TenThousandUnrelatedGlobals", {"--globals", "10000", "--modes", "off,off"}, 1}),
	[](const auto &info) { return std::string(info.param.name); });

// The compositor is the one that WAYLAND_DISPLAY names, as libwayland finds
// it: a name in XDG_RUNTIME_DIR, or an absolute path; its outputs are off.
// WAYLAND_SOCKET, whatever it holds, changes nothing: a descriptor that it
// names is none of lullprobe's, and nothing may be written there; nor does
// WAYLAND_DEBUG.
const std::vector<std::string> all_off{"--modes", "off,off"};
const std::string too_long(300, 'w');

INSTANTIATE_TEST_SUITE_P(Display, Standin, testing::Values(
	Case{"AbsolutePath", all_off, 1, {"WAYLAND_DISPLAY={runtime}/wayland-standin"}},
	Case{"AbsolutePathWithoutRuntimeFolder", all_off, 1,
	     {"WAYLAND_DISPLAY={runtime}/wayland-standin", "XDG_RUNTIME_DIR"}, .own_run_user = true},
	Case{"NameWithoutRuntimeFolder", all_off, 2, {"XDG_RUNTIME_DIR"}, .own_run_user = true},
	Case{"NoSuchSocket", all_off, 2, {"WAYLAND_DISPLAY=wayland-none"}},
	Case{"NameTooLong", all_off, 2, {"WAYLAND_DISPLAY=" + too_long}},
	Case{"AbsolutePathTooLong", all_off, 2, {"WAYLAND_DISPLAY={runtime}/" + too_long}},
	Case{"SocketNamesNoDescriptor", all_off, 1, {"WAYLAND_SOCKET=99"}},
	Case{"SocketEmpty", all_off, 1, {"WAYLAND_SOCKET="}},
	Case{"SocketNotANumber", all_off, 1, {"WAYLAND_SOCKET=abc"}},
	Case{"SocketIsStdoutASocket", all_off, 1, {"WAYLAND_SOCKET=1"}, Stream::Socket},
	Case{"SocketIsStderrASocket", all_off, 1, {"WAYLAND_SOCKET=2"}, Stream::Pipe, Stream::Socket},
	// libwayland's protocol log, which it writes on stderr, is not lullprobe's.
	Case{"DebugLogAskedFor", all_off, 1, {"WAYLAND_DEBUG=1"}},
	Case{"DebugLogAskedForTheClient", all_off, 1, {"WAYLAND_DEBUG=client"}}),
	[](const auto &info) { return std::string(info.param.name); });

// A lock screen of ours on this compositor, which can be locked, is 1
// however slow or broken the power query is: the locker scan does not wait
// for it. On a compositor that cannot be locked, or for a locker on another
// display, the outputs alone answer.
INSTANTIATE_TEST_SUITE_P(Locker, Standin, testing::Values(
	Case{"ModesAfterTwoSeconds", {"--lockable", "--slow", "2", "--modes", "on,on"}, 1, .lock = Lock::Ours},
	Case{"PowerObjectsFailed", {"--lockable", "--refuse", "always", "--modes", "on,on"}, 1, .lock = Lock::Ours},
	Case{"ProtocolError", {"--lockable", "--protocol-error", "--modes", "on,on"}, 1, .lock = Lock::Ours},
	Case{"ConnectionShut", {"--lockable", "--close", "--modes", "on,on"}, 1, .lock = Lock::Ours},
	Case{"IdleOutputs", {"--lockable", "--modes", "on,on"}, 1, .lock = Lock::Ours},
	Case{"ModesAfterTwoSecondsNotLockable", {"--slow", "2", "--modes", "on,on"}, 2, .lock = Lock::Ours},
	Case{"NotLockable", {"--modes", "on,on"}, 0, .lock = Lock::Ours},
	Case{"ModesAfterTwoSecondsOtherDisplay", {"--lockable", "--slow", "2", "--modes", "on,on"}, 2,
	     .lock = Lock::OtherDisplay}),
	[](const auto &info) { return std::string(info.param.name); });

// Beside a session bus, on which nothing answers, lullprobe asks the
// compositor on a thread of its own, and the same holds there.
INSTANTIATE_TEST_SUITE_P(BesideABus, Standin, testing::Values(
	Case{"AllOff", all_off, 1, .bus = true},
	Case{"OneOn", {"--modes", "on,off"}, 0, .bus = true},
	Case{"FailedThenGrantedOff", {"--refuse", "1", "--modes", "off,off"}, 1, .bus = true},
	Case{"Silent", {"--silent"}, 2, .bus = true},
	Case{"SocketIsStdoutASocket", all_off, 1, {"WAYLAND_SOCKET=1"}, Stream::Socket, .bus = true},
	Case{"LockerBesideModesAfterTwoSeconds", {"--lockable", "--slow", "2", "--modes", "on,on"}, 1,
	     .lock = Lock::Ours, .bus = true},
	Case{"LockerBesideModesAfterTwoSecondsNotLockable", {"--slow", "2", "--modes", "on,on"}, 2,
	     .lock = Lock::Ours, .bus = true}),
	[](const auto &info) { return std::string(info.param.name); });

// Four lullprobe runs started together on a compositor whose outputs are
// all off, each of which must answer as a lone run does: 1.
struct SideBySide {
	explicit SideBySide(const Compositor &c) : opts(probe_options(c, {})), argv(probe_command(c, opts)) {}

	// The lone run's outcome, which must be checked first: isolate's
	// not_permitted says that the machine permits no such run.
	Outcome lone() const { return probe(argv, opts); }

	void start()
	{
		started = std::chrono::steady_clock::now();
		runs.clear();
		for (int i = 0; i < 4; i++)
			runs.push_back(std::make_unique<Process>(argv, opts));
	}

	void expect_each_answers_alone()
	{
		for (size_t i = 0; i < runs.size(); i++) {
			SCOPED_TRACE("run " + std::to_string(i + 1) + " of " + std::to_string(runs.size()));
			int status = runs[i]->wait(10s);
			Seconds took = std::chrono::steady_clock::now() - started;
			expect_answer({exit_code(status), runs[i]->out, runs[i]->err, took}, 1);
		}
	}

	Options opts;
	const std::vector<std::string> argv;
	std::chrono::steady_clock::time_point started;
	std::vector<std::unique_ptr<Process>> runs;
};

// Runs side by side on a compositor that, as wlroots does, gives an output's
// power object to one client at a time and `failed` to the others: each
// answers as a lone run does. The compositor takes a moment over each
// answer, so that the runs, started together, do meet.
TEST(Standin, RunsSideBySideAnswerAsALoneRunDoes)
{
	Compositor compositor({"--exclusive", "--slow", "0.05", "--modes", "off,off"});
	SideBySide side_by_side(compositor);
	Outcome lone = side_by_side.lone();
	if (lone.status == not_permitted)
		GTEST_SKIP() << lone.err;
	expect_answer(lone, 1);
	for (int round = 0; round < 3; round++) {
		SCOPED_TRACE("round " + std::to_string(round + 1));
		side_by_side.start();
		side_by_side.expect_each_answers_alone();
	}
}

// A blanker (wlopm, as an idle daemon runs it) takes an output's power
// object to set its mode, on a compositor that gives it to one client at a
// time: lullprobe, run again and again beside it, must never be the reason
// that it is refused, where the compositor handles each client's requests
// of one batch at once, as this one does. Here the blanker is
// hold_output_power, which takes the object and lets it go.
TEST(Standin, ABlankerBesideRunsIsNeverRefused)
{
	Compositor compositor({"--exclusive", "--slow", "0.01", "--modes", "off,off"});
	SideBySide side_by_side(compositor);
	Outcome lone = side_by_side.lone();
	if (lone.status == not_permitted)
		GTEST_SKIP() << lone.err;
	expect_answer(lone, 1);
	Options blanker_opts;
	blanker_opts.in = Stream::Pipe;
	blanker_opts.env = {"WAYLAND_DISPLAY=" + std::string(socket_name), "XDG_RUNTIME_DIR=" + compositor.runtime};
	int refused = 0, tries = 0;
	for (int round = 0; round < 10; round++) {
		SCOPED_TRACE("round " + std::to_string(round + 1));
		side_by_side.start();
		for (int i = 0; i < 3; i++, tries++) {
			Process blanker({HOLD_OUTPUT_POWER}, blanker_opts);
			if (blanker.read_out(8, 10s) != "holding\n")
				refused++;
			blanker.close_in();
			blanker.wait(10s);
		}
		side_by_side.expect_each_answers_alone();
	}
	EXPECT_EQ(refused, 0) << "of " << tries << " tries";
}

} // namespace
