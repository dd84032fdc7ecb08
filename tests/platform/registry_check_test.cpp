// Checking a hive's text: each kind of problem with its line and reason, every problem of a file
// rather than the first, and nothing for a hive that reads.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "vrex/registry_check.h"

namespace {

// Feeds hive texts straight to vrex::CheckRegistryText, without a file, and compares the problems
// it returns. One table pairs each text with the line and the start of the reason of its single
// problem; a longer text then mixes good and bad lines to see which are reported, and a last list
// must give none. Lines are counted from 1.
struct Case {
    const char* text;
    std::size_t line;
    const char* reason;  // the start of the reason
};

TEST(RegistryCheckTest, EachProblemHasItsLineAndReason) {
    const Case cases[] = {
        {"REGEDIT5\n[HKEY_LOCAL_MACHINE\\A]\n", 1, "the file does not start with the header"},
        {"\n\n[HKEY_LOCAL_MACHINE\\A]\n", 3, "the file does not start with the header"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nREGEDIT4\n", 3, "a second header line"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nWindows Registry Editor Version 5.00\n", 3,
         "a second header line"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"open\n", 3, "an unterminated string"},
        // A folder written as in a Windows path: the last backslash hides the closing quote.
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"C:\\data\\\"\n", 3,
         "an unterminated string (only \\\\ and \\\" are escapes"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=\"x\" trailing\n", 3,
         "text after the closing quote"},
        {"REGEDIT4\n\n[HKEY_NOWHERE\\A]\n", 3, "a key outside the known roots"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A\n", 2, "a key line that does not end with ']'"},
        {"REGEDIT4\n[-HKEY_LOCAL_MACHINE]\n", 2, "a root key cannot be removed"},
        {"REGEDIT4\n\"v\"=\"x\"\n", 2, "a value before the first key"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\nv=\"x\"\n", 3, "a line that is no key, value"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"\n", 3, "a value name without '='"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=dword:123456789\n", 3, "a dword that is not"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,,02\n", 3, "hex data that is not"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex(zz):01\n", 3, "a hex(type) that is not"},
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=string\n", 3, "data that is no quoted"},
        // A continued value is reported at the line it starts on.
        {"REGEDIT4\n[HKEY_LOCAL_MACHINE\\A]\n\"v\"=hex:01,\\\n  zz\n", 3, "hex data that is not"},
    };
    for (const Case& c : cases) {
        const std::vector<vrex::RegistryProblem> problems = vrex::CheckRegistryText(c.text);
        // Stops the test if there is no problem, because the lines below index the first one.
        ASSERT_EQ(problems.size(), 1u) << c.text;
        EXPECT_EQ(problems[0].line, c.line) << c.text;
        // Compared as a prefix, so the table need not repeat the rest of the message.
        EXPECT_EQ(problems[0].reason.rfind(c.reason, 0), 0u) << c.text << problems[0].reason;
    }
}

TEST(RegistryCheckTest, EveryProblemIsReportedOnceAndValuesUnderABadKeyAreNotRepeated) {
    const std::string text =
        "REGEDIT4\n"                     // 1
        "[HKEY_LOCAL_MACHINE\\Good]\n"   // 2
        "\"a\"=\"open\n"                 // 3
        "REGEDIT4\n"                     // 4
        "[HKEY_NOWHERE\\Bad]\n"          // 5
        "\"b\"=\"under the bad key\"\n"  // 6
        "[HKEY_CURRENT_USER\\Fine]\n"    // 7
        "\"c\"=dword:1\n"                // 8
        "\"d\"=dword:nope\n";            // 9
    const std::vector<vrex::RegistryProblem> problems = vrex::CheckRegistryText(text);
    ASSERT_EQ(problems.size(), 4u);
    EXPECT_EQ(problems[0].line, 3u);
    EXPECT_EQ(problems[1].line, 4u);
    EXPECT_EQ(problems[2].line, 5u);
    EXPECT_EQ(problems[3].line, 9u);
}

TEST(RegistryCheckTest, AHiveThatReadsHasNoProblems) {
    // The texts are an empty one, blank lines, a bare header, a byte order mark with CRLF line
    // ends, and one with a comment, a continued hex value and a removal line. A text with nothing
    // in it needs no header.
    for (const char* text :
         {"", "\n\n", "REGEDIT4\n", "\xEF\xBB\xBFREGEDIT4\r\n[HKEY_USERS\\x]\r\n@=\"y\"\r\n",
          "REGEDIT4\n; note\n[HKEY_CLASSES_ROOT\\CLSID]\n\"v\"=hex:01,\\\n  02\n\"w\"=-\n"}) {
        EXPECT_TRUE(vrex::CheckRegistryText(text).empty()) << text;
    }
}

}  // namespace
