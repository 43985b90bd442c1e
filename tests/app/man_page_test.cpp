// The manual page renders without a groff warning and names every word and option the parser accepts.
#include <gtest/gtest.h>

#include <cctype>

#include "app/cli.h"
#include "test_support.h"

namespace {

const std::string MAN_PAGE = std::string(ZARVO_SOURCE_DIR) + "/doc/zarvoctl.1";

bool is_word_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_'; }

// Whether `token` appears in `text` with no word character right before or after it.
bool contains_token(const std::string& text, const std::string& token) {
    for (auto at = text.find(token); at != std::string::npos; at = text.find(token, at + 1)) {
        const auto end = at + token.size();
        if ((at == 0 || !is_word_char(text[at - 1])) && (end == text.size() || !is_word_char(text[end]))) return true;
    }
    return false;
}

TEST(ManPage, RendersWithoutWarnings) {
    const auto result = run_process({"/usr/bin/env", "groff", "-man", "-ww", "-z", MAN_PAGE});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
}

TEST(ManPage, NamesEveryCommandWordOptionAndVariable) {
    // One long line per paragraph, plain ASCII: nothing is broken or hyphenated across lines.
    const auto rendered =
        run_process({"/usr/bin/env", "groff", "-man", "-Tascii", "-P-cbou", "-rLL=5000n", MAN_PAGE});
    ASSERT_EQ(rendered.status, 0) << rendered.err;
    const auto& vocabulary = cli_vocabulary();
    std::vector<std::string> tokens = vocabulary.words;
    tokens.insert(tokens.end(), vocabulary.options.begin(), vocabulary.options.end());
    tokens.insert(tokens.end(), {"ZARVO_SANDBOX_PROFILE_ROOT", "HOME", "ZARVO_SANDBOX_CREDENTIAL_TOKEN"});
    for (const auto& token : tokens) EXPECT_TRUE(contains_token(rendered.out, token)) << token;
}

}  // namespace
