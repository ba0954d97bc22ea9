// argmirror on a real terminal (a tmux pane, read back with capture-pane):
// control characters in an argument show in caret notation and cannot
// rewrite the report, while printable text shows as it is. Through a pipe
// the same arguments arrive as raw bytes.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "process.hpp"

using namespace support;

namespace {

// A private tmux server with one pane running argmirror.
struct Terminal {
	TempDir dir{"argmirror-tty"};
	std::string socket = dir.path + "/tmux";

	explicit Terminal(const std::string &arg)
	{
		std::vector<std::string> args = {"-f", "/dev/null", "new-session", "-d", "-x", "200", "-y", "20",
		                                  "-e", "LANG=C.UTF-8", "-e", "LC_ALL=C.UTF-8"};
		for (const auto &a : emulated({ARGMIRROR, arg}))
			args.push_back(a);
		Result r = tmux(args);
		if (exit_code(r.status) != 0)
			throw std::runtime_error("tmux did not start: " + r.err);
	}

	// kill-server returns before the server and the pane that it ends have
	// gone; the case ends once they have.
	~Terminal()
	{
		std::istringstream ids(tmux({"display-message", "-p", "#{pid} #{pane_pid}"}).out);
		std::vector<ProcessInfo> procs;
		for (pid_t pid; ids >> pid;)
			procs.push_back(process_info(pid));
		tmux({"kill-server"});
		wait_for([&] { return std::none_of(procs.begin(), procs.end(), alive); }, 10s);
	}

	Result tmux(std::vector<std::string> args) const
	{
		args.insert(args.begin(), {"tmux", "-u", "-S", socket});
		Options opts;
		opts.env = {"LANG=C.UTF-8", "LC_ALL=C.UTF-8", "TERM=xterm"};
		return run(args, opts);
	}

	// The pane's rows once the prompt shows, trailing blank rows dropped.
	std::string screen() const
	{
		std::string text;
		wait_for([&] {
			text = tmux({"capture-pane", "-p"}).out;
			return text.find("Push close button...") != std::string::npos;
		}, 30s);
		text.erase(text.find_last_not_of('\n') + 1);
		return text + "\n";
	}
};

struct ScreenCase {
	const char *name;
	std::string arg, shown;               // what the pane must show for arg
};

class ArgmirrorOnATerminal : public testing::TestWithParam<ScreenCase> {};

TEST_P(ArgmirrorOnATerminal, ShowsEveryPartOfTheArgument)
{
	const auto &c = GetParam();
	Terminal t(c.arg);
	EXPECT_EQ(t.screen(), "argv[0] = \"" ARGMIRROR "\"\n"
	                      "argv[1] = \"" + c.shown + "\"\n"
	                      "\n"
	                      "Push close button...\n");
}

TEST_P(ArgmirrorOnATerminal, WritesRawBytesToAPipe)
{
	const auto &c = GetParam();
	Process p({ARGMIRROR, c.arg});
	std::string expected = "argv[0] = \"" ARGMIRROR "\"\nargv[1] = \"" + c.arg +
	                       "\"\n\nPush close button...\n";
	EXPECT_EQ(p.read_out(expected.size(), 10s), expected);
}

INSTANTIATE_TEST_SUITE_P(Args, ArgmirrorOnATerminal, testing::Values(
	// A file name that would overwrite its own line with a harmless one.
	ScreenCase{"SpoofedName", "evil\rargv[1] = \"/home/me/harmless.txt\"\x1b[K",
	           "evil^Margv[1] = \"/home/me/harmless.txt\"^[[K"},
	ScreenCase{"ClearScreen", "\x1b[2J\x1b[Hx", "^[[2J^[[Hx"},
	ScreenCase{"CursorMoves", "a\x1b[1A\x1b[20Db\x1b" "7c\x1b" "8", "a^[[1A^[[20Db^[7c^[8"},
	ScreenCase{"Backspaces", "secret\b\b\b\b\b\bpublic", "secret^H^H^H^H^H^Hpublic"},
	ScreenCase{"Tab", "a\tb", "a^Ib"},
	ScreenCase{"LineFeed", "first\nsecond", "first^Jsecond"},
	ScreenCase{"OscTitle", "\x1b]2;owned\x07name", "^[]2;owned^Gname"},
	ScreenCase{"Delete", "ab\x7f", "ab^?"},
	// C1 controls, as UTF-8 characters: CSI, and NEL, a line break.
	ScreenCase{"C1Csi", "\xc2\x9b" "2Jx", "M-^[2Jx"},
	ScreenCase{"C1NextLine", "a\xc2\x85" "b", "aM-^Eb"},
	// Printable text shows unchanged.
	ScreenCase{"Utf8Text", "J\xc3\xbcrgen \xd0\x96\xd1\x83\xd0\xba \xe6\xbc\xa2",
	           "J\xc3\xbcrgen \xd0\x96\xd1\x83\xd0\xba \xe6\xbc\xa2"},
	ScreenCase{"Backslashes", "C:\\dir\\x1b\\n", "C:\\dir\\x1b\\n"},
	ScreenCase{"FormatDirectives", "%s%n%%", "%s%n%%"},
	ScreenCase{"Quotes", "say \"hi\" 'x'", "say \"hi\" 'x'"},
	ScreenCase{"Blanks", "  lead and trail  ", "  lead and trail  "},
	ScreenCase{"Empty", "", ""}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
