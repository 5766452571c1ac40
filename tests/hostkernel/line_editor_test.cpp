// The editing of a typed line: settings and typed bytes in, echo and handed-over
// lines out. What is shown and what the image gets must never disagree.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "console/line_editor.h"

namespace {

constexpr std::string_view RUB = "\b \b";

std::string rubs(int n) {
    std::string s;
    for (int i = 0; i < n; i++) s += RUB;
    return s;
}

struct Typed {
    std::string echo;
    std::vector<std::string> lines;  // "<end>" for end of input on an empty line
};

Typed type(const std::string& bytes, hk::EditKeys keys, size_t limit, size_t column) {
    hk::LineEditor editor(keys, limit);
    editor.start_at(column);
    Typed out;
    for (char c : bytes) {
        auto event = editor.type(static_cast<uint8_t>(c), out.echo);
        if (event == hk::LineEditor::Event::Line) out.lines.push_back(editor.take_line());
        if (event == hk::LineEditor::Event::EndOfInput) out.lines.push_back("<end>");
    }
    return out;
}

hk::EditKeys keys_with(void (*change)(hk::EditKeys&)) {
    hk::EditKeys keys;
    change(keys);
    return keys;
}

struct Case {
    const char* name;
    std::string typed;
    std::string echo;
    std::vector<std::string> lines;
    hk::EditKeys keys = {};
    size_t limit = 64 * 1024;
    size_t column = 2;  // after the prompt "# "
};

TEST(LineEditor, ShowsWhatTheLineHoldsAndHandsOverWhatWasShown) {
    const Case cases[] = {
        {"plain", "pwd\n", "pwd", {"pwd\n"}},
        {"arrow keys are control bytes", "ls\x1b[Dx\n", "ls^[[Dx", {"ls\x1b[Dx\n"}},
        {"erase", "pwx\x7f" "d\n", "pwx" + rubs(1) + "d", {"pwd\n"}},
        {"erase at the line's start", "\x7f\x7fx\n", "x", {"x\n"}},
        {"erase a two-byte character", "\xc3\xa9\x7fpwd\n", "\xc3\xa9" + rubs(1) + "pwd", {"pwd\n"}},
        {"erase a four-byte character", "a\xf0\x9f\x98\x80\x7f\n", "a\xf0\x9f\x98\x80" + rubs(1), {"a\n"}},
        {"erase a control byte as wide as shown", "ls\x1b\x7f\n", "ls^[" + rubs(2), {"ls\n"}},
        {"erase a tab back to its column", "a\tb\x7f\x7f\n", "a\tb" + rubs(1) + "\b\b\b\b\b", {"a\n"}},
        {.name = "erase a tab back to its column on a line without a prompt",
         .typed = "a\tb\x7f\x7f\n",
         .echo = "a\tb" + rubs(1) + std::string(7, '\b'),  // the tab took columns 1 to 7
         .lines = {"a\n"},
         .column = 0},
        {"word erase", "pwd foo bar\x17\x17\n", "pwd foo bar" + rubs(3) + rubs(4), {"pwd \n"}},
        {"word erase stops at punctuation", "cd /a/bc\x17\n", "cd /a/bc" + rubs(2), {"cd /a/\n"}},
        {"word erase takes blanks and the word before", "ls  \x17\n", "ls  " + rubs(4), {"\n"}},
        {"word erase takes underscores and digits with the letters", "cd my_dir2\x17\n", "cd my_dir2" + rubs(7), {"cd \n"}},
        {"word erase stops at a dash but not at an underscore", "a-b_c\x17\n", "a-b_c" + rubs(3), {"a-\n"}},
        {"word erase keeps a non-ASCII word whole", "x \xc3\xa9t\xc3\xa9\x17\n", "x \xc3\xa9t\xc3\xa9" + rubs(3), {"x \n"}},
        {"kill", "xyz\x15pwd\n", "xyz" + rubs(3) + "pwd", {"pwd\n"}},
        {"kill a control byte", "a\x01\x15\n", "a^A" + rubs(3), {"\n"}},
        {"literal next quotes kill", "ab\x16\x15\n", "ab^\b^U", {"ab\x15\n"}},
        {"literal next quotes erase", "a\x16\x7f\n", "a^\b^?", {"a\x7f\n"}},
        {"literal next quotes the line end", "a\x16\nb\n", "a^\b^Jb", {"a\nb\n"}},
        {"end of input on an empty line", "\x04", "", {"<end>"}},
        {"end of input hands over the line as it is", "ab\x04", "ab", {"ab"}},
        {"a line at the limit goes in pieces", "abcdefghij\n", "abcdefghij", {"abcd", "efgh", "ij\n"}, {}, 4},
        {"erase stops at a handed-over piece", "abcde\x7f\x7f\n", "abcde" + rubs(1), {"abcd", "\n"}, {}, 4},
        {"a piece ends before a character it would cut", "abc\xc3\xa9\x7f\n", "abc\xc3\xa9" + rubs(1),
         {"abc", "\n"}, {}, 4},
        {"the terminal's own erase key", "pwx\x08" "d\x7f\n", "pwx" + rubs(1) + "d^?", {"pwd\x7f\n"},
         keys_with([](hk::EditKeys& k) { k.erase = 0x08; })},
        {"a disabled key is a byte like any other", "pwd\x17\n", "pwd^W", {"pwd\x17\n"},
         keys_with([](hk::EditKeys& k) { k.word_erase = 0; })},
        {"end of line", "ab;cd\n", "ab;cd", {"ab;", "cd\n"}, keys_with([](hk::EditKeys& k) { k.end_of_line = ';'; })},
        {"no echo", "pwx\x7f" "d\n", "", {"pwd\n"}, keys_with([](hk::EditKeys& k) { k.echo = false; })},
        {"control bytes shown raw", "a\x1b\x7f\n", "a\x1b", {"a\n"},
         keys_with([](hk::EditKeys& k) { k.echo_control = false; })},
    };
    for (const Case& c : cases) {
        Typed got = type(c.typed, c.keys, c.limit, c.column);
        EXPECT_EQ(got.echo, c.echo) << c.name;
        EXPECT_EQ(got.lines, c.lines) << c.name;
    }
}

TEST(LineEditor, DrawsTheLineAgainAsItWasShown) {
    hk::LineEditor editor(hk::EditKeys{}, 64);
    std::string echo;
    for (char c : std::string("ls\x1b[D\t\xc3\xa9\x7fx")) editor.type(static_cast<uint8_t>(c), echo);
    EXPECT_EQ(editor.shown(), "ls^[[D\tx");
}

TEST(LineEditor, TakesItsKeysFromTheTerminalsSettings) {
    termios t{};
    t.c_cc[VERASE] = 0x08;
    t.c_cc[VKILL] = 0x18;
    t.c_cc[VWERASE] = 0x17;
    t.c_cc[VLNEXT] = 0x16;
    t.c_cc[VEOF] = 0x01;
    t.c_cc[VINTR] = 0x07;
    t.c_lflag = ECHO | ECHOCTL | IEXTEN;
    hk::EditKeys keys = hk::edit_keys(t);
    EXPECT_EQ(keys.erase, 0x08);
    EXPECT_EQ(keys.kill, 0x18);
    EXPECT_EQ(keys.word_erase, 0x17);
    EXPECT_EQ(keys.literal_next, 0x16);
    EXPECT_EQ(keys.end_of_input, 0x01);
    EXPECT_EQ(keys.interrupt, 0x07);
    EXPECT_TRUE(keys.echo && keys.echo_control);
    // Without IEXTEN, as in Linux, word erase and literal-next are plain bytes.
    t.c_cc[VEOL2] = ';';
    t.c_lflag = ECHO;
    keys = hk::edit_keys(t);
    EXPECT_EQ(keys.word_erase, 0);
    EXPECT_EQ(keys.literal_next, 0);
    EXPECT_EQ(keys.end_of_line2, 0);
    EXPECT_FALSE(keys.echo_control);
}

TEST(LineEditor, ColumnsOfOutputCountCharactersAndTabStops) {
    EXPECT_EQ(hk::columns_of("# "), 2u);
    EXPECT_EQ(hk::columns_of("\xc3\xa9t\xc3\xa9"), 3u);
    EXPECT_EQ(hk::columns_of("ab\tc"), 9u);
    EXPECT_EQ(hk::columns_of("old\r> "), 2u);
    EXPECT_EQ(hk::columns_of("ab\b\x1b"), 1u);
}

}  // namespace
