// The packages that scripts/build leaves in out/, as their users meet them:
// the Debian packages (for this machine and for arm64), which lintian has
// nothing to say about and whose contents, unpacked, run, answer and
// document themselves; the ZIP, which puts the programs where the README and
// argmirror.reg expect them; and the tar.gz files, each of which unpacks to
// a folder of its own.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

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

// The Debian packages that scripts/build makes: for this machine's
// architecture, and for arm64, whose programs run under qemu-aarch64.
const char *const native = "native";

std::string architecture(const std::string &arch)
{
	return arch == native ? output_of({"dpkg", "--print-architecture"}) : arch;
}

std::string deb_file(const std::string &arch)
{
	return OUT_DIR "/lullprobe-argmirror_" PROJECT_VERSION "_" + architecture(arch) + ".deb";
}

// The package's files, unpacked with dpkg-deb into a tree of their own.
class Package : public testing::TestWithParam<std::string> {
protected:
	TempDir tree{"lullprobe-argmirror-deb"};
	const std::string &root = tree.path;
	const std::string deb = deb_file(GetParam());

	void SetUp() override
	{
		ASSERT_TRUE(std::filesystem::exists(deb)) << deb << " is missing; run scripts/build";
		output_of({"dpkg-deb", "-x", deb, root});
	}

	// How one of its programs is started here: under the emulator when it
	// is for arm64.
	std::vector<std::string> command(const std::string &program, std::vector<std::string> args = {})
	{
		args.insert(args.begin(), root + "/usr/bin/" + program);
		if (GetParam() != native)
			args.insert(args.begin(), ARM64_EMULATOR);
		return args;
	}

	void skip_unless_it_can_run()
	{
		if (GetParam() != native && exit_code(run({"sh", "-c", "command -v " ARM64_EMULATOR}).status) != 0)
			GTEST_SKIP() << "no " ARM64_EMULATOR " on PATH (Debian's qemu-user) to run the " << GetParam()
			             << " programs";
	}
};

INSTANTIATE_TEST_SUITE_P(Deb, Package, testing::Values(native, "arm64"),
	[](const auto &info) { return info.param; });

TEST_P(Package, LintianReportsNoTag)
{
	Result r = run({"lintian", "--pedantic", "--display-info", "--display-experimental", deb},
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

TEST_P(Package, CarriesTheProjectVersionAndArchitecture)
{
	EXPECT_EQ(output_of({"dpkg-deb", "--field", deb, "Version"}), PROJECT_VERSION);
	EXPECT_EQ(output_of({"dpkg-deb", "--field", deb, "Architecture"}), architecture(GetParam()));
}

TEST_P(Package, ManPagesAreCleanAndRender)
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

TEST_P(Package, DesktopEntryIsInstalled)
{
	EXPECT_TRUE(std::filesystem::exists(root + "/usr/share/applications/argmirror.desktop"));
}

TEST_P(Package, LullprobeAnswers)
{
	skip_unless_it_can_run();
	Xvfb x;
	Options opts;
	opts.clean_env = true;
	opts.env = {"DISPLAY=" + x.display};
	EXPECT_EQ(exit_code(run(command("lullprobe"), opts).status), 0);
	ASSERT_EQ(exit_code(run({"xset", "s", "activate"}, opts).status), 0);
	EXPECT_EQ(exit_code(run(command("lullprobe"), opts).status), 1);
	opts.env = {};
	EXPECT_EQ(exit_code(run(command("lullprobe"), opts).status), 2);
}

TEST_P(Package, ArgmirrorReportsThenHolds)
{
	skip_unless_it_can_run();
	std::string argmirror = root + "/usr/bin/argmirror";
	Process p(command("argmirror", {"a file.txt"}));
	std::string expected = "argv[0] = \"" + argmirror + "\"\nargv[1] = \"a file.txt\"\n\nPush close button...\n";
	EXPECT_EQ(p.read_out(expected.size(), 10s), expected);
	EXPECT_TRUE(p.running());
	p.signal(SIGHUP);
	EXPECT_EQ(term_signal(p.wait(10s)), SIGHUP);
}

std::vector<std::string> lines_of(const std::string &text)
{
	std::vector<std::string> lines;
	std::istringstream in(text);
	for (std::string line; std::getline(in, line);)
		lines.push_back(line);
	return lines;
}

// The regular files under a folder, by their paths relative to it.
std::set<std::string> files_under(const std::string &folder)
{
	std::set<std::string> files;
	for (const auto &e : std::filesystem::recursive_directory_iterator(folder))
		if (e.is_regular_file())
			files.insert(std::filesystem::relative(e.path(), folder).string());
	return files;
}

const std::string archive_name = "lullprobe-argmirror-" PROJECT_VERSION;
const std::string zip_file = OUT_DIR "/" + archive_name + "-windows-x86.zip";

// The ZIP holds what the Windows install puts in out/windows-x86, at its
// top, and no extra fields: nothing in it carries the uid or gid of whoever
// packed it.
TEST(Zip, HoldsTheWindowsFilesAtItsTop)
{
	ASSERT_TRUE(std::filesystem::exists(zip_file)) << zip_file << " is missing; run scripts/build";
	std::vector<std::string> entries = lines_of(output_of({"unzip", "-Z1", zip_file}));
	std::set<std::string> installed = files_under(OUT_DIR "/windows-x86");
	EXPECT_EQ(std::set<std::string>(entries.begin(), entries.end()), installed);
	EXPECT_TRUE(std::is_sorted(entries.begin(), entries.end()));
	for (const std::string &line : lines_of(output_of({"zipinfo", "-v", zip_file})))
		if (line.find("length of extra field:") != std::string::npos)
			EXPECT_TRUE(line.find(" 0 bytes") != std::string::npos) << "an entry with extra fields:" << line;
}

// Every C:\Tools\... path that the README and argmirror.reg give for a file
// of the ZIP is where unpacking the ZIP to C:\Tools puts that file: at the
// ZIP's top. Paths of other files (the reader's own scripts) are not the
// ZIP's business. In the .reg file each backslash is doubled.
TEST(Zip, HoldsWhatTheWindowsPathsName)
{
	ASSERT_TRUE(std::filesystem::exists(zip_file)) << zip_file << " is missing; run scripts/build";
	std::vector<std::string> listing = lines_of(output_of({"unzip", "-Z1", zip_file}));
	std::set<std::string> entries(listing.begin(), listing.end());
	std::set<std::string> shipped;
	for (const std::string &file : files_under(OUT_DIR "/windows-x86"))
		shipped.insert(std::filesystem::path(file).filename().string());

	const std::regex tools_path(R"(C:\\{1,2}Tools\\{1,2}((?:[\w.-]+\\{1,2})*[\w.-]*\w))");
	for (const char *name : {"README.md", "packaging/argmirror.reg"}) {
		SCOPED_TRACE(name);
		std::ifstream in(std::string(PROJECT_DIR "/") + name);
		ASSERT_TRUE(in) << "cannot read " << name;
		std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
		int named = 0;
		for (std::sregex_iterator m(text.begin(), text.end(), tools_path), end; m != end; ++m) {
			std::string rest = std::regex_replace((*m)[1].str(), std::regex(R"(\\+)"), "/");
			std::string file = std::filesystem::path(rest).filename().string();
			if (!shipped.count(file))
				continue;
			++named;
			EXPECT_TRUE(entries.count(rest)) << m->str() << ": the ZIP holds no " << rest << " at its top";
		}
		EXPECT_GT(named, 0) << name << " names no C:\\Tools path of a file the ZIP holds";
	}
}

// Each tar.gz unpacks to one folder of its own name holding what the Linux
// install of its architecture puts in out/, every entry owned by uid and
// gid 0.
struct TarCase {
	const char *name;
	const char *machine;                  // as uname -m names it; null: this machine's
	const char *stage;                    // the install's folder in out/
};

class TarGz : public testing::TestWithParam<TarCase> {};

TEST_P(TarGz, UnpacksToAFolderOfItsOwn)
{
	const auto &c = GetParam();
	const std::string folder = archive_name + "-linux-" + (c.machine ? c.machine : output_of({"uname", "-m"}));
	const std::string tar_file = OUT_DIR "/" + folder + ".tar.gz";
	ASSERT_TRUE(std::filesystem::exists(tar_file)) << tar_file << " is missing; run scripts/build";
	std::set<std::string> files;
	for (const std::string &entry : lines_of(output_of({"tar", "-tzf", tar_file}))) {
		ASSERT_EQ(entry.rfind(folder + "/", 0), 0u) << entry;
		if (entry.back() != '/')
			files.insert(entry.substr(folder.size() + 1));
	}
	EXPECT_EQ(files, files_under(OUT_DIR "/" + std::string(c.stage)));
	for (const std::string &line : lines_of(output_of({"tar", "-tvzf", tar_file, "--numeric-owner"})))
		EXPECT_NE(line.find(" 0/0 "), std::string::npos) << line;
}

INSTANTIATE_TEST_SUITE_P(Linux, TarGz, testing::Values(
	TarCase{"native", nullptr, "linux"},
	TarCase{"arm64", "aarch64", "linux-arm64"}),
	[](const auto &info) { return std::string(info.param.name); });

} // namespace
