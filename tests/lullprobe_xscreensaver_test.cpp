// lullprobe against xscreensaver 6, started as a desktop starts it: the
// daemon starts its helper xscreensaver-systemd, which takes
// org.freedesktop.ScreenSaver on the session bus with only Inhibit and
// UnInhibit, so that a GetActive there is an unknown method. The helper
// needs logind on the system bus (it asks Inhibit for a sleep delay lock at
// start and ends when that fails); systemd-logind cannot run here, so the
// session's private system bus has logind_standin instead.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

const char *const freedesktop = "org.freedesktop.ScreenSaver";
const char *const helper = "/usr/libexec/xscreensaver/xscreensaver-systemd";

bool contains(const std::string &text, const std::string &part)
{
	return text.find(part) != std::string::npos;
}

// Whether `pid` runs `program` (and is not a zombie), as a child of
// `parent` unless that is 0.
bool runs(pid_t pid, const std::string &program, pid_t parent = 0)
{
	std::error_code ec;
	std::string proc = "/proc/" + std::to_string(pid);
	if (std::filesystem::read_symlink(proc + "/exe", ec) != program)
		return false;
	std::ifstream stat(proc + "/stat");
	std::string line;
	std::getline(stat, line);
	// pid (comm) state ppid ...; comm may hold spaces, so read after the last ')'.
	int ppid = 0;
	char state = 0;
	sscanf(line.c_str() + line.rfind(')') + 1, " %c %d", &state, &ppid);
	return state != 'Z' && (!parent || ppid == parent);
}

// The helper's freedesktop object answers GetActive with an unknown method.
void expect_no_get_active(const Session &s, const char *when)
{
	std::string answer = s.get_active(freedesktop, "/org/freedesktop/ScreenSaver", freedesktop);
	EXPECT_TRUE(contains(answer, "Unknown method GetActive or interface org.freedesktop.ScreenSaver"))
		<< when << ": " << answer;
}

} // namespace

TEST(Xscreensaver, IdleBlankedDeactivatedEnded)
{
	Session s{{.system_bus = true}};
	Process &logind = s.start({LOGIND_STANDIN});
	ASSERT_TRUE(wait_for([&] { return s.owned("org.freedesktop.login1", true); }, 30s)) << s.log(logind);
	// Blank rather than run a hack; HOME is the session's, so no one's own
	// settings are read.
	std::ofstream(s.home + "/.xscreensaver") << "mode: blank\n";
	Process &daemon = s.start({"xscreensaver", "-no-splash"});
	// Owned by the daemon's own helper, which got its sleep lock from logind.
	auto helper_owns = [&] { return runs(s.owner_pid(freedesktop), helper, daemon.pid); };
	ASSERT_TRUE(wait_for([&] {
		return helper_owns() && s.command({"xscreensaver-command", "-version"}) == 0;
	}, 60s)) << s.log(daemon);
	EXPECT_TRUE(contains(s.log(logind), "call Inhibit what=sleep who=xscreensaver")) << s.log(logind);
	EXPECT_EQ(s.call_error(freedesktop, "/org/freedesktop/ScreenSaver", freedesktop, "GetActive"),
	          "org.freedesktop.DBus.Error.UnknownMethod");

	struct Step {
		const char *name, *command;       // an xscreensaver-command option, or none
		int expected;
	};
	for (const Step &step : {Step{"idle", nullptr, 0}, Step{"blanking", "-activate", 1},
	                         Step{"deactivated", "-deactivate", 0}, Step{"blanking again", "-activate", 1}}) {
		if (step.command)
			ASSERT_EQ(s.command({"xscreensaver-command", step.command}), 0) << step.name;
		ASSERT_TRUE(helper_owns()) << step.name;
		expect_no_get_active(s, step.name);
		// xscreensaver takes a moment to change state; once it has, every
		// probe must give the same answer.
		EXPECT_TRUE(wait_for([&] { return s.probe() == step.expected; }, 30s)) << step.name;
		EXPECT_EQ(s.probe(), step.expected) << step.name << ", asked again";
		expect_no_get_active(s, step.name);
	}

	// The name leaves with the daemon and its helper; the X server's own
	// saver, which xscreensaver never turned on, says idle.
	pid_t helper_pid = s.owner_pid(freedesktop);
	ASSERT_EQ(s.command({"xscreensaver-command", "-exit"}), 0);
	ASSERT_TRUE(wait_for([&] { return !daemon.running(); }, 30s)) << "xscreensaver did not end";
	ASSERT_TRUE(wait_for([&] { return !s.owned(freedesktop) && !runs(helper_pid, helper); }, 30s))
		<< "xscreensaver-systemd did not end";
	EXPECT_EQ(s.probe(), 0) << "ended while blanking";
	std::string gone = s.get_active(freedesktop, "/org/freedesktop/ScreenSaver", freedesktop);
	EXPECT_TRUE(contains(gone, "does not exist")) << gone;
}
