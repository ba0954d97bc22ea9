// scripts/ensure-packages against this machine's own package database: once
// scripts/test has installed everything, it finds every list complete
// (--check, which installs nothing, says what is missing), also where
// a package is installed for a second architecture beside this machine's
// (the arm64 development files beside the native ones: dpkg then holds two
// instances of one name), and where it is one for all architectures.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "process.hpp"

using namespace support;

namespace {

TEST(EnsurePackages, APackageOfTwoArchitecturesIsThere)
{
	Result r = run({"dpkg-query", "-W", "-f=${Architecture} ${db:Status-Status}\\n", "libxcb1-dev"});
	std::multiset<std::string> instances;
	std::istringstream lines(r.out);
	for (std::string line; std::getline(lines, line);)
		instances.insert(line);
	std::string native = run({"dpkg", "--print-architecture"}).out;
	native.erase(native.find_last_not_of('\n') + 1);
	ASSERT_EQ(instances, (std::multiset<std::string>{native + " installed", "arm64 installed"}))
		<< "libxcb1-dev is not installed for " << native << " and arm64; run scripts/build";

	for (const char *list : {"build", "reproducible", "test"}) {
		Result ensure = run({PROJECT_DIR "/scripts/ensure-packages", "--check", list});
		EXPECT_EQ(exit_code(ensure.status), 0) << list << ": " << describe(ensure.status);
		EXPECT_EQ(ensure.out + ensure.err, "") << list << ": it would install what is installed";
	}
}

} // namespace
