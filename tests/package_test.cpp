// The Debian package that scripts/build leaves in out/, as its users meet
// it: lintian has nothing to say, and its contents, unpacked, run, answer
// and document themselves.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>

#include "process.hpp"

using namespace support;

namespace {

std::string output_of(const std::vector<std::string> &argv)
{
	Result r = run(argv);
	EXPECT_EQ(exit_code(r.status), 0) << argv[0] << ": " << describe(r.status) << r.err;
	std::string out = r.out;
	out.erase(out.find_last_not_of('\n') + 1);
	return out;
}

std::string deb_file()
{
	return OUT_DIR "/lullprobe-argmirror_" PROJECT_VERSION "_" +
	       output_of({"dpkg", "--print-architecture"}) + ".deb";
}

// The package's files, unpacked with dpkg-deb into a tree of their own.
class Package : public testing::Test {
protected:
	TempDir tree{"lullprobe-argmirror-deb"};
	const std::string &root = tree.path;

	void SetUp() override
	{
		ASSERT_TRUE(std::filesystem::exists(deb_file())) << deb_file() << " is missing; run scripts/build";
		output_of({"dpkg-deb", "-x", deb_file(), root});
	}
};

TEST_F(Package, LintianReportsNoTag)
{
	Result r = run({"lintian", "--pedantic", "--display-info", "--display-experimental", deb_file()},
	               {}, 300s);
	EXPECT_EQ(exit_code(r.status), 0) << describe(r.status);
	EXPECT_EQ(r.out, "");
	// Run as root (as in CI), lintian warns about that on stderr; that says
	// nothing about the package.
	std::string err = r.err;
	const std::string as_root = "running with root privileges is not recommended!\n";
	if (err.rfind(as_root, 0) == 0)
		err.erase(0, as_root.size());
	EXPECT_EQ(err, "");
}

TEST_F(Package, CarriesTheProjectVersion)
{
	EXPECT_EQ(output_of({"dpkg-deb", "--field", deb_file(), "Version"}), PROJECT_VERSION);
}

TEST_F(Package, ManPagesAreCleanAndRender)
{
	for (const char *name : {"lullprobe", "argmirror"}) {
		std::string page = root + "/usr/share/man/man1/" + name + ".1.gz";
		ASSERT_TRUE(std::filesystem::exists(page)) << page;
		Result lint = run({"mandoc", "-Tlint", "-W", "warning", page});
		EXPECT_EQ(exit_code(lint.status), 0) << lint.out << lint.err;
		EXPECT_EQ(lint.out + lint.err, "");
		Options opts;
		opts.env = {"MANWIDTH=80", "MAN_KEEP_FORMATTING="};
		Result shown = run({"man", "-l", page}, opts);
		EXPECT_EQ(exit_code(shown.status), 0) << shown.err;
		EXPECT_EQ(shown.err, "");
		for (const char *section : {"NAME", "SYNOPSIS", "DESCRIPTION", "ENVIRONMENT", "EXIT STATUS",
		                            "EXAMPLES", "SEE ALSO"})
			EXPECT_NE(shown.out.find(std::string("\n") + section + "\n"), std::string::npos)
				<< name << "(1) has no " << section;
	}
}

TEST_F(Package, DesktopEntryIsInstalled)
{
	EXPECT_TRUE(std::filesystem::exists(root + "/usr/share/applications/argmirror.desktop"));
}

TEST_F(Package, LullprobeAnswers)
{
	Xvfb x;
	Options opts;
	opts.clean_env = true;
	opts.env = {"DISPLAY=" + x.display};
	std::string lullprobe = root + "/usr/bin/lullprobe";
	EXPECT_EQ(exit_code(run({lullprobe}, opts).status), 0);
	ASSERT_EQ(exit_code(run({"xset", "s", "activate"}, opts).status), 0);
	EXPECT_EQ(exit_code(run({lullprobe}, opts).status), 1);
	opts.env = {};
	EXPECT_EQ(exit_code(run({lullprobe}, opts).status), 2);
}

TEST_F(Package, ArgmirrorReportsThenHolds)
{
	std::string argmirror = root + "/usr/bin/argmirror";
	Process p({argmirror, "a file.txt"});
	std::string expected = "argv[0] = \"" + argmirror + "\"\nargv[1] = \"a file.txt\"\n\nPush close button...\n";
	EXPECT_EQ(p.read_out(expected.size(), 10s), expected);
	EXPECT_TRUE(p.running());
	p.signal(SIGHUP);
	EXPECT_EQ(term_signal(p.wait(10s)), SIGHUP);
}

} // namespace
