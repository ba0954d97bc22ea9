// The road of a typical use on Linux: a person opens a document with
// argmirror's desktop entry, a terminal shows the report, and closing the
// terminal window ends argmirror.
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

// The NUL-separated strings of /proc/PID/cmdline or /proc/PID/environ.
std::vector<std::string> proc_strings(const std::string &pid, const char *file)
{
	std::ifstream in("/proc/" + pid + "/" + file);
	std::vector<std::string> strings;
	for (std::string s; std::getline(in, s, '\0');)
		strings.push_back(s);
	return strings;
}

// When a process started, in clock ticks since boot: field 22 of its stat
// line, counting the fields that follow the ")" that ends its name from 3.
unsigned long long start_time(const std::string &pid)
{
	std::ifstream in("/proc/" + pid + "/stat");
	std::string line;
	if (!std::getline(in, line) || line.rfind(')') == std::string::npos)
		return 0;                     // it has just gone
	std::istringstream fields(line.substr(line.rfind(')') + 2));
	std::vector<std::string> field(std::istream_iterator<std::string>(fields), {});
	return field.size() > 22 - 3 ? std::stoull(field[22 - 3]) : 0;
}

// The pid of the argmirror under test that runs on `display` and started
// after this test did (so not one left over from an earlier case that had
// a server on the same display number), or "".
std::string find_argmirror(const std::string &display)
{
	char *real = realpath(ARGMIRROR, nullptr);
	std::string exe = real, found;
	free(real);
	unsigned long long since = start_time("self");
	DIR *proc = opendir("/proc");
	for (dirent *e; (e = readdir(proc)) && found.empty();) {
		std::string pid = e->d_name;
		char target[4096];
		ssize_t n = readlink(("/proc/" + pid + "/exe").c_str(), target, sizeof target);
		if (n <= 0 || std::string(target, size_t(n)) != exe || start_time(pid) < since)
			continue;
		for (const auto &var : proc_strings(pid, "environ"))
			if (var == "DISPLAY=" + display)
				found = pid;
	}
	closedir(proc);
	return found;
}

bool ended(const std::string &pid)
{
	std::ifstream stat("/proc/" + pid + "/stat");
	std::string line;
	if (!std::getline(stat, line))
		return true;
	return line.substr(line.rfind(')') + 2, 1) == "Z";  // a zombie has ended
}

// How the document reaches argmirror: launched through the desktop entry,
// or opened by its file type once the entry is that type's default.
enum class Open { ThroughTheEntry, ByItsFileType };

struct RoadCase {
	const char *name;
	Open how;
};

class ArgmirrorDesktopEntry : public testing::TestWithParam<RoadCase> {};


TEST_P(ArgmirrorDesktopEntry, OpensADocumentInATerminalThatClosesWithItsWindow)
{
	// A session of its own: an X server, a session bus (else gio would
	// start one through dbus-launch, which writes into HOME), and a HOME
	// for the desktop entry and the defaults, never the person's.
	Session s;
	std::string data = s.home + "/.local/share", config = s.home + "/.config";
	std::string dir = s.home + "/My Documents";
	std::filesystem::create_directories(dir);
	std::filesystem::create_directories(data + "/applications");
	std::filesystem::create_directories(config);
	std::filesystem::copy_file(DESKTOP_ENTRY, data + "/applications/argmirror.desktop");
	std::string document = dir + "/letter one.txt";
	std::ofstream(document) << "Dear reader\n";

	std::string programs = ARGMIRROR;
	programs.erase(programs.rfind('/'));
	Options opts = s.options();
	opts.env.insert(opts.env.end(), {"PATH=" + programs + ":" + getenv("PATH"), "XDG_DATA_HOME=" + data,
	                                 "XDG_CONFIG_HOME=" + config});
	if (GetParam().how == Open::ByItsFileType) {
		Result set = run({"xdg-mime", "default", "argmirror.desktop", "text/plain"}, opts);
		ASSERT_EQ(exit_code(set.status), 0) << describe(set.status) << set.err;
	}
	// The terminal inherits gio's output and outlives it: a pipe whose
	// reader has gone would kill it at its first warning, so files.
	Options launch = opts;
	launch.out_file = s.dir.path + "/gio.out";
	launch.err_file = s.dir.path + "/gio.err";
	Result launched = GetParam().how == Open::ThroughTheEntry
		? run({"gio", "launch", data + "/applications/argmirror.desktop", document}, launch)
		: run({"gio", "open", document}, launch);
	ASSERT_EQ(exit_code(launched.status), 0) << describe(launched.status) << ": " << read_file(launch.err_file);

	std::string pid;
	ASSERT_TRUE(wait_for([&] { return !(pid = find_argmirror(s.x->display)).empty(); }, 60s))
		<< "argmirror did not start on " << s.x->display << " since " << start_time("self")
		<< "; running: " << run({"ps", "-eo", "pid,lstart,args"}).out << "gio said: " << read_file(launch.err_file);
	auto argv = proc_strings(pid, "cmdline");
	ASSERT_EQ(argv.size(), 2u);
	EXPECT_EQ(argv[1], document);

	Result search = run({"xdotool", "search", "--sync", "--class", "xterm"}, opts, 60s);
	ASSERT_EQ(exit_code(search.status), 0) << "no terminal window: " << search.err;
	unsigned long window = std::stoul(search.out);

	// The screenshot is kept; written beside its place and renamed into it,
	// so that another run of the same case never leaves half of one.
	std::filesystem::create_directories(ROAD_DIR "/linux");
	std::string shot = std::string(ROAD_DIR "/linux/") + GetParam().name + ".png";
	std::string part = shot + "." + std::to_string(getpid()) + ".png";
	std::error_code ec;
	if (exit_code(run({"import", "-window", std::to_string(window), part}, opts).status) == 0)
		std::filesystem::rename(part, shot, ec);
	std::filesystem::remove(part, ec);
	EXPECT_TRUE(close_window(s.x->display, window, [&] { return ended(pid); }))
		<< "argmirror still runs after its terminal window was closed";
}

INSTANTIATE_TEST_SUITE_P(Road, ArgmirrorDesktopEntry, testing::Values(
	RoadCase{"ThroughTheEntry", Open::ThroughTheEntry},
	RoadCase{"ByItsFileType", Open::ByItsFileType}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
