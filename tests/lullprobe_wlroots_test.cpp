// lullprobe on the wlroots compositors, each started headless in a private
// session with two outputs: sway (1.7 on Debian 12, 1.10 on Debian 13) and
// labwc (Debian 13). There, swayidle blanks the outputs and starts a locker
// (swaylock; gtklock where Debian has it); the compositor offers no saver
// interface and the lockers tell no bus. What does tell is the outputs'
// power mode (zwlr_output_power_manager_v1) and the locker's own process.
//
// sway refuses to run as root, and a locker asks PAM for the user's
// password: so the compositor, swayidle and the lockers run through
// isolate, as a user without root's powers in a user namespace of their
// own (the machine still sees the test's own uid), with a /etc/passwd and
// /etc/shadow of the test's in which that user has a password the test
// knows. Keys come through a virtual keyboard (support/virtual_keyboard).
// logind cannot run here: swayidle's lock on logind's Lock signal is sent by
// logind_standin, on the session's private system bus.
#include <gtest/gtest.h>

#include <crypt.h>
#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

const char *const password = "hush4now";


bool installed(const std::string &program)
{
	return run({"sh", "-c", "command -v " + program}).status == 0;
}

// The user that the compositor and its clients run as, with its own
// passwd and shadow files in the session's folder. As root, a user of the
// test's making (sway refuses to start with root's powers); otherwise
// the test's own user. The machine sees the test's own uid either way.
class LockUser {
public:
	explicit LockUser(const Session &s)
		: passwd_file(s.dir.path + "/passwd"), shadow_file(s.dir.path + "/shadow")
	{
		const struct passwd *me = getuid() ? getpwuid(getuid()) : nullptr;
		uid = getuid() ? getuid() : 4242;
		name = me ? me->pw_name : "tester";
		std::ifstream machine("/etc/passwd");
		std::ofstream out(passwd_file);
		for (std::string line; std::getline(machine, line);) {
			std::istringstream fields(line);
			std::string user, x, id;
			std::getline(fields, user, ':'), std::getline(fields, x, ':'), std::getline(fields, id, ':');
			if (user != name && id != std::to_string(uid))
				out << line << "\n";
		}
		out << name << ":x:" << uid << ":" << (getuid() ? getgid() : uid) << "::" << s.home << ":/bin/sh\n";
		const char *hash = crypt(password, "$6$lullprobetests$");
		if (!hash || hash[0] == '*')
			throw std::runtime_error("crypt cannot make a SHA-512 hash here");
		std::ofstream(shadow_file) << name << ":" << hash << ":19000:0:99999:7:::\n";
		std::filesystem::permissions(shadow_file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
	}

	// `argv` run as this user, with `more` of isolate's options.
	std::vector<std::string> as_user(const std::vector<std::string> &argv,
	                                 const std::vector<std::string> &more = {}) const
	{
		std::vector<std::string> wrapped = {ISOLATE, "--bind", passwd_file, "/etc/passwd", "--bind", shadow_file,
		                                    "/etc/shadow", "--as-user", std::to_string(uid)};
		wrapped.insert(wrapped.end(), more.begin(), more.end());
		wrapped.push_back("--");
		wrapped.insert(wrapped.end(), argv.begin(), argv.end());
		return wrapped;
	}

	std::string passwd_file, shadow_file, name;
	uid_t uid;
};

// The live processes named `comm` that this test started, or that what it
// started started.
std::vector<ProcessInfo> running(const std::string &comm)
{
	std::vector<ProcessInfo> found;
	for (const auto &p : processes_with([](const std::string &v) { return of_run(v, run_id()); }))
		if (p.comm == comm && p.state != 'Z')
			found.push_back(p);
	return found;
}

enum class Kind { Sway, Labwc };

// A compositor of `kind`, headless with two outputs, in session `s` (with
// its own socket beside any other compositor's there; in the namespaces of
// the session's user manager, where it has one). At start-up it
// writes the environment that it gives its clients (WAYLAND_DISPLAY, sway's
// SWAYSOCK, and DISPLAY, where its Xwayland would listen once an X client
// came) to a file, which tells that it is ready. It ends with everything
// it started, each by its pid.
class Compositor {
public:
	Compositor(Session &s, const LockUser &user, Kind kind) : s(s), kind(kind)
	{
		static int made;
		std::string dir = s.dir.path + "/compositor" + std::to_string(++made);
		env_file = dir + "/env";
		std::filesystem::create_directories(dir);
		std::vector<std::string> argv;
		const std::string write_env = "env > " + env_file + ".part && mv " + env_file + ".part " + env_file + "\n";
		if (kind == Kind::Sway) {
			// With a user manager, as Debian's sway hands it its variables.
			std::ofstream(dir + "/config") << "output * bg #000000 solid_color\nexec " << write_env
			                               << (s.manager ? "include /etc/sway/config.d/*\n" : "");
			argv = {"sway", "-c", dir + "/config"};
		} else {
			std::ofstream(dir + "/autostart") << write_env;
			argv = {"labwc", "-C", dir};
		}
		// Its own /tmp/.X11-unix, where its Xwayland would listen: in a user
		// namespace the machine's shows as nobody's, which wlroots refuses.
		if (s.manager)
			client_env.push_back("XDG_RUNTIME_DIR=" + s.manager->runtime_dir);
		std::vector<std::string> server_env = {"WLR_BACKENDS=headless", "WLR_HEADLESS_OUTPUTS=2", "WLR_RENDERER=pixman",
		                                "WLR_LIBINPUT_NO_DEVICES=1"};
		server_env.insert(server_env.end(), client_env.begin(), client_env.end());
		process = &s.start(here(user.as_user(argv, {"--tmpfs", "/tmp/.X11-unix"})), server_env);
		bool ready = wait_for([&] { return !process->running() || std::filesystem::exists(env_file); }, 60s);
		if (!process->running()) {
			int status = process->wait(1s);
			if (exit_code(status) == Session::not_permitted)
				throw Unavailable(s.log(*process));
			throw std::runtime_error(name() + " ended: " + describe(status) + "\n" + s.log(*process));
		}
		if (!ready)
			throw std::runtime_error(name() + " did not start:\n" + s.log(*process));
		std::istringstream env(read_file(env_file));
		for (std::string line; std::getline(env, line);)
			for (const char *var : {"WAYLAND_DISPLAY=", "DISPLAY=", "SWAYSOCK="})
				if (line.rfind(var, 0) == 0)
					client_env.push_back(line);
		if (var("WAYLAND_DISPLAY").empty() || var("DISPLAY").empty())
			throw std::runtime_error(name() + " gives its clients no WAYLAND_DISPLAY or no DISPLAY:\n" +
			                         read_file(env_file));
	}

	~Compositor()
	{
		std::vector<ProcessInfo> left = descendants(process->pid);
		s.stop(*process, 10s);
		end_processes(left);
	}

	std::string name() const { return kind == Kind::Sway ? "sway" : "labwc"; }

	std::string var(const std::string &name) const
	{
		for (const auto &e : client_env)
			if (e.rfind(name + "=", 0) == 0)
				return e.substr(name.size() + 1);
		return "";
	}

	// A client of this compositor, as the session's own programs are.
	Options options() const
	{
		Options opts = s.options();
		opts.env.insert(opts.env.end(), client_env.begin(), client_env.end());
		return opts;
	}

	Result client(const std::vector<std::string> &argv) const { return run(here(argv), options()); }
	Process &start_client(const std::vector<std::string> &argv) { return s.start(here(argv), client_env); }

	// `argv` where the compositor runs: in a session with a user manager,
	// in the manager's namespaces, where the runtime folder is
	// /run/user/<uid>, as on a machine booted with systemd.
	std::vector<std::string> here(const std::vector<std::string> &argv) const
	{
		return s.manager ? s.manager->inside(argv) : argv;
	}

	// The compositor's usual command to turn `output` (or all) off or on:
	// sway's own (`power`, `dpms` before sway 1.8), wlopm on the others.
	std::vector<std::string> power_command(bool on, const std::string &output = "*") const
	{
		if (kind == Kind::Sway)
			return {"swaymsg", "output " + output + (sway_has_power() ? " power " : " dpms ") + (on ? "on" : "off")};
		return {"wlopm", on ? "--on" : "--off", output};
	}

	std::string power_command_line(bool on) const
	{
		std::string line;
		for (const auto &word : power_command(on))
			line += (line.empty() ? "" : " ") + ("'" + word + "'");
		return line;
	}

	// Each output's power mode as the compositor tells it, "on" or "off",
	// in the order of the outputs' names: "on on", "off on", ...
	std::string power() const
	{
		std::map<std::string, std::string> modes;
		if (kind == Kind::Sway) {
			std::string json = client({"swaymsg", "-r", "-t", "get_outputs"}).out;
			const std::string name = "\"name\": \"", key = sway_has_power() ? "\"power\": " : "\"dpms\": ";
			for (size_t at = json.find(name); at != std::string::npos; at = json.find(name, at + 1)) {
				size_t end = json.find('"', at + name.size()), mode = json.find(key, at);
				if (end != std::string::npos && mode != std::string::npos)
					modes[json.substr(at + name.size(), end - at - name.size())] =
						json.compare(mode + key.size(), 4, "true") ? "off" : "on";
			}
		} else {
			std::istringstream lines(client({"wlopm"}).out);
			for (std::string output, mode; lines >> output >> mode;)
				modes[output] = mode;
		}
		std::string all;
		for (const auto &[output, mode] : modes)
			all += (all.empty() ? "" : " ") + mode;
		return all;
	}

	// Turns `output` off or on with the usual command, until the
	// compositor says so; false if it does not within the timeout.
	bool set_power(bool on, const std::string &output = "*") const
	{
		std::string want = on ? "on" : "off";
		client(power_command(on, output));
		return wait_for([&] {
			std::string now = power();
			return output == "*" ? now == want + " " + want : now.rfind(want, 0) == 0;
		}, 10s);
	}

	bool sway_has_power() const
	{
		if (sway_version.empty())
			sway_version = run({"sway", "--version"}).out;
		return sway_version.rfind("sway version 1.7", 0) != 0;
	}

	// wlroots starts Xwayland through a double fork, so it is no
	// descendant of the compositor's: it is found by its session's runtime
	// folder instead.
	std::vector<ProcessInfo> xwaylands() const { return running("Xwayland"); }

	std::string log() const { return s.log(*process); }

	Session &s;
	Kind kind;
	Process *process = nullptr;
	std::string env_file;
	std::vector<std::string> client_env;
	mutable std::string sway_version;
};

// A compositor of `kind` in `s`; null, with the reason in `refused`, where
// the machine permits no user namespace for it.
std::unique_ptr<Compositor> start_compositor(Session &s, const LockUser &user, Kind kind, std::string &refused)
{
	try {
		return std::make_unique<Compositor>(s, user, kind);
	} catch (const Unavailable &e) {
		refused = std::string("no user namespace here: ") + e.what();
		return nullptr;
	}
}

// lullprobe as one of the compositor's clients, with its WAYLAND_DISPLAY
// and the DISPLAY of its (not started) Xwayland, or as a job that cron
// starts, while the outputs say `power` both before and after, so that a
// change made by swayidle is not blamed on lullprobe.
int probe(const Compositor &c, const std::string &power, bool as_cron_job = false)
{
	EXPECT_EQ(c.power(), power) << "before lullprobe ran";
	int status = as_cron_job ? c.s.probe_as_cron_job() : c.s.probe({}, c.client_env);
	EXPECT_EQ(c.power(), power) << "after lullprobe ran";
	return status;
}

// What a case needs and this machine lacks, or "".
std::string missing(Kind kind, const std::string &locker = "")
{
	if (kind == Kind::Sway && !installed("sway"))
		return "sway is not installed";
	if (kind == Kind::Labwc && !installed("labwc"))
		return "labwc is not installed (Debian 12 has no labwc)";
	if (kind == Kind::Labwc && !installed("wlopm"))
		return "wlopm is not installed (Debian 12 has no wlopm)";
	if (!locker.empty() && !installed(locker))
		return locker + " is not installed" + (locker == "gtklock" ? " (Debian 12 has no gtklock)" : "");
	return "";
}

// Whereas an X client on the compositor's DISPLAY starts its Xwayland (the
// client is ended once it runs): so the cases' check that none started
// means something.
void x_client_starts_xwayland(const Compositor &c)
{
	Process x_client({"xset", "q"}, c.options());
	EXPECT_TRUE(wait_for([&] { return !c.xwaylands().empty(); }, 30s))
		<< "an X client on " << c.var("DISPLAY") << " started no Xwayland:\n" << c.log();
}

const char *kind_name(Kind kind) { return kind == Kind::Sway ? "Sway" : "Labwc"; }

const char *const cannot_blank = "wlroots 0.15 (sway 1.7) cannot turn a headless output off, so blanking "
                                "cannot be shown headless here";

class WlrootsBlanking : public testing::TestWithParam<Kind> {};

// The outputs' power mode: every output off is a blanked screen (1), any
// output on is none (0). The compositor's usual command blanks them, and
// so does swayidle's timeout, running that command; a key wakes them again
// through swayidle's resume.
TEST_P(WlrootsBlanking, AllOutputsOffAndOnAgain)
{
	if (std::string why = missing(GetParam()); !why.empty())
		GTEST_SKIP() << why;
	Session s({.x_server = false});
	LockUser user(s);
	std::string refused;
	std::unique_ptr<Compositor> started = start_compositor(s, user, GetParam(), refused);
	if (!started)
		GTEST_SKIP() << refused;
	Compositor &c = *started;
	// Another client that holds the first output's power object, as
	// wlroots lets one client at a time: lullprobe's own object for that
	// output is refused, and that output tells nothing.
	auto while_held = [&] {
		Options opts = c.options();
		opts.in = Stream::Pipe;
		Process holder(c.here({HOLD_OUTPUT_POWER}), opts);
		EXPECT_EQ(holder.read_out(8, 30s), "holding\n") << holder.err;
		return s.probe({}, c.client_env);
	};
	ASSERT_EQ(c.power(), "on on");
	EXPECT_EQ(probe(c, "on on"), 0) << "idle";
	EXPECT_EQ(while_held(), 0) << "idle, one output's power object held by another client";

	// wlroots 0.15 (sway 1.7, Debian 12) leaves a headless output on.
	if (!c.set_power(false, "HEADLESS-1")) {
		ASSERT_FALSE(c.sway_has_power()) << "the output did not turn off: " << c.power() << "\n" << c.log();
		GTEST_SKIP() << cannot_blank;
	}
	EXPECT_EQ(probe(c, "off on"), 0) << "one output off, the other on";
	ASSERT_TRUE(c.set_power(false)) << c.power();
	EXPECT_EQ(probe(c, "off off"), 1) << "blanked by " << c.power_command_line(false);
	EXPECT_EQ(while_held(), 2) << "blanked, one output's power object held by another client";
	EXPECT_EQ(probe(c, "off off"), 1) << "blanked, the power objects free again";
	ASSERT_TRUE(c.set_power(true)) << c.power();
	EXPECT_EQ(probe(c, "on on"), 0) << "on again by " << c.power_command_line(true);

	// swayidle, as a session's start-up runs it, blanking after five idle
	// seconds. Once the key has woken the outputs, it ends, before its
	// timeout could blank them again.
	Process &idle = c.start_client(user.as_user({"swayidle", "-w", "timeout", "5", c.power_command_line(false),
	                                             "resume", c.power_command_line(true)}));
	ASSERT_TRUE(wait_for([&] { return c.power() == "off off"; }, 30s)) << c.power() << "\n" << s.log(idle);
	EXPECT_EQ(probe(c, "off off"), 1) << "blanked by swayidle's timeout";
	ASSERT_EQ(exit_code(c.client({VIRTUAL_KEYBOARD, "--key", "Shift_L"}).status), 0);
	ASSERT_TRUE(wait_for([&] { return c.power() == "on on"; }, 30s)) << c.power() << "\n" << s.log(idle);
	s.stop(idle);
	ASSERT_EQ(c.power(), "on on") << "swayidle blanked the outputs again before it ended";
	EXPECT_EQ(probe(c, "on on"), 0) << "on again after a key";

	EXPECT_EQ(c.xwaylands(), std::vector<ProcessInfo>{}) << "Xwayland started: " << names(c.xwaylands());
	x_client_starts_xwayland(c);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, WlrootsBlanking, testing::Values(Kind::Sway, Kind::Labwc),
	[](const auto &info) { return std::string(kind_name(info.param)); });

// lullprobe run `runs` times back to back by a shell where the compositor
// runs, as one of its clients, or until `until` exists when `runs` is 0:
// a line for each run, its status, and nothing else (lullprobe prints
// nothing).
std::unique_ptr<Process> probe_loop(const Compositor &c, int runs, const std::string &until = "")
{
	const std::string loop = runs ? "for i in $(seq " + std::to_string(runs) + ")" : "while [ ! -e \"$1\" ]";
	return std::make_unique<Process>(c.here({"sh", "-c", loop + "; do \"$0\"; echo $?; done", LULLPROBE, until}),
	                                 c.options());
}

// The statuses that loops' lines give, and how often each: "0:400", or
// "0:390 2:10"; any other line counts as itself.
std::string tally(const std::vector<std::string> &outputs)
{
	std::map<std::string, int> counts;
	for (const auto &out : outputs) {
		std::istringstream lines(out);
		for (std::string line; std::getline(lines, line);)
			counts[line]++;
	}
	std::string all;
	for (const auto &[line, n] : counts)
		all += (all.empty() ? "" : " ") + line + ":" + std::to_string(n);
	return all;
}

// Whether a tally holds only the statuses 0 and 1, one of them at least.
bool zeros_and_ones(const std::string &tally)
{
	std::istringstream items(tally);
	int n = 0;
	for (std::string item; items >> item; n++)
		if (item.rfind("0:", 0) != 0 && item.rfind("1:", 0) != 0)
			return false;
	return n > 0;
}

class WlrootsNeighbours : public testing::TestWithParam<Kind> {};

// Runs that meet one another answer as a lone run does, and leave the other
// clients' power calls alone. wlroots gives an output's power object to one
// client at a time and refuses it to the next; lullprobe's own live only
// within the batch of requests that makes them, and one refused to it is
// asked for again. Four loops of lullprobe side by side on the idle
// outputs all answer 0; beside wlopm turning the outputs off and on again,
// back to back, as an idle daemon does, lullprobe answers 0 or 1 and no
// wlopm call fails.
TEST_P(WlrootsNeighbours, AnswerAsALoneRunDoes)
{
	if (std::string why = missing(GetParam()); !why.empty())
		GTEST_SKIP() << why;
	Session s({.x_server = false});
	LockUser user(s);
	std::string refused;
	std::unique_ptr<Compositor> started = start_compositor(s, user, GetParam(), refused);
	if (!started)
		GTEST_SKIP() << refused;
	Compositor &c = *started;
	ASSERT_EQ(c.power(), "on on");

	const int runs = 100;
	std::vector<std::unique_ptr<Process>> loops;
	for (int i = 0; i < 4; i++)
		loops.push_back(probe_loop(c, runs));
	std::vector<std::string> outs;
	for (auto &loop : loops) {
		EXPECT_EQ(exit_code(loop->wait(120s)), 0) << loop->err;
		EXPECT_EQ(loop->err, "");
		outs.push_back(loop->out);
	}
	EXPECT_EQ(tally(outs), "0:" + std::to_string(4 * runs)) << "four loops side by side on idle outputs";

	if (!installed("wlopm"))
		GTEST_SKIP() << "wlopm is not installed (Debian 12 has no wlopm)";
	const std::string done = s.dir.path + "/wlopm-done";
	std::unique_ptr<Process> beside = probe_loop(c, 0, done);
	Result wlopm = c.client({"sh", "-c", "for i in $(seq 100); do for mode in --off --on; do "
	                                     "wlopm $mode '*' || echo \"wlopm $mode: status $?\"; done; done"});
	std::ofstream(done).close();
	EXPECT_EQ(exit_code(beside->wait(60s)), 0) << beside->err;
	EXPECT_EQ(wlopm.out + wlopm.err, "") << "wlopm's calls beside lullprobe";
	EXPECT_TRUE(zeros_and_ones(tally({beside->out}))) << "lullprobe beside wlopm: " << tally({beside->out});
	EXPECT_EQ(c.power(), "on on");
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, WlrootsNeighbours, testing::Values(Kind::Sway, Kind::Labwc),
	[](const auto &info) { return std::string(kind_name(info.param)); });

// What a caller's environment holds for libwayland changes neither whom
// lullprobe asks nor what it prints: WAYLAND_SOCKET, which a compositor
// sets for a client it starts itself, names here a descriptor of the
// caller's (standard output and input, lullprobe's pipes to this test),
// none, or nothing at all, and WAYLAND_DEBUG asks libwayland for its
// protocol log on stderr. The compositor of WAYLAND_DISPLAY answers each
// time: 0 on the idle outputs.
TEST(LullprobeWlrootsEnvironment, OnlyWaylandDisplayNamesTheCompositor)
{
	if (std::string why = missing(Kind::Sway); !why.empty())
		GTEST_SKIP() << why;
	Session s({.x_server = false});
	LockUser user(s);
	std::string refused;
	std::unique_ptr<Compositor> started = start_compositor(s, user, Kind::Sway, refused);
	if (!started)
		GTEST_SKIP() << refused;
	Compositor &c = *started;
	for (const char *var : {"WAYLAND_SOCKET=1", "WAYLAND_SOCKET=0", "WAYLAND_SOCKET=2", "WAYLAND_SOCKET=99",
	                        "WAYLAND_SOCKET=", "WAYLAND_SOCKET=abc", "WAYLAND_DEBUG=1", "WAYLAND_DEBUG=client"}) {
		std::vector<std::string> env = c.client_env;
		env.push_back(var);
		EXPECT_EQ(c.s.probe({}, env), 0) << var;
	}
}

enum class Start {
	ByHand,                               // typed in a terminal
	IdleTimeout,                          // swayidle's timeout
	LogindLock,                           // swayidle, on logind's Lock signal
};

struct LockCase {
	const char *name;
	Kind kind;
	const char *locker;                   // its program, and its process's name
	Start start;
};

class WlrootsLocking : public testing::TestWithParam<LockCase> {};

// The locker's own process tells that the screen is locked, from the
// moment it runs until it ends on the right password; a key at the lock
// screen changes nothing.
TEST_P(WlrootsLocking, UpThroughAKeyThenUnlocked)
{
	const auto &lc = GetParam();
	if (std::string why = missing(lc.kind, lc.locker); !why.empty())
		GTEST_SKIP() << why;
	Session s({.x_server = false, .system_bus = lc.start == Start::LogindLock});
	std::unique_ptr<Process> logind;
	if (lc.start == Start::LogindLock) {
		Options opts = s.options();
		opts.in = Stream::Pipe;
		opts.err_file = s.dir.path + "/logind.log";
		logind = std::make_unique<Process>(std::vector<std::string>{LOGIND_STANDIN}, opts);
		ASSERT_EQ(logind->read_out(6, 30s), "ready\n") << logind->err;
	}
	LockUser user(s);
	std::string refused;
	std::unique_ptr<Compositor> started = start_compositor(s, user, lc.kind, refused);
	if (!started)
		GTEST_SKIP() << refused;
	Compositor &c = *started;
	EXPECT_EQ(probe(c, "on on"), 0) << "idle";

	// The locker, detached once the screen is locked (as swayidle's
	// commands run it), then marks that it is.
	const std::string marker = s.dir.path + "/locked";
	const std::string detach = std::string(lc.locker) == "gtklock" ? " -d" : " -f";
	const std::string lock = std::string(lc.locker) + detach + " && touch " + marker;
	Process *idle = nullptr;
	if (lc.start == Start::ByHand)
		c.start_client(user.as_user({"sh", "-c", lock}));
	if (lc.start == Start::IdleTimeout)
		idle = &c.start_client(user.as_user({"swayidle", "-w", "timeout", "1", lock}));
	if (lc.start == Start::LogindLock) {
		// Lock is sent once swayidle has started up: a signal that comes
		// while its start-up still calls the bus is read with the replies,
		// and handled only when more comes. It says so (with -d) as it
		// enables its timeouts, after its calls.
		idle = &c.start_client(user.as_user({"swayidle", "-d", "-w", "lock", lock}));
		ASSERT_TRUE(wait_for([&] { return s.log(*idle).find("Enable idle timeouts") != std::string::npos; }, 30s))
			<< "swayidle did not start up:\n" << s.log(*idle);
		logind->write_in("lock\n");
	}
	ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker); }, 30s))
		<< lc.locker << " did not lock:\n" << (idle ? s.log(*idle) : "") << c.log();
	// Once it has locked, swayidle ends: its timeout would lock again after
	// the unlock. The locker stays, as it does when swayidle ends.
	if (idle)
		s.stop(*idle);
	ASSERT_FALSE(running(lc.locker).empty());
	EXPECT_EQ(probe(c, "on on"), 1) << lc.locker << " up";

	ASSERT_EQ(exit_code(c.client({VIRTUAL_KEYBOARD, "--type", "x"}).status), 0);
	EXPECT_EQ(probe(c, "on on"), 1) << "a key at the lock screen";
	ASSERT_FALSE(running(lc.locker).empty()) << lc.locker << " ended on a wrong key";

	ASSERT_EQ(exit_code(c.client({VIRTUAL_KEYBOARD, "--key", "BackSpace", "--type", password, "--key", "Return"}).status), 0);
	EXPECT_TRUE(wait_for([&] { return running(lc.locker).empty(); }, 30s))
		<< lc.locker << " did not take the password: " << names(running(lc.locker));
	EXPECT_EQ(probe(c, "on on"), 0) << "unlocked with the password";

	EXPECT_EQ(c.xwaylands(), std::vector<ProcessInfo>{}) << "Xwayland started: " << names(c.xwaylands());
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, WlrootsLocking, testing::Values(
	LockCase{"SwaySwaylockByHand", Kind::Sway, "swaylock", Start::ByHand},
	LockCase{"SwaySwaylockIdleTimeout", Kind::Sway, "swaylock", Start::IdleTimeout},
	LockCase{"SwaySwaylockLogindLock", Kind::Sway, "swaylock", Start::LogindLock},
	LockCase{"SwayGtklockByHand", Kind::Sway, "gtklock", Start::ByHand},
	LockCase{"SwayGtklockIdleTimeout", Kind::Sway, "gtklock", Start::IdleTimeout},
	LockCase{"SwayGtklockLogindLock", Kind::Sway, "gtklock", Start::LogindLock},
	LockCase{"LabwcSwaylockByHand", Kind::Labwc, "swaylock", Start::ByHand},
	LockCase{"LabwcSwaylockIdleTimeout", Kind::Labwc, "swaylock", Start::IdleTimeout},
	LockCase{"LabwcSwaylockLogindLock", Kind::Labwc, "swaylock", Start::LogindLock},
	LockCase{"LabwcGtklockByHand", Kind::Labwc, "gtklock", Start::ByHand},
	LockCase{"LabwcGtklockIdleTimeout", Kind::Labwc, "gtklock", Start::IdleTimeout},
	LockCase{"LabwcGtklockLogindLock", Kind::Labwc, "gtklock", Start::LogindLock}),
	[](const auto &info) { return std::string(info.param.name); });

// A locker that has ended and is not yet reaped keeps its name, but has no
// environment left, and holds no lock: it counts for nothing. (sway 1.10
// stays locked when its ext-session-lock locker dies; that no process
// tells, and the outputs give the answer.)
TEST(LullprobeWlrootsZombie, CountsForNothing)
{
	if (std::string why = missing(Kind::Sway, "swaylock"); !why.empty())
		GTEST_SKIP() << why;
	Session s({.x_server = false});
	LockUser user(s);
	std::string refused;
	std::unique_ptr<Compositor> started = start_compositor(s, user, Kind::Sway, refused);
	if (!started)
		GTEST_SKIP() << refused;
	Compositor &c = *started;
	// swaylock, whose parent becomes a sleep that never reaps it.
	Process &parent = c.start_client(user.as_user({"sh", "-c", "swaylock & exec sleep 1000"}));
	auto locker = [&] {
		for (const auto &p : children(parent.pid))
			if (p.comm == "swaylock")
				return p;
		return ProcessInfo{};
	};
	ASSERT_TRUE(wait_for([&] { return locker().pid && !running("swaylock").empty(); }, 30s)) << s.log(parent);
	kill(locker().pid, SIGKILL);
	ASSERT_TRUE(wait_for([&] { return locker().state == 'Z'; }, 30s)) << "swaylock did not become a zombie";
	EXPECT_EQ(probe(c, "on on"), 0) << "a zombie swaylock";
	EXPECT_EQ(c.xwaylands(), std::vector<ProcessInfo>{}) << "Xwayland started: " << names(c.xwaylands());
	x_client_starts_xwayland(c);
}

// A job that cron starts has none of the session's variables: it finds the
// compositor through the user's service manager, to which Debian's sway
// hands WAYLAND_DISPLAY at start-up (/etc/sway/config.d), and the locker on
// the runtime folder, /run/user/<uid>, that it finds by itself.
TEST(LullprobeWlrootsCronJob, FindsTheCompositorThroughTheManager)
{
	if (std::string why = missing(Kind::Sway, "swaylock"); !why.empty())
		GTEST_SKIP() << why;
	std::unique_ptr<Session> session;
	try {
		session = std::make_unique<Session>(SessionSetup{.x_server = false, .user_manager = true});
	} catch (const Unavailable &e) {
		GTEST_SKIP() << "no systemd --user here: " << e.what();
	}
	Session &s = *session;
	LockUser user(s);
	std::string refused;
	std::unique_ptr<Compositor> started = start_compositor(s, user, Kind::Sway, refused);
	if (!started)
		GTEST_SKIP() << refused;
	Compositor &c = *started;
	ASSERT_TRUE(wait_for([&] {
		return c.client({"systemctl", "--user", "show-environment"}).out.find("\nWAYLAND_DISPLAY=" + c.var("WAYLAND_DISPLAY") + "\n") != std::string::npos;
	}, 30s)) << "sway did not hand WAYLAND_DISPLAY to the manager:\n" << c.log();
	EXPECT_EQ(probe(c, "on on", true), 0) << "idle";

	const std::string marker = s.dir.path + "/locked";
	c.start_client(user.as_user({"sh", "-c", "swaylock -f && touch " + marker}));
	ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker); }, 30s)) << "swaylock did not lock";
	EXPECT_EQ(probe(c, "on on", true), 1) << "swaylock up";
	ASSERT_EQ(exit_code(c.client({VIRTUAL_KEYBOARD, "--type", password, "--key", "Return"}).status), 0);
	EXPECT_TRUE(wait_for([&] { return running("swaylock").empty(); }, 30s)) << "swaylock did not take the password";
	EXPECT_EQ(probe(c, "on on", true), 0) << "unlocked";
	EXPECT_EQ(c.xwaylands(), std::vector<ProcessInfo>{}) << "Xwayland started: " << names(c.xwaylands());
}

struct SecondSessionCase {
	const char *name;
	bool own_runtime;                     // the second session has a runtime folder of its own
	                                      // (and so may reuse the first one's socket name);
	                                      // else it shares the first one's, beside its socket
};

class WlrootsSecondSession : public testing::TestWithParam<SecondSessionCase> {};

// Another session of the same user, whose screen is locked and blanked,
// leaves the first session's answer as it was: lullprobe asks only its own
// compositor, and counts only a locker on its own compositor's socket.
TEST_P(WlrootsSecondSession, LeavesTheFirstSessionsAnswer)
{
	const auto &sc = GetParam();
	if (std::string why = missing(Kind::Sway, "swaylock"); !why.empty())
		GTEST_SKIP() << why;
	Session first({.x_server = false});
	std::unique_ptr<Session> own;
	if (sc.own_runtime)
		own = std::make_unique<Session>(SessionSetup{.x_server = false});
	Session &second = own ? *own : first;
	LockUser user(first);
	std::string refused;
	std::unique_ptr<Compositor> a = start_compositor(first, user, Kind::Sway, refused), b;
	if (a)
		b = start_compositor(second, user, Kind::Sway, refused);
	if (!b)
		GTEST_SKIP() << refused;
	if (sc.own_runtime)
		ASSERT_EQ(a->var("WAYLAND_DISPLAY"), b->var("WAYLAND_DISPLAY")) << "the case wants the same socket name";
	else
		ASSERT_NE(a->var("WAYLAND_DISPLAY"), b->var("WAYLAND_DISPLAY"));
	EXPECT_EQ(probe(*a, "on on"), 0) << "both idle";

	const std::string marker = second.dir.path + "/locked";
	b->start_client(user.as_user({"sh", "-c", "swaylock -f && touch " + marker}));
	ASSERT_TRUE(wait_for([&] { return std::filesystem::exists(marker); }, 30s)) << "swaylock did not lock";
	ASSERT_FALSE(running("swaylock").empty());
	EXPECT_EQ(probe(*b, "on on"), 1) << "the second session is locked";
	bool blanked = b->set_power(false);
	if (blanked)
		EXPECT_EQ(probe(*b, "off off"), 1) << "the second session is locked and blanked";
	else
		ASSERT_FALSE(b->sway_has_power()) << "the second session's outputs did not turn off";
	// The outputs, where wlroots can turn them off, and the locker, which
	// lullprobe sees in /proc whichever session asks.

	EXPECT_EQ(probe(*a, "on on"), 0) << "the first session, beside the second one locked"
	                                 << (blanked ? " and blanked" : " (wlroots 0.15 cannot blank it)");
	EXPECT_EQ(a->xwaylands(), std::vector<ProcessInfo>{}) << "Xwayland started: " << names(a->xwaylands());
	EXPECT_EQ(b->xwaylands(), std::vector<ProcessInfo>{}) << "Xwayland started: " << names(b->xwaylands());
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, WlrootsSecondSession, testing::Values(
	SecondSessionCase{"SameRuntimeFolder", false},
	SecondSessionCase{"OwnRuntimeFolder", true}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
