// SPDX-License-Identifier: BSD-2-Clause
// The figures of the emulated enclosure benchmark and how they are printed: quartiles of paired
// measurements, the goals each set of figures meets or not, and tables as aligned text or
// Markdown.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

// Quartiles of a set of measurements: the lowest, first quartile, median, third quartile and
// highest, interpolating between the sorted values (so the median of an even count is the mean
// of the middle two). All zero for no values.
struct quartiles {
    double low = 0, first = 0, median = 0, third = 0, high = 0;
};

quartiles quartiles_of(std::vector<double> values);

// "1.23 [1.10-1.40] (0.95-1.80)": median [interquartile range] (lowest-highest), two decimals.
std::string quartile_text(const quartiles& q);

// A goal of the benchmark and what the run measured for it. `met` is empty when the run could
// not measure it (no instruction counts); `figure` says what was measured against the limit.
struct goal_result {
    std::string goal;
    std::optional<bool> met;
    std::string figure;
};

// The measured ratio against its upper limit; `what` names the ratio ("instructions", "CPU").
goal_result ratio_goal(const std::string& goal, std::optional<double> ratio, double limit,
                       const std::string& what);

// Instructions that grow linearly with the number of expanders: the instructions each expander
// adds between the two largest counts are at most `tolerance` times those each adds between the
// two before them. Needs at least three counts.
goal_result linear_goal(const std::string& goal, const std::map<int, long long>& instructions,
                        double tolerance);

// "met", "not met" or "not measured".
std::string goal_verdict(const goal_result& result);

struct report_table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

// A Markdown table: a header row, a separator, one line a row; a '|' inside a cell is escaped.
std::string markdown_table(const report_table& table);

// The same table as text, each column padded to its widest cell and separated by " | ".
std::string text_table(const report_table& table);
