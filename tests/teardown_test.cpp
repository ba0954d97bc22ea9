// What a test leaves once it has ended, however it ended: no process of its
// sessions, none of its folders, nothing in the person's HOME. Most cases
// run a case of the suite as ctest runs it, as a process of its own, and
// look at what that process left. Every process that it starts carries its
// run id, which is under this test's own (see run_id()), and so tells what
// it left.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.hpp"
#include "session.hpp"
#include "user_manager.hpp"

using namespace support;

namespace {

// The live processes of this run: those that a test started by this one
// left, and that test's guardian (which carries our id too) until it has
// done its work. This case starts nothing else that lasts.
std::vector<ProcessInfo> left_by_inner_test()
{
	return processes_with([&](const std::string &v) { return of_run(v, run_id()); });
}

// The value of `name` in the environment that process `pid` started with.
std::string started_with(pid_t pid, const std::string &name)
{
	std::ifstream in("/proc/" + std::to_string(pid) + "/environ");
	for (std::string v; std::getline(in, v, '\0');)
		if (v.rfind(name + "=", 0) == 0)
			return v.substr(name.size() + 1);
	return "";
}

std::string contents(const std::string &file)
{
	std::ifstream in(file);
	return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string parent(const std::string &path) { return std::filesystem::path(path).parent_path(); }

// Why an inner case was skipped, as GoogleTest prints it (a line ending in
// "Skipped", the reason, then "[  SKIPPED ]"), or "" where it was not.
std::string skip_reason(const std::string &log)
{
	size_t end = log.find("\n[  SKIPPED ]");
	if (end == std::string::npos)
		return "";
	size_t start = log.rfind("Skipped\n", end);
	start = start == std::string::npos ? 0 : start + 8;
	std::string why = log.substr(start, end - start);
	while (!why.empty() && why.back() == '\n')
		why.pop_back();
	return why;
}

// One case of a test binary, run as ctest runs it, its output in files.
struct InnerTest {
	TempDir logs{"lullprobe-inner"};
	Options opts;

	explicit InnerTest(Options o = {}) : opts(std::move(o))
	{
		opts.out_file = logs.path + "/out";
		opts.err_file = logs.path + "/err";
	}

	std::vector<std::string> argv(const char *binary, const std::string &name) const
	{
		return {binary, "--gtest_filter=" + name};
	}

	std::string log() const { return contents(opts.out_file) + contents(opts.err_file); }
};

// A case of the GNOME test, ended by a signal while its shell runs: what it
// started must all end, and its folders and cgroups go, with no help from
// the case. SIGABRT is how std::terminate ends a process.
struct EndCase {
	const char *name;
	const char *gnome_case;               // in lullprobe_gnome_test
	int sig;
};

class EndedWhileGnomeRuns : public testing::TestWithParam<EndCase> {};

TEST_P(EndedWhileGnomeRuns, LeavesNoProcessOrFolderOfItsSession)
{
	const auto &c = GetParam();
	rlimit no_core = {0, 0};              // SIGABRT would leave a core file
	setrlimit(RLIMIT_CORE, &no_core);
	InnerTest inner;
	Process test(inner.argv(LULLPROBE_GNOME_TEST, c.gnome_case), inner.opts);

	// The shell is up once it owns org.gnome.Shell.Introspect on its
	// session's bus, as the case itself waits for before it goes on. The
	// bus is in the session's runtime folder, beside its HOME (a shell that
	// a user manager started names it as /run/user/<uid>, which only the
	// manager's namespace shows).
	std::string session_home, run_tmp;
	auto shell_is_up = [&] {
		for (const auto &p : left_by_inner_test()) {
			if (p.comm != "gnome-shell")
				continue;
			std::string bus = parent(started_with(p.pid, "HOME")) + "/run/bus";
			Result r = run({"dbus-send", "--bus=unix:path=" + bus,
			                "--print-reply", "--dest=org.freedesktop.DBus", "/org/freedesktop/DBus",
			                "org.freedesktop.DBus.NameHasOwner", "string:org.gnome.Shell.Introspect"});
			if (r.out.find("boolean true") != std::string::npos) {
				session_home = started_with(p.pid, "HOME");
				// The inner run's TMPDIR, from a process that the case
				// started (a user manager does not pass it on).
				for (const auto &q : left_by_inner_test())
					if (std::string tmp = started_with(q.pid, "TMPDIR"); !tmp.empty() && tmp != getenv("TMPDIR"))
						run_tmp = tmp;
				return true;
			}
		}
		return false;
	};
	bool up = wait_for([&] { return shell_is_up() || !test.running(); }, 120s);
	if (!test.running())
		if (std::string why = skip_reason(inner.log()); !why.empty())
			GTEST_SKIP() << c.gnome_case << " skipped: " << why;
	ASSERT_TRUE(up && test.running()) << "the case ended, or its shell did not come up:\n" << inner.log();
	ASSERT_FALSE(session_home.empty() || run_tmp.empty());

	test.signal(c.sig);
	int status = test.wait(60s);
	EXPECT_EQ(term_signal(status), c.sig) << describe(status) << "\n" << inner.log();
	std::vector<ProcessInfo> left;
	EXPECT_TRUE(wait_for([&] { return (left = left_by_inner_test()).empty(); }, 60s))
		<< "still running: " << names(left) << "\n" << inner.log();
	for (const auto &folder : {parent(session_home), parent(run_tmp)})
		EXPECT_TRUE(wait_for([&] { return !std::filesystem::exists(folder); }, 30s)) << folder << " is still there";
	std::vector<std::string> cgroups;
	EXPECT_TRUE(wait_for([&] { return (cgroups = manager_cgroups_left(run_id())).empty(); }, 30s))
		<< "cgroups still there: " << testing::PrintToString(cgroups);
}

INSTANTIATE_TEST_SUITE_P(Teardown, EndedWhileGnomeRuns, testing::Values(
	EndCase{"KilledOnWayland", "Lullprobe/GnomeShield.IdleUpDown/WaylandShellsOwnName", SIGKILL},
	EndCase{"KilledOnX11", "Lullprobe/GnomeShield.IdleUpDown/X11ShellsOwnName", SIGKILL},
	EndCase{"TerminatedOnWayland", "Lullprobe/GnomeShield.IdleUpDown/WaylandForwarder", SIGTERM},
	EndCase{"InterruptedOnX11", "Lullprobe/GnomeShield.IdleUpDown/X11Forwarder", SIGINT},
	EndCase{"AbortedOnWayland", "Lullprobe/GnomeShield.IdleUpDown/WaylandShellsOwnName", SIGABRT},
	EndCase{"KilledAsAUnit", "Lullprobe/GnomeShield.IdleUpDown/WaylandUnitOfTheUserManager", SIGKILL},
	EndCase{"TerminatedAsAUnit", "Lullprobe/GnomeShield.IdleUpDown/WaylandUnitOfTheUserManager", SIGTERM}),
	[](const auto &info) { return std::string(info.param.name); });

// A bus that starts at-spi, as a GTK program's accessibility asks it to:
// at-spi-bus-launcher is no child of the test, starts a bus of its own with
// its socket in the session's folder, and removes that as it ends. The
// session ends it before the folder goes; its end cannot abort the test.
TEST(Teardown, SessionWhoseBusStartedAtSpi)
{
	std::string folder;
	std::vector<ProcessInfo> started;
	{
		Session s;
		folder = s.dir.path;
		Result r = run({"busctl", "--user", "--timeout=30", "call", "org.a11y.Bus", "/org/a11y/bus",
		                "org.a11y.Bus", "GetAddress"}, s.options());
		ASSERT_EQ(exit_code(r.status), 0) << describe(r.status) << r.err;
		EXPECT_NE(r.out.find(folder + "/"), std::string::npos) << "its bus is not in the session's folder: " << r.out;
		started = processes_with([&](const std::string &v) { return v.find(folder + "/") != std::string::npos; });
		bool launcher = false;
		for (const auto &p : started)
			launcher = launcher || p.comm == "at-spi-bus-laun";
		ASSERT_TRUE(launcher) << "at-spi-bus-launcher did not start; running: " << names(started);
	}
	EXPECT_FALSE(std::filesystem::exists(folder));
	for (const auto &p : started)
		EXPECT_FALSE(alive(p)) << p.comm << " " << p.pid << " outlived its session";
}

// Everything under `folder`, with sizes and modification times.
std::string listing(const std::string &folder)
{
	std::ostringstream text;
	auto add = [&](const std::filesystem::path &p) {
		struct stat st = {};
		lstat(p.c_str(), &st);
		text << p.string() << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << "\n";
	};
	add(folder);
	for (const auto &e : std::filesystem::recursive_directory_iterator(folder))
		add(e.path());
	return text.str();
}

// The launch road, run in a HOME as a person's login gives it (a file of
// theirs, and no session bus), must leave that HOME as it was: no bus
// started there, nothing written.
class LaunchRoad : public testing::TestWithParam<const char *> {};

TEST_P(LaunchRoad, LeavesHomeAsItWas)
{
	TempDir home("lullprobe-home");
	std::ofstream(home.path + "/.profile") << "# the person's own\n";
	const std::string before = listing(home.path);
	Options opts;
	opts.env = {"HOME=" + home.path};
	opts.unset_env = {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"};
	InnerTest inner(opts);
	const std::string name =
		std::string("Road/ArgmirrorDesktopEntry.OpensADocumentInATerminalThatClosesWithItsWindow/") + GetParam();
	Result r = run(inner.argv(LAUNCH_ROAD_LINUX_TEST, name), inner.opts, 300s);
	if (std::string why = skip_reason(inner.log()); !why.empty())
		GTEST_SKIP() << name << " skipped: " << why;
	EXPECT_EQ(exit_code(r.status), 0) << describe(r.status) << "\n" << inner.log();
	EXPECT_NE(inner.log().find("[       OK ] " + name), std::string::npos) << inner.log();
	EXPECT_EQ(listing(home.path), before);
	std::vector<ProcessInfo> left;
	EXPECT_TRUE(wait_for([&] { return (left = left_by_inner_test()).empty(); }, 30s)) << names(left);
}

INSTANTIATE_TEST_SUITE_P(Teardown, LaunchRoad, testing::Values("ThroughTheEntry", "ByItsFileType"),
	[](const auto &info) { return std::string(info.param); });

} // namespace
