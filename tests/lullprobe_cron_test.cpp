// lullprobe started as cron starts a job: with none of the session's
// variables, its bus found in /run/user/<uid> (in a mount namespace of its
// own, so that nothing of the machine's own is seen). The display is then the
// one that the session handed to the user's systemd service manager. A real
// systemd user manager cannot run on a machine that was not booted with
// systemd, so systemd_standin serves the manager's Environment on the
// session's real bus. The session's X server takes only clients with its
// cookie, so a probe that reaches it has the manager's XAUTHORITY too.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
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
	if (c.on_x == OnX::ServerSaver)
		ASSERT_EQ(s.command({"xset", "s", "activate"}), 0);
	if (c.on_x == OnX::XscreensaverIdle || c.on_x == OnX::XscreensaverBlanking) {
		// Blank rather than run a hack; HOME is the session's.
		std::ofstream(s.home + "/.xscreensaver") << "mode: blank\n";
		s.start({"xscreensaver", "-no-splash"});
		ASSERT_TRUE(wait_for([&] { return s.command({"xscreensaver-command", "-version"}) == 0; }, 60s));
		if (c.on_x == OnX::XscreensaverBlanking) {
			ASSERT_EQ(s.command({"xscreensaver-command", "-activate"}), 0);
			ASSERT_TRUE(wait_for([&] { return s.probe() == 1; }, 30s)) << "xscreensaver did not blank";
		}
	}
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
	// Without the cookie the server refuses: it is there, and could not
	// answer, whatever the bus says.
	CronCase{"WithoutTheCookie", Manager::DisplayOnly, OnX::ServerSaver, nullptr, Own::Nothing, 2},
	CronCase{"WithoutTheCookieBusSaverIdle", Manager::DisplayOnly, OnX::ServerSaver, "idle", Own::Nothing, 2},
	// A variable of lullprobe's own wins over the manager's.
	CronCase{"OwnDisplayWins", Manager::Session, OnX::ServerSaver, nullptr, Own::Display, 0},
	// A server that refuses us could not answer: unknown, not the manager's 1.
	CronCase{"OwnXauthorityWins", Manager::Session, OnX::ServerSaver, "idle", Own::Xauthority, 2},
	// A manager that cannot tell changes nothing: the bus's answer.
	CronCase{"NoManager", Manager::None, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"ManagerError", Manager::Error, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"ManagerWithoutEnvironment", Manager::NoEnvironment, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"SilentManager", Manager::Silent, OnX::ServerSaver, "idle", Own::Nothing, 0},
	CronCase{"SilentManagerBusSaverActive", Manager::Silent, OnX::Nothing, "active", Own::Nothing, 1},
	CronCase{"DisplayWithoutServer", Manager::NoServer, OnX::Nothing, "idle", Own::Nothing, 0},
	CronCase{"DisplayWithoutServerBusSaverActive", Manager::NoServer, OnX::Nothing, "active", Own::Nothing, 1}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
