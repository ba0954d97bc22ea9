// lullprobe started as cron starts a job: with none of the session's
// variables, its bus found in /run/user/<uid> (in a mount namespace of its
// own, so that nothing of the machine's own is seen). The display is then the
// one that the session handed to the user's systemd service manager. The
// session hands it to a real systemd --user (see support/user_manager.hpp),
// as a session's start-up does, and cron's job runs beside it; for what the
// real manager cannot be made to do (fail, fall silent, lack the property),
// systemd_standin serves the manager's Environment on the session's real
// bus instead. The session's X server takes only clients with its cookie, so
// a probe that reaches it has the manager's XAUTHORITY too.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

const char *const gnome = "org.gnome.ScreenSaver";

enum class Manager {
	None,                                 // no manager on the bus
	Session,                              // the session's DISPLAY and XAUTHORITY
	DisplayOnly,                          // the session's DISPLAY, no XAUTHORITY
	NoServer,                             // a DISPLAY where no server runs
	Error,                                // reading Environment fails
	NoEnvironment,                        // a Manager without the property
	Silent,                               // on the bus, but never answers
};

enum class OnX { Nothing, ServerSaver, XscreensaverIdle, XscreensaverBlanking };

enum class Own { Nothing, Display, Xauthority };

// Turns the X server's own saver on, or starts xscreensaver (blanking when
// asked to), in the session.
void start_on_x(Session &s, OnX on_x)
{
	if (on_x == OnX::ServerSaver)
		ASSERT_EQ(s.command({"xset", "s", "activate"}), 0);
	if (on_x == OnX::XscreensaverIdle || on_x == OnX::XscreensaverBlanking) {
		// Blank rather than run a hack; HOME is the session's.
		std::ofstream(s.home + "/.xscreensaver") << "mode: blank\n";
		s.start({"xscreensaver", "-no-splash"});
		ASSERT_TRUE(wait_for([&] { return s.command({"xscreensaver-command", "-version"}) == 0; }, 60s));
		if (on_x == OnX::XscreensaverBlanking) {
			ASSERT_EQ(s.command({"xscreensaver-command", "-activate"}), 0);
			ASSERT_TRUE(wait_for([&] { return s.probe() == 1; }, 30s)) << "xscreensaver did not blank";
		}
	}
}

struct CronCase {
	const char *name;
	Manager manager;
	OnX on_x;
	const char *saver_mode;               // a stand-in saver's GetActive, or none on the bus
	Own own;                              // a variable that lullprobe has itself
	int expected;
};

class CronJobSession : public testing::TestWithParam<CronCase> {};

TEST_P(CronJobSession, ComesFromTheServiceManager)
{
	const auto &c = GetParam();
	Session s{{.x_authority = true}};
	start_on_x(s, c.on_x);
	if (HasFatalFailure())
		return;
	if (c.saver_mode)
		s.standin({gnome, c.saver_mode});

	std::vector<std::string> manager = {SYSTEMD_STANDIN, "HOME=" + s.home, "LANG=C.UTF-8"};
	if (c.manager == Manager::Session || c.manager == Manager::DisplayOnly)
		manager.push_back("DISPLAY=" + s.x->display);
	if (c.manager == Manager::Session)
		manager.push_back("XAUTHORITY=" + s.xauthority);
	if (c.manager == Manager::NoServer)
		manager.push_back("DISPLAY=:65000");
	if (c.manager == Manager::Error)
		manager = {SYSTEMD_STANDIN, "--error", "org.freedesktop.DBus.Error.AccessDenied"};
	if (c.manager == Manager::NoEnvironment)
		manager = {SYSTEMD_STANDIN, "--no-environment"};
	if (c.manager != Manager::None) {
		Process &p = s.serve(manager);
		if (c.manager == Manager::Silent)
			p.signal(SIGSTOP);
	}

	// Another X server, whose own saver is off, for a probe that has a
	// DISPLAY of its own.
	Xvfb other;
	std::vector<std::string> own;
	if (c.own == Own::Display)
		own = {"DISPLAY=" + other.display};
	if (c.own == Own::Xauthority)
		own = {"XAUTHORITY=/dev/null"};

	int status = s.probe_as_cron_job(own);
	if (status == Session::not_permitted)
		GTEST_SKIP() << "a mount namespace with a tmpfs over /run/user is not permitted here";
	EXPECT_EQ(status, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, CronJobSession, testing::Values(
	// The X server that the manager names is asked, with its cookie.
	CronCase{"XscreensaverBlanking", Manager::Session, OnX::XscreensaverBlanking, nullptr, Own::Nothing, 1},
	CronCase{"XscreensaverIdle", Manager::Session, OnX::XscreensaverIdle, nullptr, Own::Nothing, 0},
	CronCase{"ServerSaverOn", Manager::Session, OnX::ServerSaver, nullptr, Own::Nothing, 1},
	CronCase{"ServerSaverOnBusSaverIdle", Manager::Session, OnX::ServerSaver, "idle", Own::Nothing, 1},
	// Without the cookie the server refuses, and nothing else can tell.
	CronCase{"WithoutTheCookie", Manager::DisplayOnly, OnX::ServerSaver, nullptr, Own::Nothing, 2},
	// A variable of lullprobe's own wins over the manager's.
	CronCase{"OwnDisplayWins", Manager::Session, OnX::ServerSaver, nullptr, Own::Display, 0},
	CronCase{"OwnXauthorityWins", Manager::Session, OnX::ServerSaver, "idle", Own::Xauthority, 0},
	// A manager that cannot tell changes nothing: the bus's answer.
	CronCase{"NoManager", Manager::None, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"ManagerError", Manager::Error, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"ManagerWithoutEnvironment", Manager::NoEnvironment, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"SilentManager", Manager::Silent, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"SilentManagerBusSaverActive", Manager::Silent, OnX::Nothing, "active", Own::Nothing, 1},
	CronCase{"DisplayWithoutServer", Manager::NoServer, OnX::Nothing, "idle", Own::Nothing, 0},
	CronCase{"DisplayWithoutServerBusSaverActive", Manager::NoServer, OnX::Nothing, "active", Own::Nothing, 1}),
	[](const auto &info) { return std::string(info.param.name); });

// How a session's start-up tells the real manager its display.
enum class Tell { ActivationEnvironment, ImportEnvironment };

struct RealManagerCase {
	const char *name;
	Tell tell;
	OnX on_x;
	int expected;
};

class CronJobRealManager : public testing::TestWithParam<RealManagerCase> {};

TEST_P(CronJobRealManager, ComesFromTheServiceManager)
{
	const auto &c = GetParam();
	std::unique_ptr<Session> session;
	try {
		session = std::make_unique<Session>(SessionSetup{.x_authority = true, .user_manager = true});
	} catch (const Unavailable &e) {
		GTEST_SKIP() << "no systemd --user here: " << e.what();
	}
	Session &s = *session;
	// What the session's start-up runs, in the session's environment.
	std::vector<std::string> tell = {"dbus-update-activation-environment", "--systemd", "DISPLAY", "XAUTHORITY"};
	if (c.tell == Tell::ImportEnvironment)
		tell = {"systemctl", "--user", "import-environment", "DISPLAY", "XAUTHORITY"};
	ASSERT_EQ(s.command(s.manager->inside(tell)), 0);
	Result env = run(s.manager->inside({"systemctl", "--user", "show-environment"}), s.options());
	ASSERT_NE(env.out.find("\nDISPLAY=" + s.x->display + "\n"), std::string::npos) << env.out << env.err;

	start_on_x(s, c.on_x);
	if (HasFatalFailure())
		return;
	EXPECT_EQ(s.probe_as_cron_job(), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, CronJobRealManager, testing::Values(
	RealManagerCase{"XscreensaverBlanking", Tell::ActivationEnvironment, OnX::XscreensaverBlanking, 1},
	RealManagerCase{"XscreensaverIdle", Tell::ActivationEnvironment, OnX::XscreensaverIdle, 0},
	RealManagerCase{"ServerSaverOnImported", Tell::ImportEnvironment, OnX::ServerSaver, 1},
	RealManagerCase{"ServerSaverOffImported", Tell::ImportEnvironment, OnX::Nothing, 0}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
