// ctest shows a skipped case's output only with -V, so each case that is
// skipped appends "name: reason" to SKIP_LOG, which ctest prints after its
// summary (CTestCustom.cmake, written by tests/CMakeLists.txt), under the
// name ctest gives it (CASE_PREFIX, then gtest's). Linked into every test
// program.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>

namespace {

class SkipLog : public testing::EmptyTestEventListener {
	void OnTestEnd(const testing::TestInfo &info) override
	{
		const testing::TestResult *result = info.result();
		if (!result->Skipped())
			return;
		std::string line = std::string(CASE_PREFIX) + info.test_suite_name() + "." + info.name() + ":";
		for (int i = 0; i < result->total_part_count(); i++)
			if (result->GetTestPartResult(i).skipped())
				line += std::string(" ") + result->GetTestPartResult(i).message();
		std::replace(line.begin(), line.end(), '\n', ' ');
		std::ofstream(SKIP_LOG, std::ios::app) << line << "\n";
	}
};

const bool added = (testing::UnitTest::GetInstance()->listeners().Append(new SkipLog), true);

} // namespace
