// argmirror.exe under Wine, started with exact command lines by the launch
// helper (CreateProcessW) so that the run time's own command-line splitting
// builds its argument vector. Its stdout is a pipe, so the report must be
// flushed before the hold.
#include <gtest/gtest.h>

#include <unistd.h>

#include "process.hpp"

using namespace support;

namespace {

const std::string exe = windows_path(WINDOWS_BUILD_DIR "/argmirror.exe");
const std::string launch = WINDOWS_BUILD_DIR "/tests/launch.exe";

struct LaunchCase {
	const char *name;
	std::string args;                     // the command line after the program
	std::string line2;                    // empty: no line 2 expected
};

class ArgmirrorWine : public testing::TestWithParam<LaunchCase> {};

TEST_P(ArgmirrorWine, ShowsTheNarrowArgumentVectorThenHolds)
{
	const auto &c = GetParam();
	Options opts = wine_options();
	opts.in = Stream::Pipe;
	std::string command_line = "\"" + exe + "\"" + (c.args.empty() ? "" : " " + c.args);
	Process p({"wine", launch, command_line}, opts);

	std::string expected = "argv[0] = \"" + exe + "\"\r\n" + c.line2 +
	                       "\r\nPush close button...\r\n";
	EXPECT_EQ(p.read_out(expected.size(), 60s), expected);

	// Still holding after the report; the launcher then ends it from
	// outside and exits 0 only if it had been running until then.
	usleep(300000);
	p.write_in("x");
	p.close_in();
	int status = p.wait(60s);
	EXPECT_EQ(exit_code(status), 0) << describe(status) << " (3: it had ended by itself)";
	EXPECT_EQ(p.out, expected);
	EXPECT_EQ(p.err, "");
}

INSTANTIATE_TEST_SUITE_P(CommandLines, ArgmirrorWine, testing::Values(
	LaunchCase{"NoArgument", "", ""},
	LaunchCase{"EmptyArgument", "\"\"", "argv[1] = \"\"\r\n"},
	LaunchCase{"PathWithBlanksUnquoted", "C:\\My Documents\\letter.txt",
	           "argv[1] = \"C:\\My\"\r\n"},
	LaunchCase{"PathWithBlanksQuoted", "\"C:\\My Documents\\letter.txt\"",
	           "argv[1] = \"C:\\My Documents\\letter.txt\"\r\n"},
	LaunchCase{"FormatDirective", "%s%n", "argv[1] = \"%s%n\"\r\n"},
	LaunchCase{"ThreeArguments", "one two three", "argv[1] = \"one\"\r\n"},
	// The run time's rules: backslashes are literal unless they precede a
	// double quote; 2n of them then give n and the quote delimits, 2n+1
	// give n and a literal quote.
	LaunchCase{"BackslashesNotBeforeQuote", "a\\\\b d", "argv[1] = \"a\\\\b\"\r\n"},
	LaunchCase{"QuotesInsideAWord", "d\"e f\"g h", "argv[1] = \"de fg\"\r\n"},
	LaunchCase{"OddBackslashesBeforeQuote", "a\\\\\\\"b c", "argv[1] = \"a\\\"b\"\r\n"},
	LaunchCase{"EvenBackslashesBeforeQuote", "a\\\\\\\\\"b c\" d",
	           "argv[1] = \"a\\\\b c\"\r\n"},
	// The narrow vector is in the ANSI code page (1252 here): e-acute is one
	// byte there, and a CJK character, which it cannot hold, becomes '?'.
	LaunchCase{"AnsiCharacter", "caf\xc3\xa9", "argv[1] = \"caf\xe9\"\r\n"},
	LaunchCase{"CharacterOutsideTheAnsiCodePage", "\xe4\xb8\xad", "argv[1] = \"?\"\r\n"},
	// A pipe gets the ANSI bytes themselves: the euro sign is 0x80 in 1252.
	LaunchCase{"EuroSign", "\xe2\x82\xac", "argv[1] = \"\x80\"\r\n"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
