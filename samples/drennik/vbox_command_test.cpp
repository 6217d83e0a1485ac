// A command's two faces: the argument vector the tool is spawned with and
// the line the trace, the replay list and the reports show.
#include "vbox_command.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Words = std::vector<std::string>;

TEST(VboxCommand, BuiltWordsAndValuesGiveBothForms) {
    const std::string hostile = "vm \"x\" $(id) `id` \\ ;";
    VBM_COMMAND c("storageattach ");
    c.quote(hostile) << " --storagectl ";
    c.quote("Hard Disk Controller") << " --setuuid \"\" --medium ";
    c.quote("");
    EXPECT_EQ(c.line(),
              "VBoxManage -q storageattach \"vm \\\"x\\\" \\$(id) \\`id\\` \\\\ ;\" --storagectl "
              "\"Hard Disk Controller\" --setuuid \"\" --medium \"\"");
    EXPECT_EQ(c.text(), c.line().substr(14));
    EXPECT_EQ(c.arguments(), (Words{"VBoxManage", "-q", "storageattach", hostile, "--storagectl",
                                    "Hard Disk Controller", "--setuuid", "", "--medium", ""}));
}

// Blanks the callers leave at the end, or twice, stay in the line that is
// shown but make no argument.
TEST(VboxCommand, BlanksShowInTheLineOnly) {
    const struct {
        const char* written;
        Words words;
    } cases[] = {
        {"", {"VBoxManage", "-q"}},
        {"list vms ", {"VBoxManage", "-q", "list", "vms"}},
        {"a  \"b c\"d\te\n", {"VBoxManage", "-q", "a", "b cd", "e"}},
        // An unclosed quote runs to the end of the line.
        {"\"unterminated 'x' ", {"VBoxManage", "-q", "unterminated 'x' "}},
        // Outside quotes a backslash is an ordinary character.
        {"a\\\"b c\"", {"VBoxManage", "-q", "a\\b c"}},
    };
    for (const auto& c : cases) {
        const VBM_COMMAND command{std::string(c.written)};
        EXPECT_EQ(command.line(), std::string("VBoxManage -q ") + c.written);
        EXPECT_EQ(command.arguments(), c.words) << c.written;
    }
}

}  // namespace
