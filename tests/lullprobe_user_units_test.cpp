// The README's systemd user units, backup.service and backup.timer, run by a
// real systemd --user (see support/user_manager.hpp) as the README tells a
// user to install them: copied out of README.md as it stands, into the
// session's HOME, whose bin/backup is the job. The session tells the manager
// its display as a session's start-up does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>

#include "process.hpp"
#include "session.hpp"

using namespace support;

namespace {

const std::string units_folder = "~/.config/systemd/user/";

// The README's unit files: each ini block whose first line names the file
// it goes in, by its name there.
std::map<std::string, std::string> readme_units()
{
	std::ifstream in(README);
	std::map<std::string, std::string> units;
	std::string line, *unit = nullptr;
	bool in_block = false;
	while (std::getline(in, line)) {
		if (line.rfind("```", 0) == 0) {
			in_block = !in_block && line == "```ini";
			unit = nullptr;
			continue;
		}
		if (in_block && !unit && line.rfind("# " + units_folder, 0) == 0)
			unit = &units[line.substr(2 + units_folder.size())];
		if (unit)
			*unit += line + "\n";
	}
	return units;
}

// Installs the README's units in the session's HOME. The README names
// lullprobe as the package installs it, or as a command on the PATH; either
// way, the one under test runs.
void install_units(Session &s)
{
	auto units = readme_units();
	ASSERT_TRUE(units.count("backup.service") && units.count("backup.timer")) << "README.md has no backup units";
	std::string folder = s.home + "/.config/systemd/user/";
	std::filesystem::create_directories(folder);
	for (auto [name, text] : units) {
		for (size_t at; (at = text.find("/usr/bin/lullprobe")) != std::string::npos;)
			text.replace(at, 18, LULLPROBE);
		std::ofstream(folder + name) << text;
	}
	std::string bin = std::filesystem::path(LULLPROBE).parent_path();
	ASSERT_EQ(s.command(s.manager->inside({"systemctl", "--user", "set-environment",
	                                        "PATH=" + bin + ":/usr/local/bin:/usr/bin:/bin"})), 0);
	ASSERT_EQ(s.command(s.manager->inside({"systemctl", "--user", "daemon-reload"})), 0);

	// The job: it leaves a mark in HOME.
	std::filesystem::create_directories(s.home + "/bin");
	std::ofstream(s.home + "/bin/backup") << "#!/bin/sh\necho done >> \"$HOME/backed-up\"\n";
	chmod((s.home + "/bin/backup").c_str(), 0755);
}

// A session with the real manager, told the display as a session's
// start-up tells it, with the README's units installed; null where no
// manager can run here, `why` then saying why.
std::unique_ptr<Session> session_with_units(std::string *why)
{
	std::unique_ptr<Session> s;
	try {
		s = std::make_unique<Session>(SessionSetup{.user_manager = true});
	} catch (const Unavailable &e) {
		*why = e.what();
		return nullptr;
	}
	EXPECT_EQ(s->command(s->manager->inside({"dbus-update-activation-environment", "--systemd", "DISPLAY"})), 0);
	install_units(*s);
	return s;
}

struct BackupCase {
	const char *name;
	bool saver_on;                        // the X server's own saver
	bool backs_up;
};

class ReadmeBackupService : public testing::TestWithParam<BackupCase> {};

TEST_P(ReadmeBackupService, RunsUnlessASaverRuns)
{
	const auto &c = GetParam();
	std::string why;
	auto s = session_with_units(&why);
	if (!s)
		GTEST_SKIP() << "no systemd --user here: " << why;
	ASSERT_FALSE(HasFailure());
	if (c.saver_on)
		ASSERT_EQ(s->command({"xset", "s", "activate"}), 0);

	Result r = run(s->manager->inside({"systemctl", "--user", "start", "backup.service"}), s->options(), 30s);
	EXPECT_EQ(exit_code(r.status), 0) << r.out << r.err;
	EXPECT_EQ(std::filesystem::exists(s->home + "/backed-up"), c.backs_up);
}

INSTANTIATE_TEST_SUITE_P(Lullprobe, ReadmeBackupService, testing::Values(
	BackupCase{"SaverRunning", true, false},
	BackupCase{"Idle", false, true}),
	[](const auto &info) { return std::string(info.param.name); });

TEST(ReadmeBackupTimer, IsAccepted)
{
	std::string why;
	auto s = session_with_units(&why);
	if (!s)
		GTEST_SKIP() << "no systemd --user here: " << why;
	ASSERT_FALSE(HasFailure());
	Result r = run(s->manager->inside({"systemctl", "--user", "enable", "--now", "backup.timer"}), s->options());
	EXPECT_EQ(exit_code(r.status), 0) << r.out << r.err;
	r = run(s->manager->inside({"systemctl", "--user", "is-active", "backup.timer"}), s->options());
	EXPECT_EQ(r.out, "active\n") << r.err;
	r = run(s->manager->inside({"systemctl", "--user", "is-enabled", "backup.timer"}), s->options());
	EXPECT_EQ(r.out, "enabled\n") << r.err;
}

} // namespace
