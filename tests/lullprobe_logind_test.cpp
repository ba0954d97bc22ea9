// lullprobe and the session's lock as logind knows it: the LockedHint of the
// user's display session, on the system bus. logind cannot run here (it
// needs to be PID 1's systemd's own service), so logind_standin takes its
// place on the session's private system bus; the lockers run for real:
// xss-lock with i3lock, the lock of plain window managers, which sets the
// hint while its locker is up, and UKUI's saver, which answers on the
// session bus alone.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

const char *const freedesktop = "org.freedesktop.ScreenSaver";

// A session with its private system bus and the logind stand-in on it,
// started with `args`; its commands (lock, unlock) go to its stdin.
struct LogindSession {
	Session s{{.system_bus = true}};
	std::unique_ptr<Process> logind;

	explicit LogindSession(const std::vector<std::string> &args = {})
	{
		Options opts = s.options();
		opts.in = Stream::Pipe;
		opts.err_file = s.dir.path + "/logind.log";
		std::vector<std::string> argv = {LOGIND_STANDIN};
		argv.insert(argv.end(), args.begin(), args.end());
		logind = std::make_unique<Process>(argv, opts);
		if (logind->read_out(6, 30s) != "ready\n")
			throw std::runtime_error("logind_standin did not start: " + logind->err);
	}

	~LogindSession()
	{
		logind->signal(SIGCONT);
		logind->signal(SIGTERM);
		logind->wait(5s);
	}

	// Sets the display session's LockedHint, as a locker does.
	void set_locked_hint(bool locked)
	{
		ASSERT_EQ(s.command({"busctl", "--system", "--timeout=5", "call", "org.freedesktop.login1",
		                     "/org/freedesktop/login1/session/_31", "org.freedesktop.login1.Session",
		                     "SetLockedHint", "b", locked ? "true" : "false"}), 0);
	}

	std::string locked_hint() const
	{
		Result r = run({"busctl", "--system", "--timeout=5", "get-property", "org.freedesktop.login1",
		                "/org/freedesktop/login1/session/_31", "org.freedesktop.login1.Session", "LockedHint"},
		               s.options());
		return r.out;
	}
};

// How the hint joins the other sources. A true hint is a lock screen that
// is up; a false one says nothing, since many lockers never set it; so does
// a logind that cannot tell. The X server's own saver is off throughout.
enum class Logind { Standin, NoDisplaySession, NoSuchUser, Silent, Absent };

struct HintCase {
	const char *name;
	Logind logind;
	bool locked;
	const char *bus_saver;                // a stand-in saver's mode, or none
	std::vector<std::string> without;     // variables lullprobe does not get
	std::vector<std::string> extra_env;
	int expected;
};

class LockedHint : public testing::TestWithParam<HintCase> {};

TEST_P(LockedHint, CountsOnlyWhenTrue)
{
	const auto &c = GetParam();
	std::vector<std::string> args;
	if (c.logind == Logind::NoDisplaySession)
		args = {"--no-display"};
	if (c.logind == Logind::NoSuchUser)
		args = {"--no-user"};
	LogindSession ls(args);
	if (c.locked)
		ls.set_locked_hint(true);
	if (c.logind == Logind::Silent)
		ls.logind->signal(SIGSTOP);
	if (c.logind == Logind::Absent)
		ls.logind->signal(SIGTERM), ls.logind->wait(5s);
	if (c.bus_saver)
		ls.s.standin({freedesktop, c.bus_saver});
	EXPECT_EQ(ls.s.probe(c.without, c.extra_env), c.expected);
}

const std::vector<std::string> no_session_bus = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};

INSTANTIATE_TEST_SUITE_P(Lullprobe, LockedHint, testing::Values(
	HintCase{"LockedBusSaverIdle", Logind::Standin, true, "idle", {}, {}, 1},
	HintCase{"LockedNoDisplay", Logind::Standin, true, nullptr, {"DISPLAY"}, {}, 1},
	HintCase{"LockedWithoutASessionBus", Logind::Standin, true, nullptr, no_session_bus, {}, 1},
	HintCase{"UnlockedBusSaverIdle", Logind::Standin, false, "idle", {}, {}, 0},
	HintCase{"UnlockedWithoutASessionBus", Logind::Standin, false, nullptr, no_session_bus, {}, 0},
	// A Wayland session whose compositor is not there: nothing on the bus,
	// nothing from the compositor, a false hint: unknown.
	HintCase{"UnlockedAloneOnWayland", Logind::Standin, false, nullptr, {"DISPLAY"},
	         {"WAYLAND_DISPLAY=wayland-0"}, 2},
	// A logind that cannot tell says nothing, whatever the other sources say.
	HintCase{"NoDisplaySession", Logind::NoDisplaySession, true, "idle", {}, {}, 0},
	HintCase{"NoSuchUser", Logind::NoSuchUser, true, "idle", {}, {}, 0},
	HintCase{"SilentBusSaverIdle", Logind::Silent, true, "idle", {}, {}, 0},
	HintCase{"SilentBusSaverRunning", Logind::Silent, false, "active", {}, {}, 1},
	HintCase{"NoLogindOnTheBus", Logind::Absent, false, "idle", {}, {}, 0}),
	[](const auto &info) { return std::string(info.param.name); });

// A cron job, whose own session (if any) is not the graphical one, gets the
// hint of the user's display session.
TEST(LullprobeLockedHint, CronJobGetsTheDisplaySession)
{
	LogindSession ls;
	ls.s.standin({freedesktop, "idle"});
	ls.set_locked_hint(true);
	int status = ls.s.probe_as_cron_job();
	if (status == Session::not_permitted)
		GTEST_SKIP() << "a mount namespace with a tmpfs over /run/user is not permitted here";
	EXPECT_EQ(status, 1);
	ls.set_locked_hint(false);
	EXPECT_EQ(ls.s.probe_as_cron_job(), 0);
}

// xss-lock starts i3lock when the X server's saver turns on, and when logind
// asks the session to lock (loginctl lock-session; a suspend), and tells
// logind of the lock. The stand-in logs what xss-lock asked of it.
class XssLock : public testing::Test {
protected:
	LogindSession ls;
	Process *xss = nullptr;

	void SetUp() override
	{
		xss = &ls.s.start({"xss-lock", "--", "i3lock", "-n"});
		// Ready once it holds its sleep lock and knows its session.
		ASSERT_TRUE(wait_for([&] { return log().find("GetSession") != std::string::npos; }, 30s)) << log();
		ASSERT_EQ(ls.s.probe(), 0) << "idle";
	}

	std::string log() const
	{
		return ls.s.log(*xss) + "\nlogind stand-in:\n" + read_file(ls.s.dir.path + "/logind.log");
	}

	// i3lock runs, a child of xss-lock.
	bool i3lock_runs() const
	{
		for (const auto &p : descendants(xss->pid))
			if (p.comm == "i3lock")
				return true;
		return false;
	}

	bool locker_up() const { return i3lock_runs() && ls.locked_hint() == "b true\n"; }
};

TEST_F(XssLock, KeyAtTheLockScreenKeepsTheLock)
{
	ASSERT_EQ(ls.s.command({"xset", "s", "activate"}), 0);
	ASSERT_TRUE(wait_for([&] { return locker_up(); }, 30s)) << log();
	EXPECT_EQ(ls.s.probe(), 1) << "locked";
	// The key resets the X server's saver; i3lock stays up.
	ASSERT_EQ(ls.s.command({"xdotool", "key", "a"}), 0);
	EXPECT_EQ(ls.s.probe(), 1) << log();
	EXPECT_TRUE(locker_up());
}

TEST_F(XssLock, LockAndUnlockFromLogind)
{
	ls.logind->write_in("lock\n");
	ASSERT_TRUE(wait_for([&] { return locker_up(); }, 30s)) << log();
	EXPECT_EQ(ls.s.probe(), 1) << "locked by logind's Lock";
	// Unlock: xss-lock ends the locker, as typing the password would end
	// it, and clears the hint.
	ls.logind->write_in("unlock\n");
	EXPECT_TRUE(wait_for([&] { return !i3lock_runs() && ls.locked_hint() == "b false\n"; }, 30s)) << log();
	EXPECT_TRUE(wait_for([&] { return ls.s.probe() == 0; }, 30s)) << "unlocked\n" << log();
}

#ifdef UKUI_SCREENSAVER
// UKUI's saver, run for real where its package exists: GetLockState on
// org.ukui.ScreenSaver at "/"; it offers no GetActive.
// Its lock dialog writes a pid file into /var/run/user/<uid>, whatever
// XDG_RUNTIME_DIR says, and locks nothing where it cannot; so it runs in a
// namespace where that folder is the session's own, never the person's.
TEST(LullprobeUkui, LockedAndUnlocked)
{
	Session s;
	Process &saver = s.start({ISOLATE, "--run-user", s.runtime, "--", UKUI_SCREENSAVER});
	ASSERT_TRUE(wait_for([&] { return !saver.running() || s.owned("org.ukui.ScreenSaver"); }, 60s));
	if (!saver.running() && exit_code(saver.wait(1s)) == Session::not_permitted)
		GTEST_SKIP() << s.log(saver);
	ASSERT_TRUE(s.owned("org.ukui.ScreenSaver")) << s.log(saver);
	EXPECT_EQ(s.probe(), 0) << "idle";
	ASSERT_EQ(s.command({"ukui-screensaver-command", "--lock"}), 0);
	EXPECT_TRUE(wait_for([&] { return s.probe() == 1; }, 30s)) << "locked";
	EXPECT_TRUE(wait_for([&] { return s.probe({"DISPLAY"}) == 1; }, 30s)) << "locked, no display";
	ASSERT_EQ(s.command({"ukui-screensaver-command", "--unlock"}), 0);
	EXPECT_TRUE(wait_for([&] { return s.probe() == 0; }, 30s)) << "unlocked";
}
#endif

} // namespace
