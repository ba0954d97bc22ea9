// The road of a typical use on Windows, under Wine on the run's Xvfb: a file
// type whose open command is argmirror.exe, a document with blanks in its
// path opened through the shell, the console window that shows the report,
// and the end of argmirror when that window is closed.
#include <gtest/gtest.h>


#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "process.hpp"

using namespace support;

namespace {

const std::string probe = WINDOWS_BUILD_DIR "/tests/console_probe.exe";

// The console rows that `lines` (UTF-8) fill in a buffer `width` columns
// wide, as console_probe prints them: long lines wrap, trailing blanks are
// dropped.
std::string as_rows(const std::vector<std::string> &lines, size_t width)
{
	std::string rows;
	for (const auto &line : lines) {
		std::string row;
		size_t columns = 0;
		for (size_t at = 0; at <= line.size(); at++) {
			bool starts_character = at < line.size() && (line[at] & 0xc0) != 0x80;
			if (at == line.size() || (starts_character && columns == width)) {
				row.erase(row.find_last_not_of(' ') + 1);
				rows += row + "\n";
				row.clear();
				columns = 0;
			}
			if (at < line.size()) {
				row += line[at];
				columns += starts_character;
			}
		}
	}
	return rows;
}

// How a person registers argmirror for .mirror files, as the README shows.
enum class Register { RegFile, AssocAndFtype, FtypeWithoutQuotes };

struct RoadCase {
	const char *name;
	Register how;
	bool whole_path;                      // "%1" in double quotes
};

class ArgmirrorFileType : public testing::TestWithParam<RoadCase> {};

// The shipped .reg file expects argmirror.exe in C:\Tools.
const std::string exe = "C:\\Tools\\argmirror.exe";

void register_file_type(Register how)
{
	// Forget the registration of an earlier case.
	for (const char *key : {"HKCR\\.mirror", "HKCR\\argmirror.file"})
		run_wine({"reg", "delete", key, "/f"});

	std::string tools = wine_prefix() + "/drive_c/Tools";
	std::filesystem::create_directories(tools);
	std::filesystem::copy_file(WINDOWS_BUILD_DIR "/argmirror.exe", tools + "/argmirror.exe",
	                           std::filesystem::copy_options::overwrite_existing);

	Result r;
	if (how == Register::RegFile) {
		r = run_wine({"regedit", "/s", windows_path(PROJECT_DIR "/packaging/argmirror.reg")});
	} else {
		// The README's commands, in a batch file, where %1 is written %%1.
		std::filesystem::create_directories(ROAD_DIR);
		std::string batch = ROAD_DIR "/register.cmd";
		std::ofstream(batch) << "assoc .mirror=argmirror.file\r\n"
		                     << (how == Register::AssocAndFtype
		                             ? "ftype argmirror.file=\"C:\\Tools\\argmirror.exe\" \"%%1\"\r\n"
		                             : "ftype argmirror.file=C:\\Tools\\argmirror.exe %%1\r\n");
		r = run_wine({"cmd", "/c", windows_path(batch)});
	}
	ASSERT_EQ(exit_code(r.status), 0) << describe(r.status) << r.out << r.err;
}

TEST_P(ArgmirrorFileType, OpensADocumentInAConsoleWindowThatClosesWithIt)
{
	// A case that failed may have left its argmirror.exe behind.
	run_wine({"taskkill", "/f", "/im", "argmirror.exe"});
	ASSERT_NO_FATAL_FAILURE(register_file_type(GetParam().how));

	// Characters of the ANSI code page (1252) beyond ASCII: the console
	// must show them as they are, not as the bytes that stand for them.
	std::string dir = std::string(ROAD_DIR "/windows/") + GetParam().name + "/J\xc3\xbcrgen\xe2\x82\xac/My Documents";
	std::filesystem::create_directories(dir);
	std::string document = dir + "/letter one.mirror";
	std::ofstream(document) << "Dear reader\r\n";

	// What start starts inherits its output and outlives it: a pipe whose
	// reader has gone would kill it at its first write, so files.
	Options launch;
	launch.out_file = dir + "/../start.out";
	launch.err_file = dir + "/../start.err";
	Result started = run_wine({"start", "/unix", document}, launch);
	ASSERT_EQ(exit_code(started.status), 0) << describe(started.status) << " (see " << launch.err_file << ")";

	std::string path = windows_path(document);
	std::string shown = GetParam().whole_path ? path : path.substr(0, path.find(' '));
	std::vector<std::string> lines = {"argv[0] = \"" + exe + "\"", "argv[1] = \"" + shown + "\"",
	                                  "", "Push close button..."};
	// The first row console_probe prints is the buffer's width.
	Result screen;
	std::string text, expected;
	wait_for([&] {
		screen = run_wine({probe, "read", "argmirror.exe"});
		std::istringstream in(screen.out);
		size_t width = 0;
		if (exit_code(screen.status) != 0 || !(in >> width) || !width)
			return false;
		text = screen.out.substr(screen.out.find('\n') + 1);
		expected = as_rows(lines, width);
		return text == expected;
	}, 60s);
	ASSERT_EQ(exit_code(screen.status), 0) << describe(screen.status) << " (2: argmirror.exe is not running)";
	EXPECT_EQ(text, expected);

	Options on_display;
	on_display.env = wine_env();
	Result search = run({"xdotool", "search", "--sync", "--onlyvisible", "--name", "argmirror\\.exe$"}, on_display, 60s);
	ASSERT_EQ(exit_code(search.status), 0) << "no console window: " << search.err;
	ASSERT_EQ(std::count(search.out.begin(), search.out.end(), '\n'), 1) << "windows: " << search.out;
	unsigned long window = std::stoul(search.out);
	run({"import", "-window", std::to_string(window),
	     std::string(ROAD_DIR "/windows-") + GetParam().name + ".png"}, on_display);

	auto gone = [] { return exit_code(run_wine({probe, "wait-exit", "argmirror.exe", "0"}).status) == 0; };
	if (!close_window(wine_display(), window, gone)) {
		Result windows = run({"xdotool", "search", "--onlyvisible", "--name", "."}, on_display);
		ADD_FAILURE() << "argmirror.exe still runs after its console window " << window
		              << " was closed; visible windows now: " << windows.out
		              << "its console: " << run_wine({probe, "read", "argmirror.exe"}).out;
	}
}

INSTANTIATE_TEST_SUITE_P(Road, ArgmirrorFileType, testing::Values(
	RoadCase{"RegFile", Register::RegFile, true},
	RoadCase{"AssocAndFtype", Register::AssocAndFtype, true},
	RoadCase{"FtypeWithoutQuotes", Register::FtypeWithoutQuotes, false}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
