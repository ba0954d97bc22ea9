// lullprobe started as cron starts a job: with none of the session's
// variables, its bus found in /run/user/<uid> (in a mount namespace of its
// own, so that nothing of the machine's own is seen). The display is then the
// one that the session handed to the user's systemd service manager: a real
// systemd --user (see support/user_manager.hpp), told as a session's
// start-up tells it, with the job run in the manager's namespace, where
// /run/user/<uid> is the session's. For what the real manager cannot be made
// to do (fail, fall silent, lack the property), systemd_standin serves the
// manager's Environment on the session's bus instead. The session's X server
// takes only clients with its cookie, so a probe that reaches it has the
// manager's XAUTHORITY too.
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
	// A real manager, told
	Session,                              // the session's DISPLAY and XAUTHORITY
	DisplayOnly,                          // the session's DISPLAY, no XAUTHORITY
	NoServer,                             // a DISPLAY where no server runs
	// The stand-in, whose
	Error,                                // Environment fails
	NoEnvironment,                        // Manager lacks the property
	Silent,                               // on the bus, but never answers
};

// How the session's start-up tells a real manager.
enum class Tell { ActivationEnvironment, ImportEnvironment };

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

// Tells the session's real manager its display, as the session's start-up
// does, run in the manager's namespace with the session's environment.
void tell_manager(Session &s, Manager manager, Tell how)
{
	std::vector<std::string> names = {"DISPLAY"}, env;
	if (manager == Manager::Session)
		names.push_back("XAUTHORITY");
	if (manager == Manager::NoServer)
		env = {"DISPLAY=:65000"};
	std::vector<std::string> argv = {"dbus-update-activation-environment", "--systemd"};
	if (how == Tell::ImportEnvironment)
		argv = {"systemctl", "--user", "import-environment"};
	argv.insert(argv.end(), names.begin(), names.end());
	Options opts = s.options();
	opts.env.insert(opts.env.end(), env.begin(), env.end());
	Result r = run(s.manager->inside(argv), opts);
	ASSERT_EQ(exit_code(r.status), 0) << describe(r.status) << r.err;
	r = run(s.manager->inside({"systemctl", "--user", "show-environment"}), s.options());
	ASSERT_NE(r.out.find("\nDISPLAY="), std::string::npos) << r.out << r.err;
}

struct CronCase {
	const char *name;
	Manager manager;
	Tell tell;                            // for a real manager
	OnX on_x;
	const char *saver_mode;               // a stand-in saver's GetActive, or none on the bus
	Own own;                              // a variable that lullprobe has itself
	int expected;
};

class CronJobSession : public testing::TestWithParam<CronCase> {};

TEST_P(CronJobSession, ComesFromTheServiceManager)
{
	const auto &c = GetParam();
	const bool real = c.manager == Manager::Session || c.manager == Manager::DisplayOnly ||
	                  c.manager == Manager::NoServer;
	std::unique_ptr<Session> session;
	try {
		session = std::make_unique<Session>(SessionSetup{.x_authority = true, .user_manager = real});
	} catch (const Unavailable &e) {
		GTEST_SKIP() << "no systemd --user here: " << e.what();
	}
	Session &s = *session;
	if (real)
		tell_manager(s, c.manager, c.tell);
	start_on_x(s, c.on_x);
	if (HasFatalFailure())
		return;
	if (c.saver_mode)
		s.standin({gnome, c.saver_mode});

	if (c.manager == Manager::Error)
		s.serve({SYSTEMD_STANDIN, "--error", "org.freedesktop.DBus.Error.AccessDenied"});
	if (c.manager == Manager::NoEnvironment)
		s.serve({SYSTEMD_STANDIN, "--no-environment"});
	if (c.manager == Manager::Silent)
		s.serve({SYSTEMD_STANDIN, "HOME=" + s.home}).signal(SIGSTOP);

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
		GTEST_SKIP() << s.refused;
	EXPECT_EQ(status, c.expected);
}

constexpr Tell activation = Tell::ActivationEnvironment, import = Tell::ImportEnvironment;

INSTANTIATE_TEST_SUITE_P(Lullprobe, CronJobSession, testing::Values(
	// The X server that the manager names is asked, with its cookie.
	CronCase{"XscreensaverBlanking", Manager::Session, activation, OnX::XscreensaverBlanking, nullptr, Own::Nothing, 1},
	CronCase{"XscreensaverIdle", Manager::Session, import, OnX::XscreensaverIdle, nullptr, Own::Nothing, 0},
	CronCase{"ServerSaverOn", Manager::Session, import, OnX::ServerSaver, nullptr, Own::Nothing, 1},
	CronCase{"ServerSaverOff", Manager::Session, activation, OnX::Nothing, nullptr, Own::Nothing, 0},
	CronCase{"ServerSaverOnBusSaverIdle", Manager::Session, activation, OnX::ServerSaver, "idle", Own::Nothing, 1},
	// Without the cookie the server refuses: it is there, and could not
	// answer, whatever the bus says.
	CronCase{"WithoutTheCookie", Manager::DisplayOnly, import, OnX::ServerSaver, nullptr, Own::Nothing, 2},
	CronCase{"WithoutTheCookieBusSaverIdle", Manager::DisplayOnly, activation, OnX::ServerSaver, "idle", Own::Nothing, 2},
	// A variable of lullprobe's own wins over the manager's.
	CronCase{"OwnDisplayWins", Manager::Session, activation, OnX::ServerSaver, nullptr, Own::Display, 0},
	// A server that refuses us could not answer: unknown, not the manager's 1.
	CronCase{"OwnXauthorityWins", Manager::Session, import, OnX::ServerSaver, "idle", Own::Xauthority, 2},
	CronCase{"DisplayWithoutServer", Manager::NoServer, activation, OnX::Nothing, "idle", Own::Nothing, 0},
	CronCase{"DisplayWithoutServerBusSaverActive", Manager::NoServer, import, OnX::Nothing, "active", Own::Nothing, 1},
	// A manager that cannot tell changes nothing: the bus's answer.
	CronCase{"NoManager", Manager::None, activation, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"ManagerError", Manager::Error, activation, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"ManagerWithoutEnvironment", Manager::NoEnvironment, activation, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"SilentManager", Manager::Silent, activation, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"SilentManagerBusSaverActive", Manager::Silent, activation, OnX::Nothing, "active", Own::Nothing, 1}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
