/*
 * Captures log lines through the test sink and checks the subsystem, category, numeric level and
 * message handed to it, then removes the sink and checks that standard output stays empty.
 */
#include <gtest/gtest.h>

#include <vector>

#include "KORVELPlatform/Logger.h"

using korvel::Logger;

TEST(Logger, LinesCarrySubsystemCategoryAndLevel) {
    std::vector<std::string> lines;
    Logger::setSinkForTesting([&](Logger::Level level, std::string_view subsystem, std::string_view category, std::string_view message) {
        lines.push_back(std::string(subsystem) + "|" + std::string(category) + "|" + std::to_string(static_cast<int>(level)) + "|" +
                        std::string(message));
    });
    const Logger logger("app.korvel.Tessary.runtime", "memory");
    logger.error("System memory reading unavailable: stage=meminfo");
    logger.info("loaded");
    // The sink captures `lines` by reference and is shared by all loggers, so it has to be removed
    // before the test ends.
    Logger::setSinkForTesting({});
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "app.korvel.Tessary.runtime|memory|3|System memory reading unavailable: stage=meminfo");
    EXPECT_EQ(lines[1], "app.korvel.Tessary.runtime|memory|1|loaded");
    // Without a sink the line goes to the journal or standard error, never standard output.
    testing::internal::CaptureStdout();
    logger.notice("to the log");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}
