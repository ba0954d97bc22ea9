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
#include <sstream>
#include <stdexcept>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

// A process as /proc shows it: the start time tells it apart from a later
// process that is given the same pid.
struct ProcInfo {
	pid_t pid;
	std::string comm;
	unsigned long long start = 0;
	char state = 0;
};

ProcInfo proc_info(pid_t pid)
{
	ProcInfo info{pid};
	std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
	std::string stat(std::istreambuf_iterator<char>(in), {});
	// pid (comm) state ppid ... with the start time the 22nd field; comm
	// may hold spaces and parentheses, so the fields after it are counted
	// from the last ')'.
	size_t open = stat.find('('), close = stat.rfind(')');
	if (open == std::string::npos || close == std::string::npos)
		return info;
	info.comm = stat.substr(open + 1, close - open - 1);
	std::istringstream rest(stat.substr(close + 1));
	std::string field;
	rest >> info.state;
	for (int i = 4; i < 22 && rest >> field; i++)
		;
	rest >> info.start;
	return info;
}

bool same_process_alive(const ProcInfo &p)
{
	ProcInfo now = proc_info(p.pid);
	return now.start == p.start && now.state != 0 && now.state != 'Z';
}

std::vector<ProcInfo> children(pid_t pid)
{
	std::vector<ProcInfo> kids;
	std::error_code ec;
	for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
		std::ifstream in(task.path() / "children");
		for (pid_t kid; in >> kid;)
			kids.push_back(proc_info(kid));
	}
	return kids;
}

std::vector<ProcInfo> descendants(pid_t pid)
{
	std::vector<ProcInfo> all = children(pid);
	for (size_t i = 0; i < all.size(); i++)
		for (const auto &kid : children(all[i].pid))
			all.push_back(kid);
	return all;
}

std::string names(const std::vector<ProcInfo> &procs)
{
	std::string text;
	for (const auto &p : procs)
		text += (text.empty() ? "" : ", ") + p.comm + " " + std::to_string(p.pid);
	return text.empty() ? "none" : text;
}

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
			return std::any_of(kids.begin(), kids.end(), [](const ProcInfo &p) {
				return p.comm.rfind("weston-desktop", 0) == 0;
			});
		}, 30s);
	}

	~Weston()
	{
		// weston ends its children when it is asked to end, but one it
		// leaves behind (were it killed) is ended here, by its pid.
		std::vector<ProcInfo> left = descendants(process.pid);
		s.stop(process, 10s);
		for (const auto &p : left)
			if (same_process_alive(p))
				kill(p.pid, SIGTERM);
		for (const auto &p : left)
			if (!wait_for([&] { return !same_process_alive(p); }, 5s))
				kill(p.pid, SIGKILL);
	}

	std::string log() const
	{
		std::ifstream in(log_file);
		return std::string(std::istreambuf_iterator<char>(in), {});
	}

	std::vector<ProcInfo> xwayland() const
	{
		std::vector<ProcInfo> found;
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

bool same_pids(const std::vector<ProcInfo> &a, const std::vector<ProcInfo> &b)
{
	return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const ProcInfo &x, const ProcInfo &y) {
		return x.pid == y.pid && x.start == y.start;
	});
}

enum class Env {
	WaylandDisplay,                       // WAYLAND_DISPLAY and DISPLAY, as a Wayland session has them
	SessionTypeOnly,                      // XDG_SESSION_TYPE=wayland and DISPLAY, no WAYLAND_DISPLAY
	DisplayOnly,                          // DISPLAY alone, once an X client has started Xwayland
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
	Session s({.x_server = false});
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

	std::vector<ProcInfo> before = weston.xwayland();
	for (int run = 0; run < 3; run++)
		EXPECT_EQ(s.probe({}, env), c.expected) << "run " << run;
	std::vector<ProcInfo> after = weston.xwayland();
	EXPECT_TRUE(same_pids(before, after)) << "Xwayland before: " << names(before)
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
	// Outside one, with Xwayland already there, lullprobe asks it; its
	// lack of MIT-SCREEN-SAVER is no answer, not a failure.
	WestonCase{"XwaylandBusIdle", Env::DisplayOnly, "idle", 0},
	WestonCase{"XwaylandBusActive", Env::DisplayOnly, "active", 1},
	WestonCase{"XwaylandNothingOnTheBus", Env::DisplayOnly, nullptr, 2}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
