// The packages that scripts/build leaves in out/, as their users meet them:
// the Debian packages (for this machine and for arm64), which lintian has
// nothing to say about, whose programs are the ones staged in out/ (and so
// the ones the other tests run), which depend on nothing their programs can
// run without, and whose contents, unpacked, run, answer and document
// themselves; the source package, which unpacks to the sources; the ZIP,
// which puts the programs where the README and argmirror.reg expect them;
// and the tar.gz files, each of which unpacks to a folder of its own.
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

// What lintian says of a package or source package, less its warning about
// running as root (as in CI), which says nothing about the package.
Result lintian(const std::string &file)
{
	Result r = run({"lintian", "--pedantic", "--display-info", "--display-experimental", file}, {}, 300s);
	const std::string as_root = "running with root privileges is not recommended!\n";
	if (r.err.rfind(as_root, 0) == 0)
		r.err.erase(0, as_root.size());
	return r;
}

// The Debian packages that scripts/build makes: for this machine's
// architecture, and for arm64, whose programs run under qemu-aarch64.
const char *const native = "native";

std::string architecture(const std::string &arch)
{
	return arch == native ? output_of({"dpkg", "--print-architecture"}) : arch;
}

// The Debian version: the project's version and the Debian revision, as
// the changelog's last entry gives them.
std::string debian_version()
{
	return output_of({"dpkg-parsechangelog", "-l", PROJECT_DIR "/debian/changelog", "-SVersion"});
}

std::string deb_file(const std::string &arch)
{
	return OUT_DIR "/lullprobe-argmirror_" + debian_version() + "_" + architecture(arch) + ".deb";
}

// The folder in out/ where scripts/build stages the programs of a package.
std::string stage_of(const std::string &arch)
{
	return std::string(OUT_DIR) + (arch == native ? "/linux" : "/linux-" + arch);
}


// The package names of a relation field (Depends, Recommends), without
// versions or architecture qualifiers.
std::set<std::string> packages_of(const std::string &field)
{
	std::set<std::string> names;
	const std::regex name(R"((?:^|,)\s*([a-z0-9][a-z0-9+.-]*))");
	for (std::sregex_iterator m(field.begin(), field.end(), name), end; m != end; ++m)
		names.insert((*m)[1]);
	return names;
}

// The package that holds a library of this machine's architecture, by its
// soname, as dpkg knows it: "libxcb1" for libxcb.so.1.
std::string package_of_library(const std::string &soname)
{
	std::string found = output_of({"sh", "-c",
		"dpkg -S \"*/$(dpkg-architecture -qDEB_HOST_MULTIARCH)/$1\" | sed -n '1s/[:,].*//p'", "sh", soname});
	EXPECT_NE(found, "") << "no installed package holds " << soname;
	return found;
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
	Result r = lintian(deb);
	EXPECT_EQ(exit_code(r.status), 0) << describe(r.status);
	EXPECT_EQ(r.out, "");
	EXPECT_EQ(r.err, "");
}

TEST_P(Package, CarriesTheProjectVersionAndArchitecture)
{
	std::string version = output_of({"dpkg-deb", "--field", deb, "Version"});
	EXPECT_EQ(version, debian_version());
	EXPECT_EQ(version.substr(0, version.rfind('-')), PROJECT_VERSION)
		<< "debian/changelog and CMakeLists.txt give other versions";
	EXPECT_EQ(output_of({"dpkg-deb", "--field", deb, "Architecture"}), architecture(GetParam()));
}

// What users of the .deb run is what the other tests run: the programs
// staged in out/, and so in the tar.gz, are the package's, byte for byte.
TEST_P(Package, ProgramsAreTheStagedOnes)
{
	for (const char *name : {"lullprobe", "argmirror"}) {
		std::string packaged = root + "/usr/bin/" + name, staged = stage_of(GetParam()) + "/" + name;
		ASSERT_TRUE(std::filesystem::exists(staged)) << staged << " is missing; run scripts/build";
		EXPECT_TRUE(read_file(packaged) == read_file(staged)) << packaged << " and " << staged << " differ";
	}
}

// The package depends on the packages of the libraries its programs link
// alone (the C library's), and recommends those of the libraries that
// lullprobe loads when it runs, whose names it carries: a library it loads
// that no Recommends names would be missing where nothing else installs
// it, one that it links but only recommends would keep it from starting.
TEST(PackageRelations, DependOnTheLinkedAndRecommendTheLoadedLibraries)
{
	const std::string deb = deb_file(native);
	ASSERT_TRUE(std::filesystem::exists(deb)) << deb << " is missing; run scripts/build";
	std::set<std::string> linked, loaded;
	const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[(.*)\])");
	for (const char *name : {"lullprobe", "argmirror"}) {
		std::string dynamic = output_of({"readelf", "-dW", stage_of(native) + "/" + name});
		for (std::sregex_iterator m(dynamic.begin(), dynamic.end(), needed), end; m != end; ++m)
			linked.insert(package_of_library((*m)[1]));
	}
	const std::string program = read_file(stage_of(native) + "/lullprobe");
	const std::regex soname(R"(lib[a-z0-9_-]+\.so\.[0-9]+)");
	for (std::sregex_iterator m(program.begin(), program.end(), soname), end; m != end; ++m) {
		std::string package = package_of_library(m->str());
		if (!linked.count(package))
			loaded.insert(package);
	}
	EXPECT_EQ(linked, std::set<std::string>{"libc6"});
	EXPECT_EQ(packages_of(output_of({"dpkg-deb", "--field", deb, "Depends"})), linked);
	EXPECT_EQ(packages_of(output_of({"dpkg-deb", "--field", deb, "Recommends"})), loaded);
	EXPECT_TRUE(loaded.count("libxcb1") && loaded.count("libxcb-screensaver0") && loaded.count("libsystemd0") &&
	            loaded.count("libwayland-client0"))
		<< "lullprobe names fewer libraries than it loads";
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

const std::string source_name = "lullprobe-argmirror";

std::string dsc_file()
{
	return OUT_DIR "/" + source_name + "_" + debian_version() + ".dsc";
}

// The source package has nothing that lintian tags. A lintian older than
// the Standards-Version (Debian 12's knows policy up to 4.6.2) says only
// that it does not know that version yet, which tells nothing about the
// package: newer-standards-version alone is let pass, and only as long as
// lintian names an older policy as the current one.
TEST(SourcePackage, LintianReportsNoTag)
{
	ASSERT_TRUE(std::filesystem::exists(dsc_file())) << dsc_file() << " is missing; run scripts/build";
	Result r = lintian(dsc_file());
	const std::regex newer("W: " + source_name +
	                       R"( source: newer-standards-version ([0-9.]+) \(current is ([0-9.]+)\)\n)");
	std::smatch m;
	std::string out = r.out;
	if (std::regex_search(out, m, newer)) {
		EXPECT_EQ(exit_code(run({"dpkg", "--compare-versions", m[1], "gt", m[2]}).status), 0) << m.str();
		out = m.prefix().str() + m.suffix().str();
	} else {
		EXPECT_EQ(exit_code(r.status), 0) << describe(r.status);
	}
	EXPECT_EQ(out, "");
	EXPECT_EQ(r.err, "");
}

// The source package is in the 3.0 (quilt) format, and unpacks, as
// dpkg-source unpacks it for sbuild, to the tree that scripts/build built:
// every file of the checkout but build/, out/ and git's, debian/ included,
// byte for byte, and nothing more (but quilt's .pc/, its record of the
// patches applied: none); its orig tarball holds no debian/.
TEST(SourcePackage, UnpacksToTheSources)
{
	const std::string dsc = dsc_file();
	ASSERT_TRUE(std::filesystem::exists(dsc)) << dsc << " is missing; run scripts/build";
	EXPECT_EQ(output_of({"sed", "-n", "s/^Format: //p", dsc}), "3.0 (quilt)");
	const std::string orig = OUT_DIR "/" + source_name + "_" PROJECT_VERSION ".orig.tar.gz";
	for (const std::string &entry : lines_of(output_of({"tar", "-tzf", orig}))) {
		EXPECT_EQ(entry.rfind(source_name + "-" PROJECT_VERSION "/", 0), 0u) << entry;
		EXPECT_EQ(entry.find("/debian/"), std::string::npos) << orig << " holds " << entry;
	}

	TempDir unpacked{"lullprobe-argmirror-source"};
	const std::string tree = unpacked.path + "/src";
	output_of({"dpkg-source", "-x", dsc, tree});
	std::set<std::string> sources;
	const std::filesystem::path project(PROJECT_DIR);
	for (auto e = std::filesystem::recursive_directory_iterator(project);
	     e != std::filesystem::recursive_directory_iterator(); ++e) {
		std::string relative = std::filesystem::relative(e->path(), project).string();
		if (e.depth() == 0 && (relative == "build" || relative == "out" || relative == ".git")) {
			e.disable_recursion_pending();
			continue;
		}
		if (e->is_regular_file())
			sources.insert(relative);
	}
	std::set<std::string> unpacked_files;
	for (const std::string &file : files_under(tree))
		if (file.rfind(".pc/", 0) != 0)
			unpacked_files.insert(file);
	EXPECT_EQ(unpacked_files, sources);
	for (const std::string &file : sources)
		if (std::filesystem::exists(tree + "/" + file))
			EXPECT_TRUE(read_file(tree + "/" + file) == read_file(PROJECT_DIR "/" + file))
				<< file << " differs from the checkout's; run scripts/build";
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
