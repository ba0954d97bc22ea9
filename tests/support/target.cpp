// The programs under test where they are built for another architecture
// than the tests (the arm64 ones): every program in their folder,
// TARGET_PROGRAMS_DIR, and in the build tree of that architecture's test
// helpers, TARGET_BUILD_DIR, starts under that architecture's emulator,
// TARGET_EMULATOR (qemu's user mode, started as a command: no binfmt
// handler is registered anywhere), itself started through TARGET_LAUNCHER
// (without_peer_groups); where they cannot run here, every case is skipped
// and says why. Built without TARGET_EMULATOR, for the
// programs built here, it changes nothing.
#include "process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace support {

#ifdef TARGET_EMULATOR
namespace {

bool on_path(const std::string &command)
{
	const char *path = getenv("PATH");
	std::istringstream folders(path ? path : "");
	for (std::string folder; std::getline(folders, folder, ':');)
		if (!folder.empty() && access((folder + "/" + command).c_str(), X_OK) == 0)
			return true;
	return false;
}

// Why the programs cannot run here, or "".
std::string cannot_run()
{
	for (const char *program : {LULLPROBE, ARGMIRROR})
		if (access(program, X_OK) != 0)
			return std::string("the " TARGET_NAME " programs are not built (") + program + ": " +
			       strerror(errno) + "); scripts/build builds them";
	if (!on_path(TARGET_EMULATOR))
		return "no " TARGET_EMULATOR " on PATH (Debian's qemu-user), so the " TARGET_NAME
		       " programs cannot run here";
	return "";
}

// Skips each case before it starts. This file is in every test program
// that starts a process, since Process calls emulated().
class SkipWhereTheyCannotRun : public testing::EmptyTestEventListener {
	void OnTestStart(const testing::TestInfo &) override
	{
		static const std::string reason = cannot_run();
		if (!reason.empty())
			GTEST_SKIP() << reason;
	}
};

const bool added = (testing::UnitTest::GetInstance()->listeners().Append(new SkipWhereTheyCannotRun), true);

// qemu writes a core file of the program it runs into the working folder
// when a signal that dumps core ends it, if the core limit allows one; the
// tests want none, from anything they start.
const bool no_core_files = [] {
	rlimit limit{};
	getrlimit(RLIMIT_CORE, &limit);
	limit.rlim_cur = 0;
	return setrlimit(RLIMIT_CORE, &limit) == 0;
}();

} // namespace
#endif

std::vector<std::string> emulated(const std::vector<std::string> &argv)
{
#ifdef TARGET_EMULATOR
	if (!argv.empty() &&
	    (argv[0].rfind(TARGET_PROGRAMS_DIR, 0) == 0 || argv[0].rfind(TARGET_BUILD_DIR, 0) == 0)) {
		std::vector<std::string> command = {TARGET_LAUNCHER, TARGET_EMULATOR};
		command.insert(command.end(), argv.begin(), argv.end());
		return command;
	}
#endif
	return argv;
}

std::string emulator_notice(int sig)
{
#ifdef TARGET_EMULATOR
	// qemu names a signal that ends the program and whose default action
	// dumps core, then ends itself by the same signal.
	const int dumping[] = {SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV, SIGXCPU, SIGXFSZ, SIGSYS};
	if (std::find(std::begin(dumping), std::end(dumping), sig) != std::end(dumping))
		return "qemu: uncaught target signal " + std::to_string(sig) + " (" + strsignal(sig) +
		       ") - core dumped\n";
#endif
	(void)sig;
	return "";
}

std::string library_file(const std::string &soname, const std::string &symbol)
{
	Result r = run({LIBRARY_FILE, soname, symbol});
	std::string file = exit_code(r.status) == 0 ? r.out : "";
	file.erase(file.find_last_not_of('\n') + 1);
	return file;
}

} // namespace support
