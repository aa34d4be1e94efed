// SPDX-License-Identifier: BSD-2-Clause
#include "bench_report.h"

#include <algorithm>
#include <cstdio>

namespace {

double quantile(const std::vector<double>& sorted, double p) {
    const double position = p * static_cast<double>(sorted.size() - 1);
    const auto below = static_cast<std::size_t>(position);
    // A single value, or p = 1, has no upper neighbour to interpolate towards.
    if (below + 1 >= sorted.size()) {
        return sorted.back();
    }
    const double fraction = position - static_cast<double>(below);
    return sorted[below] + fraction * (sorted[below + 1] - sorted[below]);
}

// Patterns may use fewer than three figures, as printf ignores surplus arguments. Results are cut
// at 127 characters, so callers join text of unknown length outside it.
std::string format(const char* pattern, double a, double b = 0, double c = 0) {
    char text[128];
    std::snprintf(text, sizeof text, pattern, a, b, c);
    return text;
}

std::string escaped(const std::string& cell) {
    std::string out;
    for (const char c : cell) {
        if (c == '|') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

} // namespace

quartiles quartiles_of(std::vector<double> values) {
    if (values.empty()) {
        return {};
    }
    // Sorts its own copy, so the caller's order is kept.
    std::sort(values.begin(), values.end());
    return {values.front(), quantile(values, 0.25), quantile(values, 0.5), quantile(values, 0.75),
            values.back()};
}

std::string quartile_text(const quartiles& q) {
    return format("%.2f [%.2f-%.2f]", q.median, q.first, q.third) +
           format(" (%.2f-%.2f)", q.low, q.high);
}

goal_result ratio_goal(const std::string& goal, std::optional<double> ratio, double limit,
                       const std::string& what) {
    if (!ratio) {
        return {goal, std::nullopt, what + " not counted"};
    }
    return {goal, *ratio <= limit,
            format("%.2fx ", *ratio) + what + format(" (limit %.2fx)", limit)};
}

goal_result linear_goal(const std::string& goal, const std::map<int, long long>& instructions,
                        double tolerance) {
    if (instructions.size() < 3) {
        return {goal, std::nullopt, "instructions not counted"};
    }
    // The map is ordered by expander count, so stepping back from the end gives the three largest
    // counts.
    const auto last = std::prev(instructions.end());
    const auto middle = std::prev(last);
    const auto first = std::prev(middle);
    // Map keys are distinct, so the divisor is never zero.
    const auto per_expander = [](auto from, auto to) {
        return static_cast<double>(to->second - from->second) /
               static_cast<double>(to->first - from->first);
    };
    const double earlier = per_expander(first, middle);
    const double later = per_expander(middle, last);
    // With 2000, 6800 and 27920 instructions at 16, 64 and 256 expanders, the slopes are 100 and
    // 110 and the growth is 1.10. Without a positive earlier slope there is no usable ratio: a
    // rising later one counts as huge growth, otherwise as none.
    const double growth = earlier > 0 ? later / earlier : (later > 0 ? 1e9 : 1.0);
    char figure[256];
    std::snprintf(figure, sizeof figure,
                  "%.0f instructions per added expander from %d to %d expanders, %.0f from %d to "
                  "%d (%.2fx; limit %.2fx)",
                  later, middle->first, last->first, earlier, first->first, middle->first, growth,
                  tolerance);
    return {goal, growth <= tolerance, figure};
}

std::string goal_verdict(const goal_result& result) {
    // Tests whether a result exists, not whether it is true.
    if (!result.met) {
        return "not measured";
    }
    return *result.met ? "met" : "not met";
}

std::string markdown_table(const report_table& table) {
    const auto line = [](const std::vector<std::string>& cells) {
        std::string out = "|";
        for (const auto& cell : cells) {
            out += ' ' + escaped(cell) + " |";
        }
        return out + '\n';
    };
    // The header line already ends in a newline, so this bar opens the separator row.
    std::string out = line(table.header) + "|";
    for (std::size_t i = 0; i < table.header.size(); ++i) {
        out += "---|";
    }
    out += '\n';
    for (const auto& row : table.rows) {
        out += line(row);
    }
    return out;
}

std::string text_table(const report_table& table) {
    std::vector<std::size_t> widths(table.header.size());
    const auto measure = [&](const std::vector<std::string>& cells) {
        // The header fixes the number of columns; cells beyond it are neither measured nor
        // printed.
        for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
            widths[i] = std::max(widths[i], cells[i].size());
        }
    };
    measure(table.header);
    for (const auto& row : table.rows) {
        measure(row);
    }
    const auto line = [&](const std::vector<std::string>& cells) {
        std::string out;
        for (std::size_t i = 0; i < cells.size() && i < widths.size(); ++i) {
            out += (i == 0 ? "" : " | ") + cells[i];
            if (i + 1 < cells.size()) {
                // Cannot go below zero, because every printed cell was measured first.
                out.append(widths[i] - cells[i].size(), ' ');
            }
        }
        return out + '\n';
    };
    std::string out = line(table.header);
    for (const auto& row : table.rows) {
        out += line(row);
    }
    return out;
}
