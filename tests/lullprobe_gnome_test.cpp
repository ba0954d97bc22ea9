// lullprobe against Debian's GNOME Shell 43, started headless in a private
// session, on Wayland (with its own virtual monitor) and on X11 (on the
// session's Xvfb), with gsd-screensaver-proxy beside it as a GNOME session
// runs it. GNOME Shell's lock screen is its ScreenShield, which it serves as
// org.gnome.Shell.ScreenShield; Debian also installs a forwarder for the
// older name org.gnome.ScreenSaver that the bus starts on request and that
// stays for good once started. The shell builds its shield only when GDM
// answers on the system bus; GDM cannot run here, so gdm_standin takes its
// place on the session's private system bus.
#include <gtest/gtest.h>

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

const char *const shield_name = "org.gnome.Shell.ScreenShield", *const forwarder = "org.gnome.ScreenSaver",
                  *const saver_path = "/org/gnome/ScreenSaver", *const saver_interface = "org.gnome.ScreenSaver",
                  *const freedesktop = "org.freedesktop.ScreenSaver";

// GNOME Shell starts ibus-daemon (at start-up, and on Wayland again once
// Xwayland is up) through a JavaScript callback that runs in the forked
// child before it execs. Now and then the fork comes while another of the
// shell's threads holds a GLib type lock: the child then waits for that lock
// for good, and the shell, waiting for the child to exec, stops answering.
// Such a child is a process named gnome-shell under the shell; one that
// stays for seconds is stuck.
class StuckFork {
public:
	bool find(pid_t shell, ProcessInfo *stuck = nullptr)
	{
		auto now = std::chrono::steady_clock::now();
		for (const auto &p : descendants(shell)) {
			if (p.comm != "gnome-shell" || p.state == 'Z')
				continue;
			auto seen = first_seen.emplace(std::make_pair(p.pid, p.start), now).first->second;
			if (now - seen > 5s) {
				if (stuck)
					*stuck = p;
				return true;
			}
		}
		return false;
	}

private:
	std::map<std::pair<pid_t, unsigned long long>, std::chrono::steady_clock::time_point> first_seen;
};

// A headless GNOME Shell in a private session of its own, with GDM's
// stand-in unless `gdm` is false; with `as_unit`, started as a unit of the
// session's real systemd --user, as a GNOME session starts it (a session
// that throws Unavailable where no such manager can run here).
class Gnome {
public:
	Gnome(bool wayland, bool gdm, bool as_unit = false) : wayland(wayland), as_unit(as_unit)
	{
		// A start that does not finish (see StuckFork) is given up, and a
		// fresh session starts, up to three in all.
		for (int attempt = 0; attempt < 3; attempt++) {
			if (attempt) {
				earlier_logs += "a start that did not finish:\n" + log() + "\n";
				stop_shell();
			}
			if (start(gdm))
				break;
		}
	}

	~Gnome() { stop_shell(); }

	bool ready() const { return ready_; }

	// The shell's own answer: "true", "false", or what the bus said.
	std::string shield() const { return s->get_active(shield_name, saver_path, saver_interface); }

	// Raises or lowers the shield through `dest`, until the shell says so.
	// On X11 a request sent just after start-up can be dropped, so it is
	// sent again until the shell agrees.
	bool set_shield(const std::string &dest, bool up) const
	{
		const std::string want = up ? "true" : "false";
		return wait_for([&] {
			s->command({"busctl", "--user", "--timeout=5", "call", dest, saver_path, saver_interface,
			            "SetActive", "b", want});
			return wait_for([&] { return shield() == want; }, 3s);
		}, 60s);
	}

	// Runs lullprobe while the shell's shield says `shield_state` both
	// before and after, so that a shell that changed on its own is not
	// blamed on lullprobe.
	int probe(const std::string &shield_state, const std::vector<std::string> &without = {}) const
	{
		EXPECT_EQ(shield(), shield_state) << "before lullprobe ran";
		int status = s->probe(without);
		EXPECT_EQ(shield(), shield_state) << "after lullprobe ran";
		return status;
	}

	std::vector<ProcessInfo> xwaylands() const
	{
		std::vector<ProcessInfo> found;
		for (const auto &p : descendants(shell.pid))
			if (p.comm == "Xwayland" && p.state != 'Z')
				found.push_back(p);
		return found;
	}

	// The shell's output; logs() adds that of starts that did not finish.
	std::string log() const
	{
		if (as_unit) {
			std::ifstream in(unit_log);
			return std::string(std::istreambuf_iterator<char>(in), {});
		}
		return shell_process ? s->log(*shell_process) : "";
	}
	std::string logs() const { return earlier_logs + log(); }

	std::unique_ptr<Session> s;
	ProcessInfo shell{};                  // pid 0 until it runs

private:
	// What follows `tag` in the shell's output, up to `end`.
	std::string logged(const std::string &tag, char end) const
	{
		std::string text = log();
		size_t at = text.find(tag);
		if (at == std::string::npos)
			return "";
		at += tag.size();
		return text.substr(at, text.find_first_of(std::string(1, end) + "\n", at) - at);
	}

	bool start(bool gdm)
	{
		s = std::make_unique<Session>(SessionSetup{.x_server = !wayland, .system_bus = true, .user_manager = as_unit});
		if (gdm) {
			s->start({GDM_STANDIN});
			if (!wait_for([&] { return s->owned("org.gnome.DisplayManager", true); }, 30s))
				return false;
		}
		// Nothing more than the session's own variables: the shell needs
		// no XDG_SESSION_TYPE, XDG_CURRENT_DESKTOP or session mode. It
		// often crashes as it ends on SIGTERM; prlimit (which execs it, so
		// the pid stays) keeps it from leaving a core file behind.
		std::vector<std::string> argv = {"prlimit", "--core=0", "--", "gnome-shell"};
		if (wayland)
			argv.insert(argv.end(), {"--wayland", "--headless", "--virtual-monitor", "1024x768"});
		else
			argv.insert(argv.end(), {"--x11", "--replace"});
		if (as_unit) {
			// Its output in a file: the manager has no journal here.
			unit_log = s->dir.path + "/shell.log";
			std::vector<std::string> unit = {"systemd-run", "--user", "--quiet", "--unit=gnome-shell",
			                                 "--property=StandardOutput=append:" + unit_log,
			                                 "--property=StandardError=append:" + unit_log,
			                                 "--setenv=DBUS_SYSTEM_BUS_ADDRESS=" + s->system_bus_address, "--"};
			argv.insert(argv.begin(), unit.begin(), unit.end());
			if (s->command(s->manager->inside(argv)) != 0)
				return false;
			Result r = run(s->manager->inside({"systemctl", "--user", "show", "--property=MainPID", "--value",
			                                   "gnome-shell.service"}), s->options());
			shell = process_info(atoi(r.out.c_str()));
		} else {
			shell_process = &s->start(argv);
			shell = process_info(shell_process->pid);
		}
		// The shell says it has started once its start-up is complete: its
		// shield built (or, without GDM, left out) and ibus-daemon tried.
		// org.gnome.Shell.Introspect is owned after the shield's name.
		bool stuck = false;
		if (!wait_for([&] {
			    stuck = stuck_fork.find(shell.pid);
			    return stuck || !alive(shell) ||
			           (!logged("GNOME Shell started at", '\n').empty() &&
			            s->owned("org.gnome.Shell.Introspect"));
		    }, 60s) || stuck || !alive(shell))
			return false;
		if (wayland) {
			// The shell's socket in the runtime folder, and the Xwayland
			// display and authority that it gives its programs.
			std::string display, auth;
			for (const auto &e : std::filesystem::directory_iterator(s->runtime)) {
				std::string name = e.path().filename();
				if (name.rfind("wayland-", 0) == 0 && e.is_socket())
					display = name;
				if (name.rfind(".mutter-Xwaylandauth.", 0) == 0)
					auth = e.path();
			}
			std::string x_display = logged("Using public X11 display ", ',');
			if (display.empty() || x_display.empty() || auth.empty())
				return false;
			s->extra_env = {"WAYLAND_DISPLAY=" + display, "DISPLAY=" + x_display, "XAUTHORITY=" + auth};
		}
		ready_ = true;
		return true;
	}

	// Ends the shell (it takes a second or two) before the rest of the
	// session, then whatever it left behind, each by its own pid. A fork
	// stuck as StuckFork tells would hold the shell up: it is ended too.
	void stop_shell()
	{
		if (!s || !shell.pid)
			return;
		std::vector<ProcessInfo> left = descendants(shell.pid);
		std::vector<std::string> x_displays;
		if (wayland)
			x_displays = {logged("Using public X11 display ", ','), logged("(using ", ' ')};
		if (alive(shell))
			kill(shell.pid, SIGTERM);
		wait_for([&] {
			ProcessInfo p;
			if (stuck_fork.find(shell.pid, &p))
				kill(p.pid, SIGKILL);
			return !alive(shell);
		}, 20s);
		if (shell_process)
			s->stop(*shell_process, 1s);
		else
			end_processes({shell}, 1s);
		end_processes(left, 0s);
		// mutter holds Xwayland's displays itself, with lock files that
		// name its pid; a shell that did not end cleanly leaves them.
		for (const auto &d : x_displays) {
			if (d.size() < 2 || d[0] != ':')
				continue;
			std::string lock = "/tmp/.X" + d.substr(1) + "-lock";
			std::ifstream in(lock);
			pid_t owner = 0;
			if (in >> owner && owner == shell.pid) {
				unlink(lock.c_str());
				unlink(("/tmp/.X11-unix/X" + d.substr(1)).c_str());
			}
		}
		shell = {};
		shell_process = nullptr;
		ready_ = false;
	}

	bool wayland, as_unit, ready_ = false;
	Process *shell_process = nullptr;     // the shell, unless it is a unit
	std::string unit_log;
	StuckFork stuck_fork;
	std::string earlier_logs;
};

// gsd-screensaver-proxy owns org.freedesktop.ScreenSaver to pass Inhibit on
// to the session manager; it answers GetActive with NotSupported.
void start_screensaver_proxy(Gnome &g)
{
	g.s->start({"/usr/libexec/gsd-screensaver-proxy"});
	ASSERT_TRUE(wait_for([&] { return g.s->owned(freedesktop); }, 30s)) << "gsd-screensaver-proxy did not start";
	ASSERT_EQ(g.s->call_error(freedesktop, "/org/freedesktop/ScreenSaver", freedesktop, "GetActive"),
	          "org.freedesktop.DBus.Error.NotSupported");
}

// The forwarder, started by the bus for a call that allows it.
void start_forwarder(Gnome &g)
{
	ASSERT_TRUE(std::filesystem::exists("/usr/share/dbus-1/services/org.gnome.ScreenSaver.service"));
	g.s->command({"busctl", "--user", "--timeout=10", "call", forwarder, saver_path, saver_interface, "GetActive"});
	ASSERT_TRUE(wait_for([&] { return g.s->owned(forwarder); }, 30s)) << "the forwarder did not start";
}

struct ShieldCase {
	const char *name;
	bool wayland;
	bool through_forwarder;               // the forwarder raises the shield; else the
	                                      // shell's own name does, and no forwarder starts
	bool as_unit = false;                 // a unit of a real systemd --user
};

class GnomeShield : public testing::TestWithParam<ShieldCase> {};

TEST_P(GnomeShield, IdleUpDown)
{
	const auto &c = GetParam();
	std::unique_ptr<Gnome> started;
	try {
		started = std::make_unique<Gnome>(c.wayland, true, c.as_unit);
	} catch (const Unavailable &e) {
		GTEST_SKIP() << "no systemd --user here: " << e.what();
	}
	Gnome &g = *started;
	ASSERT_TRUE(g.ready()) << "GNOME Shell did not start:\n" << g.logs();
	// The shell also asks for /run/systemd/seats before it builds a lock
	// screen.
	ASSERT_TRUE(g.s->owned(shield_name))
		<< "no lock screen" << (std::filesystem::exists("/run/systemd/seats") ? "" : " (no /run/systemd/seats)")
		<< ":\n" << g.logs();
	start_screensaver_proxy(g);
	if (c.through_forwarder)
		start_forwarder(g);
	const std::string driver = c.through_forwarder ? forwarder : shield_name;
	// mutter runs Xwayland from start-up, unless it runs as a unit of a
	// systemd user manager: then it starts Xwayland for the first X client
	// that connects. lullprobe must neither start nor end one.
	auto xwaylands = c.wayland ? g.xwaylands() : std::vector<ProcessInfo>{};
	if (c.as_unit)
		ASSERT_EQ(xwaylands, std::vector<ProcessInfo>{}) << "mutter started " << names(xwaylands) << " before any X client";

	// Just after start-up, on a loaded machine, the shell or its X server
	// may be too busy to answer within lullprobe's bound, which rightly
	// gives 2: the first idle answer is awaited, every later one is exact.
	EXPECT_TRUE(wait_for([&] { return g.probe("false") == 0; }, 60s)) << "idle";
	ASSERT_TRUE(g.set_shield(driver, true)) << g.shield();
	EXPECT_EQ(g.probe("true"), 1) << "shield up";
	if (!c.wayland)
		EXPECT_EQ(g.probe("true", {"DISPLAY"}), 1) << "shield up, the bus alone";
	ASSERT_TRUE(g.set_shield(driver, false)) << g.shield();
	EXPECT_EQ(g.probe("false"), 0) << "shield down again";

	if (c.wayland)
		EXPECT_EQ(g.xwaylands(), xwaylands)
			<< "Xwayland was started or ended: " << names(xwaylands) << " before, " << names(g.xwaylands()) << " now";
	if (c.as_unit) {
		// Whereas an X client starts it. (Without gnome-session's units the
		// shell then fails to set up its X11 services, and the client may
		// wait for good: it is ended once Xwayland runs.)
		Process client({"xset", "q"}, g.s->options());
		EXPECT_TRUE(wait_for([&] { return !g.xwaylands().empty(); }, 30s))
			<< "an X client started no Xwayland:\n" << g.log();
	}
	if (!c.through_forwarder)
		EXPECT_FALSE(g.s->owned(forwarder)) << "lullprobe started the forwarder";
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, GnomeShield, testing::Values(
	ShieldCase{"WaylandShellsOwnName", true, false},
	ShieldCase{"WaylandForwarder", true, true},
	ShieldCase{"WaylandUnitOfTheUserManager", true, false, true},
	ShieldCase{"X11ShellsOwnName", false, false},
	ShieldCase{"X11Forwarder", false, true}),
	[](const auto &info) { return std::string(info.param.name); });

// Without GDM the shell has no lock screen: org.gnome.Shell.ScreenShield is
// not owned, and the forwarder relays the bus's ServiceUnknown, which counts
// as no source. On X11 the X server still answers; in a Wayland session
// nothing answers GetActive at all, so lullprobe cannot tell.
struct NoLockCase {
	const char *name;
	bool wayland;
	int expected;
};

class GnomeWithoutLockScreen : public testing::TestWithParam<NoLockCase> {};

TEST_P(GnomeWithoutLockScreen, NothingSaysRunning)
{
	const auto &c = GetParam();
	Gnome g(c.wayland, false);
	ASSERT_TRUE(g.ready()) << "GNOME Shell did not start:\n" << g.logs();
	ASSERT_FALSE(g.s->owned(shield_name));
	start_screensaver_proxy(g);
	const std::string no_shield = g.shield();

	// Awaited, as in IdleUpDown.
	EXPECT_TRUE(wait_for([&] { return g.probe(no_shield) == c.expected; }, 60s)) << "no forwarder";
	EXPECT_FALSE(g.s->owned(forwarder)) << "lullprobe started the forwarder";
	start_forwarder(g);
	EXPECT_EQ(g.s->call_error(forwarder, saver_path, saver_interface, "GetActive"),
	          "org.freedesktop.DBus.Error.ServiceUnknown");
	EXPECT_EQ(g.probe(no_shield), c.expected) << "forwarder relaying ServiceUnknown";
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, GnomeWithoutLockScreen, testing::Values(
	NoLockCase{"Wayland", true, 2},
	NoLockCase{"X11", false, 0}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
