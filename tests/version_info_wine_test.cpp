// The Windows programs' version resources, read back under Wine through
// GetFileVersionInfoW and VerQueryValueW, as Explorer's Properties dialog
// and Task Manager read them.
#include <gtest/gtest.h>

#include <map>
#include <sstream>

#include "process.hpp"

using namespace support;

namespace {

const std::string helper = WINDOWS_BUILD_DIR "/tests/version_info.exe";

class VersionInfo : public testing::TestWithParam<const char *> {};

TEST_P(VersionInfo, NamesTheProgramAndTheProjectVersion)
{
	std::string program = GetParam();
	Result r = run_wine({helper, windows_path(WINDOWS_BUILD_DIR "/" + program + ".exe")});
	ASSERT_EQ(exit_code(r.status), 0) << describe(r.status) << " (1: no version resource)";
	std::map<std::string, std::string> values;
	std::istringstream in(r.out);
	// The helper writes in text mode: its lines end in CR LF.
	for (std::string line; std::getline(in, line);) {
		if (!line.empty() && line.back() == '\r')
			line.pop_back();
		values[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
	}

	EXPECT_EQ(values["Fixed"], PROJECT_VERSION ".0");
	EXPECT_EQ(values["FileVersion"], PROJECT_VERSION);
	EXPECT_EQ(values["ProductVersion"], PROJECT_VERSION);
	EXPECT_EQ(values["OriginalFilename"], program + ".exe");
	EXPECT_EQ(values["InternalName"], program);
	for (const char *key : {"FileDescription", "ProductName", "CompanyName", "LegalCopyright"})
		EXPECT_NE(values[key], "") << key;
}

INSTANTIATE_TEST_SUITE_P(Windows, VersionInfo, testing::Values("lullprobe", "argmirror"),
	[](const auto &info) { return std::string(info.param); });

} // namespace
