// Finding a folder's entry without regard to case: small folders are listed at each question,
// large ones are kept and must still see every change, by this process or by another.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "testlib/test_support.h"
#include "vrex/folder_spellings.h"

namespace {

using vrex::FolderSpellings;
using vrex_test::TempDir;

// Other entries, so that the folder is kept or not as the test needs.
void Fill(const std::string& folder, unsigned count) {
    for (unsigned i = 0; i < count; ++i)
        vrex_test::WriteFileBytes(folder + "/n" + std::to_string(i) + ".vdl", "");
}

// The spelling found, or "status <n>".
std::string Found(FolderSpellings& spellings, const std::string& folder, const std::string& name) {
    std::string spelling;
    DWORD status = spellings.Find(folder, name, &spelling);
    return status == ERROR_SUCCESS ? spelling : "status " + std::to_string(status);
}

bool Rename(const std::string& from, const std::string& to) {
    return std::rename(from.c_str(), to.c_str()) == 0;
}

VREX_TEST_CHILD(spellings_make_file) {
    vrex_test::WriteFileBytes(args.at(0), "");
    return 0;
}

class FolderSpellingsTest : public ::testing::TestWithParam<unsigned> {};

TEST_P(FolderSpellingsTest, FindsTheFirstSpellingInByteOrderAfterEveryChange) {
    TempDir dir, elsewhere;
    const std::string& folder = dir.Path();
    Fill(folder, GetParam());
    FolderSpellings spellings;
    EXPECT_EQ("status 2", Found(spellings, folder, "{ab}.vdl"));

    vrex_test::WriteFileBytes(dir.File("{Ab}.vdl"), "");
    EXPECT_EQ("{Ab}.vdl", Found(spellings, folder, "{ab}.VDL"));
    vrex_test::WriteFileBytes(dir.File("{AB}.vdl"), "");  // 'B' sorts before 'b'
    EXPECT_EQ("{AB}.vdl", Found(spellings, folder, "{ab}.vdl"));
    ASSERT_EQ(0, ::unlink(dir.File("{AB}.vdl").c_str()));
    EXPECT_EQ("{Ab}.vdl", Found(spellings, folder, "{ab}.vdl"));
    ASSERT_TRUE(Rename(dir.File("{Ab}.vdl"), dir.File("{aB}.vdl")));
    EXPECT_EQ("{aB}.vdl", Found(spellings, folder, "{ab}.vdl"));
    ASSERT_TRUE(Rename(dir.File("{aB}.vdl"), elsewhere.File("{aB}.vdl")));
    EXPECT_EQ("status 2", Found(spellings, folder, "{ab}.vdl"));
    ASSERT_TRUE(Rename(elsewhere.File("{aB}.vdl"), dir.File("{AB}.VDL")));
    EXPECT_EQ("{AB}.VDL", Found(spellings, folder, "{ab}.vdl"));
    ASSERT_EQ(0, ::mkdir(dir.File("{CD}").c_str(), 0755));  // folders are entries too
    EXPECT_EQ("{CD}", Found(spellings, folder, "{cd}"));

    vrex_test::ChildProcess child("spellings_make_file", {dir.File("{E0}.vdl")});
    ASSERT_EQ(0, child.Wait());
    EXPECT_EQ("{E0}.vdl", Found(spellings, folder, "{e0}.vdl"));
}

INSTANTIATE_TEST_SUITE_P(SmallAndKept, FolderSpellingsTest,
                         ::testing::Values(3u, FolderSpellings::kKeptFrom + 8));

TEST(FolderSpellingsKeptTest, AFolderReplacedUnderItsPathIsListedAnew) {
    // The folder moved away (its watch hears of it), or a folder above it renamed (its watch
    // hears nothing), and a new folder made under the same path.
    for (bool parentMoved : {false, true}) {
        SCOPED_TRACE(parentMoved ? "parent renamed" : "folder renamed");
        TempDir dir;
        ASSERT_EQ(0, ::mkdir(dir.File("a").c_str(), 0755));
        const std::string folder = dir.File("a/logs");
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        Fill(folder, FolderSpellings::kKeptFrom + 8);
        vrex_test::WriteFileBytes(folder + "/{X}.vdl", "");
        FolderSpellings spellings;
        EXPECT_EQ("{X}.vdl", Found(spellings, folder, "{x}.vdl"));
        EXPECT_EQ("{X}.vdl", Found(spellings, folder, "{x}.vdl"));

        if (parentMoved) {
            ASSERT_TRUE(Rename(dir.File("a"), dir.File("b")));
            ASSERT_EQ(0, ::mkdir(dir.File("a").c_str(), 0755));
        } else {
            ASSERT_TRUE(Rename(folder, dir.File("a/old")));
        }
        ASSERT_EQ(0, ::mkdir(folder.c_str(), 0755));
        vrex_test::WriteFileBytes(folder + "/{x}.VDL", "");
        EXPECT_EQ("{x}.VDL", Found(spellings, folder, "{X}.vdl"));
    }
}

TEST(FolderSpellingsKeptTest, AForkedChildTakesNoNoticeFromItsParent) {
    TempDir dir;
    const std::string& folder = dir.Path();
    Fill(folder, FolderSpellings::kKeptFrom + 8);
    FolderSpellings spellings;
    EXPECT_EQ("status 2", Found(spellings, folder, "{p}.vdl"));  // now kept

    int go[2], done[2];
    ASSERT_EQ(0, ::pipe(go));
    ASSERT_EQ(0, ::pipe(done));
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        char c;
        if (::read(go[0], &c, 1) != 1) ::_exit(10);
        // Reading the queue it shares with the parent would take the parent's notice away.
        const bool seen = Found(spellings, folder, "{p}.vdl") == "{P}.vdl";
        ::_exit(::write(done[1], "x", 1) == 1 && seen ? 0 : 11);
    }
    vrex_test::WriteFileBytes(dir.File("{P}.vdl"), "");
    ASSERT_EQ(1, ::write(go[1], "x", 1));
    char c;
    ASSERT_EQ(1, ::read(done[0], &c, 1));
    int status = 0;
    ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ("{P}.vdl", Found(spellings, folder, "{p}.vdl"));
    for (int fd : {go[0], go[1], done[0], done[1]}) ::close(fd);
}

}  // namespace
