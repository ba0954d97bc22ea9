// lullprobe against Debian's weston 10, started headless with --xwayland in a
// private session. Such a weston listens on an X display itself and starts
// Xwayland only when the first X client connects to it, so a program that
// merely looks at the X server of a Wayland session makes the compositor
// start a whole X server. weston owns no saver name on the bus; a stand-in
// saver there gives the answers that a desktop's saver would.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

// weston in the session, with its Wayland socket in the session's private
// runtime folder. It ends with everything it started, each by its pid.
class Weston {
public:
	explicit Weston(Session &session)
		: s(session), log_file(s.dir.path + "/weston.log"),
		  process(s.start({"weston", "--backend=headless-backend.so", "--xwayland",
		                   "--socket=" + socket, "--log=" + log_file}))
	{
		// weston takes the first free X display and names it in its log.
		const std::string line = "xserver listening on display ";
		bool listening = wait_for([&] {
			std::string text = log();
			size_t at = text.find(line);
			if (at == std::string::npos)
				return false;
			size_t end = text.find('\n', at);
			if (end == std::string::npos)
				return false;
			display = text.substr(at + line.size(), end - at - line.size());
			return true;
		}, 60s);
		if (!listening)
			throw std::runtime_error("weston did not listen on an X display:\n" + log() + s.log(process));
		// It starts its shell clients (weston-keyboard, then
		// weston-desktop-shell) at once; a case begins once they are there.
		wait_for([&] {
			auto kids = children(process.pid);
			return std::any_of(kids.begin(), kids.end(), [](const ProcessInfo &p) {
				return p.comm.rfind("weston-desktop", 0) == 0;
			});
		}, 30s);
	}

	~Weston()
	{
		// weston ends its children when it is asked to end, but one it
		// leaves behind (were it killed) is ended here, by its pid.
		std::vector<ProcessInfo> left = descendants(process.pid);
		s.stop(process, 10s);
		end_processes(left);
	}

	std::string log() const
	{
		std::ifstream in(log_file);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	std::vector<ProcessInfo> xwayland() const
	{
		std::vector<ProcessInfo> found;
		for (const auto &p : children(process.pid))
			if (p.comm == "Xwayland")
				found.push_back(p);
		return found;
	}

	Session &s;
	const std::string socket = "weston-test", log_file;
	Process &process;
	std::string display;                  // ":N", weston's own X display
};

enum class Env {
	WaylandDisplay,                       // WAYLAND_DISPLAY and DISPLAY, as a Wayland session has them
	SessionTypeOnly,                      // XDG_SESSION_TYPE=wayland and DISPLAY, no WAYLAND_DISPLAY
	DisplayOnly,                          // DISPLAY alone, once an X client has started Xwayland
	FromTheManager,                       // none, as under cron: the user's real service
	                                      // manager has WAYLAND_DISPLAY and DISPLAY
};

struct WestonCase {
	const char *name;
	Env env;
	const char *saver_mode;               // the stand-in's GetActive, or none on the bus
	int expected;
};

class WithWeston : public testing::TestWithParam<WestonCase> {};

const char *const freedesktop = "org.freedesktop.ScreenSaver";

TEST_P(WithWeston, BusDecidesAndXwaylandStaysAsItWas)
{
	const auto &c = GetParam();
	std::unique_ptr<Session> session;
	try {
		session = std::make_unique<Session>(SessionSetup{.x_server = false,
		                                                 .user_manager = c.env == Env::FromTheManager});
	} catch (const Unavailable &e) {
		GTEST_SKIP() << "no systemd --user here: " << e.what();
	}
	Session &s = *session;
	Weston weston(s);
	s.extra_env = {"DISPLAY=" + weston.display};
	std::vector<std::string> env;
	if (c.env == Env::WaylandDisplay)
		env = {"WAYLAND_DISPLAY=" + weston.socket};
	if (c.env == Env::SessionTypeOnly)
		env = {"XDG_SESSION_TYPE=wayland"};
	ASSERT_EQ(weston.xwayland().size(), 0u) << "Xwayland runs before any X client";

	if (c.env == Env::DisplayOnly) {
		ASSERT_EQ(s.command({"xprop", "-root"}), 0) << weston.log();
		ASSERT_EQ(weston.xwayland().size(), 1u) << "an X client did not start Xwayland";
		// Xwayland has no MIT-SCREEN-SAVER, so the X server has no answer
		// of its own and the bus alone decides.
		Result ext = run({"xdpyinfo", "-queryExtensions"}, s.options());
		ASSERT_EQ(exit_code(ext.status), 0) << ext.err;
		ASSERT_NE(ext.out.find("XFIXES"), std::string::npos) << ext.out;
		ASSERT_EQ(ext.out.find("MIT-SCREEN-SAVER"), std::string::npos)
			<< "this Xwayland has the extension, so the case proves nothing";
	}

	std::string answer = c.saver_mode ? (std::string(c.saver_mode) == "active" ? "true" : "false") : "";
	if (c.saver_mode)
		s.standin({freedesktop, c.saver_mode});
	auto get_active = [&] {
		return s.get_active(freedesktop, "/org/freedesktop/ScreenSaver", freedesktop);
	};
	if (c.saver_mode)
		ASSERT_EQ(get_active(), answer);

	// The session tells the user's service manager its displays, as a
	// Wayland session's start-up does.
	if (c.env == Env::FromTheManager)
		ASSERT_EQ(s.command(s.manager->inside({"dbus-update-activation-environment", "--systemd",
		                                       "WAYLAND_DISPLAY=" + weston.socket, "DISPLAY"})), 0);

	std::vector<ProcessInfo> before = weston.xwayland();
	for (int run = 0; run < 3; run++) {
		int status = c.env == Env::FromTheManager ? s.probe_as_cron_job() : s.probe({}, env);
		if (status == Session::not_permitted)
			GTEST_SKIP() << s.refused;
		EXPECT_EQ(status, c.expected) << "run " << run;
	}
	std::vector<ProcessInfo> after = weston.xwayland();
	EXPECT_EQ(before, after) << "Xwayland before: " << names(before)
		<< "; after: " << names(after) << "; weston's children now: "
		<< names(children(weston.process.pid));
	if (c.env != Env::DisplayOnly)
		EXPECT_EQ(weston.log().find("Spawned Xwayland"), std::string::npos) << weston.log();
	if (c.saver_mode)
		EXPECT_EQ(get_active(), answer) << "the stand-in changed its answer";
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, WithWeston, testing::Values(
	// In a Wayland session lullprobe leaves X alone, so weston starts no
	// Xwayland, whatever the bus says.
	WestonCase{"WaylandDisplayIdle", Env::WaylandDisplay, "idle", 0},
	WestonCase{"WaylandDisplayActive", Env::WaylandDisplay, "active", 1},
	WestonCase{"WaylandDisplayNothingOnTheBus", Env::WaylandDisplay, nullptr, 2},
	WestonCase{"SessionTypeIdle", Env::SessionTypeOnly, "idle", 0},
	WestonCase{"SessionTypeActive", Env::SessionTypeOnly, "active", 1},
	WestonCase{"ManagerIdle", Env::FromTheManager, "idle", 0},
	WestonCase{"ManagerActive", Env::FromTheManager, "active", 1},
	// Outside one, with Xwayland already there, lullprobe asks it; its
	// lack of MIT-SCREEN-SAVER is no answer, not a failure.
	WestonCase{"XwaylandBusIdle", Env::DisplayOnly, "idle", 0},
	WestonCase{"XwaylandBusActive", Env::DisplayOnly, "active", 1},
	WestonCase{"XwaylandNothingOnTheBus", Env::DisplayOnly, nullptr, 2}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
