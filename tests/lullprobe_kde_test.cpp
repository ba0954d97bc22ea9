// lullprobe against KDE Plasma 5.27's own screen locker, kscreenlocker,
// started headless in private sessions as a Plasma session runs it:
// - on X11, ksmserver on the session's Xvfb holds the locker and owns
//   org.freedesktop.ScreenSaver (objects /ScreenSaver and
//   /org/freedesktop/ScreenSaver); its greeter, kscreenlocker_greet, is a
//   child of ksmserver while the screen is locked. ksmserver sets the X
//   server's own saver timeout to 0, so the server never reports the lock:
//   only the bus does.
// - on Wayland the locker lives in KWin: kwin_wayland_wrapper --virtual
//   --xwayland, as startplasma-wayland starts it, runs kwin_wayland, which
//   owns org.freedesktop.ScreenSaver itself and starts Xwayland; ksmserver
//   in that session leaves the name to KWin, so it is not started here.
// The locker only unlocks when logind tells it to (Session.Unlock of the
// session that GetSession("auto") names); logind cannot run here, so
// logind_standin takes its place on the session's private system bus.
// Both run as root with the session's environment alone: no
// XDG_CURRENT_DESKTOP, KDE_FULL_SESSION, QT_QPA_PLATFORM or XDG_SESSION_ID.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

const char *const saver = "org.freedesktop.ScreenSaver", *const saver_path = "/org/freedesktop/ScreenSaver";

// The variables of a NAME=VALUE file, as `env` writes them.
std::vector<std::string> variables(const std::string &file, const std::vector<std::string> &names)
{
	std::vector<std::string> found;
	std::ifstream in(file);
	for (std::string line; std::getline(in, line);)
		for (const auto &name : names)
			if (line.rfind(name + "=", 0) == 0)
				found.push_back(line);
	return found;
}

// Plasma's locker in a private session of its own, with the logind
// stand-in on the session's system bus.
class Plasma {
public:
	explicit Plasma(bool wayland)
	{
		// On X11, ksmserver asks the bus to start kglobalaccel5, which the
		// bus starts without a display; it aborts at once, as it would in
		// any session whose bus was not told the display. No core file.
		rlimit none = {0, 0};
		setrlimit(RLIMIT_CORE, &none);

		s = std::make_unique<Session>(SessionSetup{.x_server = !wayland, .system_bus = true});
		Options opts = s->options();
		opts.in = Stream::Pipe;
		opts.err_file = s->dir.path + "/logind.log";
		logind = std::make_unique<Process>(std::vector<std::string>{LOGIND_STANDIN}, opts);
		if (logind->read_out(6, 30s) != "ready\n")
			return;
		wayland ? start_kwin() : start_ksmserver();
	}

	~Plasma()
	{
		// What the desktop started, and what the bus started for it
		// (plasma_waitforname for KSplash, which stays a minute): ksmserver
		// ended while locked leaves its greeter behind, and the bus's
		// children outlive the bus.
		std::vector<ProcessInfo> left;
		if (desktop) {
			left = descendants(desktop->pid);
			auto more = descendants(s->bus_pid());
			left.insert(left.end(), more.begin(), more.end());
			s->stop(*desktop);
		}
		end_processes(left);
		logind->signal(SIGTERM);
		logind->wait(5s);
	}

	bool ready() const { return ready_; }

	// KDE's own answer: "true", "false", or what the bus said.
	std::string active() const { return s->get_active(saver, saver_path, saver); }

	bool lock()
	{
		s->command({"busctl", "--user", "--timeout=10", "call", saver, "/ScreenSaver", saver, "Lock"});
		locked_at = std::chrono::steady_clock::now();
		return wait_for([&] { return active() == "true"; }, 60s);
	}

	// KWin marks the lock screen shown on a one-second timer, and locks
	// again if it was unlocked before that; so the first Unlock waits
	// until well after Lock, and Unlock is sent again until KDE agrees.
	// The locker may also not yet have subscribed to the session's
	// signals; a second Unlock reaches it then.
	bool unlock()
	{
		std::this_thread::sleep_until(locked_at + 1500ms);
		return wait_for([&] {
			logind->write_in("unlock\n");
			return wait_for([&] { return active() == "false"; }, 3s);
		}, 60s);
	}

	// Runs lullprobe while KDE says `state` both before and after, so
	// that a locker that changed on its own is not blamed on lullprobe.
	int probe(const std::string &state) const
	{
		EXPECT_EQ(active(), state) << "before lullprobe ran";
		int status = s->probe();
		EXPECT_EQ(active(), state) << "after lullprobe ran";
		return status;
	}

	std::string log() const
	{
		std::ifstream in(s->dir.path + "/logind.log");
		return (desktop ? s->log(*desktop) : "") + "\nlogind stand-in:\n" +
		       std::string(std::istreambuf_iterator<char>(in), {});
	}

	std::unique_ptr<Session> s;

private:
	void start_ksmserver()
	{
		desktop = &s->start({"ksmserver"});
		ready_ = wait_for([&] { return active() == "false"; }, 60s);
	}

	void start_kwin()
	{
		// The installed kwin_wayland carries a file capability
		// (cap_sys_resource), which an unprivileged container refuses to
		// execute ("Operation not permitted"). A plain copy, without the
		// extended attribute that holds it, runs; kwin_wayland_wrapper
		// finds it first on PATH.
		std::string bin = s->dir.path + "/bin";
		std::filesystem::create_directories(bin);
		std::filesystem::copy_file("/usr/bin/kwin_wayland", bin + "/kwin_wayland");
		// KWin starts its session's program with the session's
		// WAYLAND_DISPLAY, DISPLAY (its Xwayland) and XAUTHORITY once
		// Xwayland is up; this one writes them down for lullprobe.
		std::string file = s->dir.path + "/session.env";
		// KWin takes the first X display whose lock file it can make, and
		// removes the socket file of that display before it binds its own.
		// An X server started with -displayfd (every Xvfb of these tests,
		// and maybe one of the person's own) makes no lock file, so KWin
		// runs in a mount namespace of its own with a private
		// /tmp/.X11-unix: what it removes there is nobody's. Its Xwayland
		// is still reached through the abstract socket of that display.
		desktop = &s->start({ISOLATE, "--tmpfs", "/tmp/.X11-unix", "--",
		                     "kwin_wayland_wrapper", "--virtual", "--xwayland",
		                     "sh -c 'env > " + file + ".new && mv " + file + ".new " + file + "'"},
		                    {"PATH=" + bin + ":" + getenv("PATH")});
		ready_ = wait_for([&] { return std::filesystem::exists(file) && active() == "false"; }, 60s);
		s->extra_env = variables(file, {"WAYLAND_DISPLAY", "DISPLAY", "XAUTHORITY"});
		ready_ = ready_ && s->extra_env.size() == 3;
	}

	std::unique_ptr<Process> logind;
	Process *desktop = nullptr;
	bool ready_ = false;
	std::chrono::steady_clock::time_point locked_at;
};

struct StateCase {
	const char *name;
	bool lock, unlock;
	const char *active;                   // KDE's own GetActive then
	int expected;
};

void PrintTo(const StateCase &c, std::ostream *os) { *os << c.name; }

class KdeLocker : public testing::TestWithParam<std::tuple<bool, StateCase>> {};

TEST_P(KdeLocker, StatusFollowsTheLock)
{
	const auto &[wayland, c] = GetParam();
	if (wayland) {
		Result r = run({ISOLATE, "--tmpfs", "/tmp/.X11-unix", "--", "true"});
		if (exit_code(r.status) == Session::not_permitted)
			GTEST_SKIP() << "KWin runs in a mount namespace of its own: " << r.err;
	}
	Plasma plasma(wayland);
	ASSERT_TRUE(plasma.ready()) << plasma.log();
	if (c.lock)
		ASSERT_TRUE(plasma.lock()) << plasma.active() << "\n" << plasma.log();
	if (c.unlock)
		ASSERT_TRUE(plasma.unlock()) << plasma.active() << "\n" << plasma.log();
	EXPECT_EQ(plasma.probe(c.active), c.expected) << plasma.log();
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, KdeLocker, testing::Combine(testing::Bool(), testing::Values(
	StateCase{"Idle", false, false, "false", 0},
	StateCase{"Locked", true, false, "true", 1},
	StateCase{"Unlocked", true, true, "false", 0})),
	[](const auto &info) {
		return std::string(std::get<0>(info.param) ? "Wayland" : "X11") + std::get<1>(info.param).name;
	});

} // namespace
