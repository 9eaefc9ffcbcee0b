// The kernel walk's memory of earlier names: which prefixes it finds, which
// entry wins, what survives a full table, and where it guesses a link.
#include "kernel_hints.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <string>

#include "kernel_hints_internal.hpp"

namespace {

KernelHint find(const std::string &name)
{
    return kernel_hints_find(name.c_str(), name.size());
}

// "link 5", "give up 5" or "none".
std::string describe(KernelHint hint)
{
    switch (hint.kind) {
    case KernelHintKind::NONE:
        return "none";
    case KernelHintKind::LINK:
        return "link " + std::to_string(hint.prefix_len);
    case KernelHintKind::GIVE_UP:
        return "give up " + std::to_string(hint.prefix_len);
    case KernelHintKind::SPLICED:
        break;
    }
    return "?";
}

void note_link(const std::string &prefix)
{
    kernel_hints_note_link(prefix.c_str(), prefix.size());
}

class KernelHints : public testing::Test {
protected:
    void SetUp() override { kernel_hints_clear(); }
    void TearDown() override { kernel_hints_clear(); }
};

TEST_F(KernelHints, PrefixesEndAtComponents)
{
    EXPECT_EQ(describe(find("/a/l/x")), "none");
    note_link("/a/l");
    struct Row {
        const char *name;
        const char *want;
    };
    const Row rows[] = {
        {"/a/l", "link 4"},
        {"/a/l/", "link 4"},
        {"/a/l//x/y", "link 4"},
        {"/a/lx", "none"},
        {"/a/l.", "none"},
        {"/a", "none"},
        {"//a/l", "none"},      // the text, not the file, is remembered
        {"a/l", "none"},        // and only of absolute names
        {"", "none"},
    };
    for (const Row &row : rows)
        EXPECT_EQ(describe(find(row.name)), row.want) << row.name;
}

TEST_F(KernelHints, TheShortestLinkAndAnyGivingUpWin)
{
    note_link("/a/b/c");
    note_link("/a/b");
    EXPECT_EQ(describe(find("/a/b/c/d")), "link 4");
    const std::string gave_up = "/a/b/c/d//";
    kernel_hints_note_give_up(gave_up.c_str(), gave_up.size());
    EXPECT_EQ(describe(find("/a/b/c/d")), "give up 8");
    EXPECT_EQ(describe(find("/a/b/c/d/e")), "give up 8");
    EXPECT_EQ(describe(find("/a/b/c/e")), "link 4");
    // Nothing but slashes, or a name that is not absolute, is not recorded.
    kernel_hints_note_give_up("//", 2);
    kernel_hints_note_give_up("a", 1);
    EXPECT_EQ(describe(find("/x")), "none");
    EXPECT_EQ(describe(find("/a")), "none");
    kernel_hints_forget("/a/b", 4);
    EXPECT_EQ(describe(find("/a/b/c/e")), "link 6");
    kernel_hints_forget("/a/b/c", 6);
    kernel_hints_forget("/a/b/c/d", 8);
    EXPECT_EQ(describe(find("/a/b/c/d")), "none");
    // Forgetting what is not there changes nothing.
    kernel_hints_forget("/q", 2);
    note_link("/q");
    EXPECT_EQ(describe(find("/q/r")), "link 2");
}

// The table holds KERNEL_HINT_SLOTS entries. Prefixes that names keep
// finding outlive many more that are recorded once and never found again.
TEST_F(KernelHints, UsedEntriesOutliveAFlood)
{
    const std::string popular[] = {"/usr/lib", "/bin", "/t/rlink", "/t/usr0/alink"};
    for (const std::string &p : popular)
        note_link(p);
    for (std::size_t i = 0; i < 4 * KERNEL_HINT_SLOTS; ++i) {
        note_link("/flood/" + std::to_string(i) + "/l");
        for (const std::string &p : popular)
            ASSERT_EQ(describe(find(p + "/x")), "link " + std::to_string(p.size())) << p << ", " << i;
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < 4 * KERNEL_HINT_SLOTS; ++i)
        kept += find("/flood/" + std::to_string(i) + "/l").kind == KernelHintKind::LINK;
    EXPECT_LE(kept, KERNEL_HINT_SLOTS - 4);
    EXPECT_GE(kept, KERNEL_HINT_SLOTS / 2);
}

// Where a name that passed a link most likely met it, from the kernel's
// answer for the name.
TEST(KernelHintsGuess, WhereTheLinkWas)
{
    struct Row {
        const char *name;
        const char *answer;
        const char *link; // the prefix guessed, "" for none
    };
    const Row rows[] = {
        // Merged /usr: the link is where the two first differ.
        {"/bin/ls", "/usr/bin/ls", "/bin"},
        {"/lib64/ld.so", "/usr/lib64/ld.so", "/lib64"},
        // A link to a directory elsewhere: before what the two share at
        // their end.
        {"/t/a/b/rlink/c/f", "/t/x/y/z/c/f", "/t/a/b/rlink"},
        {"/t/a/alink/f", "/t/q/f", "/t/a/alink"},
        {"/t/a/alink/f/", "/t/q/f", "/t/a/alink"},
        // A link to a file: the last component.
        {"/usr/bin/python3", "/usr/bin/python3.11", "/usr/bin/python3"},
        {"/t/a/b/rfile", "/t/x/y/file1.txt", "/t/a/b/rfile"},
        // A directory link and then a file link: the directories tell.
        {"/lib/x86_64/libz.so.1", "/usr/lib/x86_64/libz.so.1.3", "/lib"},
        // Shorter: a link to ".".
        {"/t/d/self/f", "/t/d/f", "/t/d/self"},
        {"/t/d/up", "/t", "/t/d/up"},
        {"/t/d/self", "/t/d", "/t/d/self"},
        // No guess.
        {"/t/d/f", "/t/d/f", ""},
        {"/t/d", "/t/d/f", ""},
        {"/t/./l/f", "/x/f", ""},
        {"/t/l/../f", "/x/f", ""},
        {"/t/l/..", "/x", ""},
        {"/t//l/f", "/x/f", ""},
        {"/t/l", "/", "/t/l"},
    };
    for (const Row &row : rows) {
        const std::size_t n = kernel_hints_link_guess(row.name, strlen(row.name), row.answer,
                                                      strlen(row.answer));
        EXPECT_EQ(std::string(row.name, n), row.link) << row.name << " -> " << row.answer;
    }
}

} // namespace
