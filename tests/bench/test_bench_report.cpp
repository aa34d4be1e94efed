// SPDX-License-Identifier: BSD-2-Clause
// The benchmark's figures: quartiles of paired measurements, the goals it reports met or not,
// and its tables as Markdown and as text.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <string>
#include <vector>

#include "bench_report.h"

namespace {

struct quartile_case {
    const char* name;
    std::vector<double> values;
    quartiles expected;
};

TEST(BenchQuartiles, InterpolateBetweenTheSortedValues) {
    const quartile_case cases[] = {
        {"odd count, unsorted", {3, 1, 2}, {1, 1.5, 2, 2.5, 3}},
        {"even count: the median is the mean of the middle two",
         {4, 1, 3, 2},
         {1, 1.75, 2.5, 3.25, 4}},
        {"one value", {0.9}, {0.9, 0.9, 0.9, 0.9, 0.9}},
        {"an outlier moves only the highest", {1, 1, 1, 1, 100}, {1, 1, 1, 1, 100}},
        {"eleven rounds", {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}, {1, 3.5, 6, 8.5, 11}},
        {"no values", {}, {0, 0, 0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto q = quartiles_of(c.values);
        EXPECT_DOUBLE_EQ(q.low, c.expected.low) << c.name;
        EXPECT_DOUBLE_EQ(q.first, c.expected.first) << c.name;
        EXPECT_DOUBLE_EQ(q.median, c.expected.median) << c.name;
        EXPECT_DOUBLE_EQ(q.third, c.expected.third) << c.name;
        EXPECT_DOUBLE_EQ(q.high, c.expected.high) << c.name;
    }
    EXPECT_EQ(quartile_text({0.5, 1.1, 1.234, 1.4, 2}), "1.23 [1.10-1.40] (0.50-2.00)");
}

TEST(BenchGoals, RatioAgainstItsLimit) {
    const auto met = ratio_goal("g", 4.0, 4.0, "instructions");
    EXPECT_EQ(goal_verdict(met), "met");
    EXPECT_EQ(met.figure, "4.00x instructions (limit 4.00x)");
    const auto missed = ratio_goal("g", 4.01, 4.0, "instructions");
    EXPECT_EQ(goal_verdict(missed), "not met");
    const auto unmeasured = ratio_goal("g", std::nullopt, 4.0, "instructions");
    EXPECT_EQ(goal_verdict(unmeasured), "not measured");
    EXPECT_EQ(unmeasured.figure, "instructions not counted");
}

// Instructions a -l would cost with a fixed start, a cost per expander, and a part that grows
// with the square of the expanders (a duplicate check against every earlier section).
std::map<int, long long> listing_cost(double per_expander, double squared) {
    std::map<int, long long> cost;
    for (const int n : {1, 4, 16, 64, 256}) {
        cost[n] = std::llround(2e6 + per_expander * n + squared * n * n);
    }
    return cost;
}

TEST(BenchGoals, LinearGrowthComparesTheCostOfEachAddedExpander) {
    const auto linear = linear_goal("g", listing_cost(250000, 0), 1.05);
    EXPECT_EQ(goal_verdict(linear), "met");
    EXPECT_EQ(linear.figure, "250000 instructions per added expander from 64 to 256 expanders, "
                             "250000 from 16 to 64 (1.00x; limit 1.05x)");
    // A square part of 0.46 M at 256 expanders adds 0.7 % per expander from 64 on: within the
    // limit; one of 6.6 M adds 9.3 %: not.
    EXPECT_EQ(goal_verdict(linear_goal("g", listing_cost(250000, 7), 1.05)), "met");
    EXPECT_EQ(goal_verdict(linear_goal("g", listing_cost(250000, 100), 1.05)), "not met");
    // Costs that stop growing are linear; costs that start growing after a flat stretch are not.
    EXPECT_EQ(goal_verdict(linear_goal("g", {{16, 5}, {64, 5}, {256, 5}}, 1.05)), "met");
    EXPECT_EQ(goal_verdict(linear_goal("g", {{16, 5}, {64, 5}, {256, 6}}, 1.05)), "not met");
    EXPECT_EQ(goal_verdict(linear_goal("g", {{1, 5}, {64, 9}}, 1.05)), "not measured");
}

TEST(BenchTables, MarkdownAndAlignedText) {
    const report_table table{{"Run", "CPU ratio"}, {{"-l | more", "1.00"}, {"-f all", "12.50"}}};
    EXPECT_EQ(markdown_table(table), "| Run | CPU ratio |\n"
                                     "|---|---|\n"
                                     "| -l \\| more | 1.00 |\n"
                                     "| -f all | 12.50 |\n");
    EXPECT_EQ(text_table(table), "Run       | CPU ratio\n"
                                 "-l | more | 1.00\n"
                                 "-f all    | 12.50\n");
}

} // namespace
