// SPDX-License-Identifier: BSD-2-Clause
// The words of an enclosure.conf value: plain words are views of the line, quoted ones are
// unquoted into the words' own storage, which a reused conf_words keeps from line to line.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "emulator/enclosure_conf_values.h"

namespace {

std::vector<std::string> texts(const conf_words& words) {
    return {words.words.begin(), words.words.end()};
}

bool inside(std::string_view word, std::string_view text) {
    return word.data() >= text.data() && word.data() + word.size() <= text.data() + text.size();
}

TEST(ConfWords, SplitsQuotesAndEscapes) {
    struct split_case {
        std::string text;
        std::vector<std::string> words; // empty with ok false: refused
        bool ok = true;
    };
    const split_case cases[] = {
        {"", {}},
        {" \t ", {}},
        {"cooling \"Fan 1\" rpm=8420", {"cooling", "Fan 1", "rpm=8420"}},
        {"\t a\t\tb  ", {"a", "b"}},
        {"\"\"", {""}},
        {"pre\"mid dle\"post tail", {"premid dlepost", "tail"}},
        {"\"a\\\"b\" \"c\\\\d\" \"\\x41\\x00z\"", {"a\"b", "c\\d", std::string("A\0z", 3)}},
        {"\"one\" \"two\" \"three\"", {"one", "two", "three"}},
        {"\"ab\"cd e \"x\"\"y\"", {"abcd", "e", "xy"}},
        {"a \"open", {}, false},
        {"\"bad \\q escape\"", {}, false},
        {"\"short \\x4\"", {}, false},
        {"\"not hex \\xZZ\"", {}, false},
        {"trailing\\", {"trailing\\"}},
    };
    conf_words words;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(conf_split_words(c.text, words), c.ok);
        if (c.ok) {
            EXPECT_EQ(texts(words), c.words);
        }
    }
}

TEST(ConfWords, PlainWordsViewTheLineAndQuotedOnesSurviveTheirNeighbours) {
    conf_words words;
    // A first line leaves a small storage behind; the next, longer one must not move the words
    // it already unquoted when it unquotes more. A word that is one quoted run without escapes
    // needs no unquoting: it is a view of the line too.
    ASSERT_TRUE(conf_split_words("\"x\\\"\"", words));
    const std::string line = "plain \"first quoted\" middle \"" + std::string(200, 'q') +
                             "\\\\\" \"" + std::string(300, 'r') + "\\x72\" end";
    ASSERT_TRUE(conf_split_words(line, words));
    ASSERT_EQ(words.words.size(), 6u);
    EXPECT_TRUE(inside(words.words[0], line));
    EXPECT_TRUE(inside(words.words[1], line));
    EXPECT_TRUE(inside(words.words[2], line));
    EXPECT_TRUE(inside(words.words[5], line));
    EXPECT_FALSE(inside(words.words[3], line));
    EXPECT_FALSE(inside(words.words[4], line));
    EXPECT_EQ(texts(words), (std::vector<std::string>{"plain", "first quoted", "middle",
                                                      std::string(200, 'q') + "\\",
                                                      std::string(301, 'r'), "end"}));
    // A failed split leaves no words of an earlier line behind.
    EXPECT_FALSE(conf_split_words("\"open", words));
    EXPECT_TRUE(conf_split_words("after", words));
    EXPECT_EQ(texts(words), std::vector<std::string>{"after"});
}

} // namespace
