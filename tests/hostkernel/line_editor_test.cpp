// The editing of a typed line: settings and typed bytes in, echo and handed-over
// lines out. What is shown and what the image gets must never disagree.
#include <gtest/gtest.h>
#include <wchar.h>

#include <clocale>
#include <optional>
#include <string>
#include <vector>

#include "console/char_width.h"
#include "console/line_editor.h"

namespace {

// Characters of each width, as UTF-8.
const std::string SUN = "\xe6\x97\xa5";         // U+65E5, wide
const std::string BOOK = "\xe6\x9c\xac";        // U+672C, wide
const std::string GRIN = "\xf0\x9f\x98\x80";    // U+1F600, an emoji: wide
const std::string ACUTE = "\xcc\x81";           // U+0301, a combining accent: zero-width
const std::string ZERO_SPACE = "\xe2\x80\x8b";  // U+200B, a format character: zero-width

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

// The line begins at column, or after prompt where there is one.
Typed type(const std::string& bytes, hk::EditKeys keys, size_t limit, size_t column,
           const std::optional<std::string>& prompt = std::nullopt) {
    hk::LineEditor editor(keys, limit);
    if (prompt) editor.start_after(*prompt);
    else editor.start_at(column);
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
    std::optional<std::string> prompt = std::nullopt;  // instead of column
};

TEST(LineEditor, ShowsWhatTheLineHoldsAndHandsOverWhatWasShown) {
    const Case cases[] = {
        {"plain", "pwd\n", "pwd", {"pwd\n"}},
        {"arrow keys are control bytes", "ls\x1b[Dx\n", "ls^[[Dx", {"ls\x1b[Dx\n"}},
        {"erase", "pwx\x7f" "d\n", "pwx" + rubs(1) + "d", {"pwd\n"}},
        {"erase at the line's start", "\x7f\x7fx\n", "x", {"x\n"}},
        {"erase a two-byte character", "\xc3\xa9\x7fpwd\n", "\xc3\xa9" + rubs(1) + "pwd", {"pwd\n"}},
        {"erase a four-byte character", "a\xf0\x9f\x98\x80\x7f\n", "a\xf0\x9f\x98\x80" + rubs(2), {"a\n"}},
        {"erase a wide character rubs out its two columns", "cat " + SUN + "\x7fx\n", "cat " + SUN + rubs(2) + "x",
         {"cat x\n"}},
        {"erase a three-byte character one column wide", "a\xe2\x82\xac\x7f\n", "a\xe2\x82\xac" + rubs(1), {"a\n"}},
        // Erase takes one code point, as Linux does; the letter the accent joined is written again without it.
        {"erase a combining accent", "cat e" + ACUTE + "\x7fx\n", "cat e" + ACUTE + "\be" + "x", {"cat ex\n"}},
        {"erase an accent on a wide character", SUN + ACUTE + "\x7f\n", SUN + ACUTE + "\b\b" + SUN, {SUN + "\n"}},
        {"erase the second of two accents", "e" + ACUTE + ACUTE + "\x7f\n", "e" + ACUTE + ACUTE + "\be" + ACUTE,
         {"e" + ACUTE + "\n"}},
        {"erase an accent, then its letter", "e" + ACUTE + "\x7f\x7f\n", "e" + ACUTE + "\be" + rubs(1), {"\n"}},
        {"erase a zero-width character that joined nothing of the line", ZERO_SPACE + "\x7fx\n", ZERO_SPACE + "x",
         {"x\n"}},
        // What the erased character was drawn on is written again: a tab's last blank, a ^X's letter.
        {"erase a zero-width character after a tab", "\t" + ZERO_SPACE + "\x7f\n", "\t" + ZERO_SPACE + "\b ", {"\t\n"}},
        {"erase an accent after a tab", "a\t" + ACUTE + "\x7f\n", "a\t" + ACUTE + "\b ", {"a\t\n"}},
        {"erase the second of two accents after a tab", "\t" + ACUTE + ACUTE + "\x7f\n",
         "\t" + ACUTE + ACUTE + "\b " + ACUTE, {"\t" + ACUTE + "\n"}},
        {"erase an accent after a control byte", "\x01" + ACUTE + "\x7f\n", "^A" + ACUTE + "\bA", {"\x01\n"}},
        {"erase an accent after a control byte shown raw", "\x01" + ACUTE + "\x7f\n", "\x01" + ACUTE, {"\x01\n"},
         keys_with([](hk::EditKeys& k) { k.echo_control = false; })},
        // At the line's start, the prompt's last character is written again, where its cells are known.
        {.name = "erase an accent at the line's start after a prompt",
         .typed = ACUTE + "\x7fx\n",
         .echo = ACUTE + "\b>" + "x",
         .lines = {"x\n"},
         .prompt = "$>"},
        {.name = "erase an accent at the line's start after a wide prompt",
         .typed = ACUTE + ACUTE + "\x7f\n",
         .echo = ACUTE + ACUTE + "\b\b" + SUN + ACUTE,
         .lines = {ACUTE + "\n"},
         .prompt = "> " + SUN},
        {.name = "erase an accent at the line's start after a prompt with an accent",
         .typed = ACUTE + "\x7f\n",
         .echo = ACUTE + "\be" + ACUTE,
         .lines = {"\n"},
         .prompt = "e" + ACUTE},
        {.name = "erase an accent at the line's start after a prompt ending in a tab",
         .typed = ACUTE + "\x7f\n",
         .echo = ACUTE + "\b ",
         .lines = {"\n"},
         .prompt = "#\t"},
        {.name = "a prompt with an escape sequence is not written again",
         .typed = ACUTE + "\x7f\n",
         .echo = ACUTE,
         .lines = {"\n"},
         .prompt = "\x1b[1m#\x1b[0m"},
        {.name = "an empty prompt", .typed = ACUTE + "\x7f\n", .echo = ACUTE, .lines = {"\n"}, .prompt = ""},
        {"a tab after a wide character", SUN + "\tb\x7f\x7f\n", SUN + "\tb" + rubs(1) + "\b\b\b\b", {SUN + "\n"}},
        {"a tab after an emoji and an accent", "e" + ACUTE + GRIN + "\t\x7f\n", "e" + ACUTE + GRIN + "\t\b\b\b",
         {"e" + ACUTE + GRIN + "\n"}},
        {.name = "a tab after a prompt with a wide character",
         .typed = "a\tb\x7f\x7f\n",
         .echo = "a\tb" + rubs(1) + "\b\b\b",  // "日> " ends at column 4: the tab took columns 5 to 7
         .lines = {"a\n"},
         .column = hk::columns_of(SUN + "> ")},
        {"a sequence that does not decode counts its lead byte", "\xe6\x97" "a\x7f\x7f\n",
         "\xe6\x97" "a" + rubs(1) + "\b\xe6\x97" + rubs(1), {"\n"}},
        {"an overlong sequence counts its lead byte", "\xe0\x80\xaf\x7f\n", "\xe0\x80\xaf" + rubs(1), {"\n"}},
        // The lead byte is written again after the erase, so that its continuation joins it on the screen too.
        {"erase back to a lead byte typed alone", "\xe6" "x\x7f\x97\xa5\x7f\n",
         "\xe6" "x" + rubs(1) + "\b\xe6" + "\x97\xa5" + rubs(2), {"\n"}},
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
        {"word erase over wide characters", "cat " + SUN + BOOK + "\x17x\n", "cat " + SUN + BOOK + rubs(4) + "x",
         {"cat x\n"}},
        {"word erase over an accented word", "x e" + ACUTE + "t\x17\n", "x e" + ACUTE + "t" + rubs(1) + "\be" + rubs(1),
         {"x \n"}},
        {"kill wide characters", SUN + GRIN + "\x15\n", SUN + GRIN + rubs(4), {"\n"}},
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
        Typed got = type(c.typed, c.keys, c.limit, c.column, c.prompt);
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

// The echo leaves the cursor where the line drawn again (after a stop, say) ends:
// at the column its characters' widths add up to after the prompt "# ".
TEST(LineEditor, EchoEndsWhereTheLineDrawnAgainEnds) {
    const struct {
        std::string typed, shown;
        size_t column;
    } cases[] = {
        {SUN + BOOK + "\x7f", SUN, 4},
        {"e" + ACUTE + "\x7f", "e", 3},
        {SUN + ACUTE + ACUTE + "\x7f", SUN + ACUTE, 4},
        {SUN + "\tb\x7f\x7f", SUN, 4},
        {"x " + SUN + GRIN + "\x17", "x ", 4},
        {"\xe6" "x\x7f\x97\xa5", SUN, 4},
    };
    for (const auto& c : cases) {
        hk::LineEditor editor(hk::EditKeys{}, 64);
        editor.start_at(2);
        std::string echo;
        for (char b : c.typed) editor.type(static_cast<uint8_t>(b), echo);
        EXPECT_EQ(editor.shown(), c.shown) << c.typed;
        EXPECT_EQ(hk::columns_of("# " + echo), c.column) << c.typed;
        EXPECT_EQ(hk::columns_of("# " + editor.shown()), c.column) << c.typed;
    }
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

TEST(LineEditor, ColumnsOfOutputCountWideAndZeroWidthCharacters) {
    const std::pair<std::string, size_t> cases[] = {
        {SUN + BOOK, 4},
        {GRIN, 2},
        {"e" + ACUTE, 1},
        {ZERO_SPACE, 0},
        {SUN + "> ", 4},
        {SUN + "\t", 8},
        {SUN + "ab\b\b" + ACUTE, 2},
        {"\xe6\x97", 1},           // a sequence cut short: its lead byte
        {"\xc0\xaf", 1},           // overlong
        {"\xed\xa0\x80", 1},       // a surrogate
        {"\xf4\x90\x80\x80", 1},   // past U+10FFFF
        {"\xf8\x9f\x98\x80", 1},   // a byte that begins no sequence
        {"\x80\x80", 0},           // continuation bytes alone
        {SUN + "\x80", 2},          // a stray continuation byte after a character
    };
    for (const auto& [text, columns] : cases) EXPECT_EQ(hk::columns_of(text), columns) << text;
}

bool is_control(char32_t cp) { return cp < 0x20 || (cp >= 0x7f && cp < 0xa0); }

// The table against the C library's wcwidth under a UTF-8 locale, at every code
// point both give a width for: the library gives none (-1) for unassigned code
// points, surrogates, U+2028 and U+2029; controls are the line editor's to show.
// Private-use code points count 1 in both. The comparison needs the library's
// data to be of the table's Unicode version: 14.0 has U+1FAE0 (wide), 15.0 adds
// U+1FAE8; code points assigned later would differ from the table's count of 1.
TEST(LineEditor, CharacterWidthsAreTheCLibrarysUnderAUtf8Locale) {
    const std::string before = std::setlocale(LC_ALL, nullptr);
    if (!std::setlocale(LC_ALL, "C.UTF-8")) GTEST_SKIP() << "the C.UTF-8 locale is missing";
    const bool same_version = wcwidth(0x1fae0) == 2 && wcwidth(0x1fae8) == -1;
    size_t compared = 0;
    std::vector<char32_t> differ;
    for (char32_t cp = 0; cp <= 0x10ffff && same_version; cp++) {
        int theirs = wcwidth(static_cast<wchar_t>(cp));
        if (theirs < 0 || is_control(cp)) continue;
        compared++;
        if (hk::char_width(cp) != static_cast<size_t>(theirs) && differ.size() < 20) differ.push_back(cp);
    }
    std::setlocale(LC_ALL, before.c_str());
    if (!same_version)
        GTEST_SKIP() << "the C library's Unicode data is not version " << hk::CHAR_WIDTH_UNICODE_VERSION
                     << ", the table's";
    EXPECT_GT(compared, 140000u);
    for (char32_t cp : differ) ADD_FAILURE() << "U+" << std::hex << static_cast<uint32_t>(cp);
}

TEST(LineEditor, CharacterWidthsOfEachKind) {
    const std::pair<char32_t, size_t> cases[] = {
        {'a', 1},     {0xe9, 1},    {0x20ac, 1},  {0x65e5, 2},  {0x1f600, 2}, {0xff21, 2},   // fullwidth A
        {0x0301, 0},  {0x20dd, 0},  {0x200b, 0},  {0x200d, 0},  {0xfe0f, 0},  {0xe0100, 0},  // Mn, Me, Cf
        {0x1160, 0},  {0x00ad, 1},  {0x0600, 1},  {0xe000, 1},  {0x10ffff, 1}, {0x3000, 2},
    };
    for (const auto& [cp, width] : cases) EXPECT_EQ(hk::char_width(cp), width) << std::hex << static_cast<uint32_t>(cp);
}

}  // namespace
