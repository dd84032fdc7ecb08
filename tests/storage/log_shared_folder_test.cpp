// A log folder shared by a group: a neighbour may put anything under a log's name. The store and
// the exclusive delete refuse every name that is not a regular file, never follow a final link,
// and touch nothing through it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "log_fixtures.h"
#include "store_values.h"
#include "support/file_helpers.h"
#include "testlib/test_support.h"

namespace {

using namespace storage_test;

constexpr HRESULT kAccessDenied = static_cast<HRESULT>(0x80070005);

TEST(LogSharedFolderTest, ANameThatIsNotARegularFileIsRefusedAndNothingIsTouched) {
    Rec good;
    good.user = "private";
    // Damaged, so that a store that followed the link would copy it aside and cut it.
    const std::string damaged = good.Bytes() + Le32(0) + "\x05\x05";
    struct Case {
        const char* name;
        // Puts something under `log`; `elsewhere` is a folder outside the log folder.
        std::function<void(const std::string& log, const std::string& elsewhere)> plant;
    };
    const Case cases[] = {
        {"link to a damaged private file",
         [&](const std::string& log, const std::string& elsewhere) {
             vrex_test::WriteFileBytes(elsewhere + "/private.vdl", damaged);
             ::chmod((elsewhere + "/private.vdl").c_str(), 0600);
             ASSERT_EQ(0, ::symlink((elsewhere + "/private.vdl").c_str(), log.c_str()));
         }},
        {"link to another folder's sound log",
         [&](const std::string& log, const std::string& elsewhere) {
             vrex_test::WriteFileBytes(elsewhere + "/other.vdl", good.Bytes());
             ASSERT_EQ(0, ::symlink((elsewhere + "/other.vdl").c_str(), log.c_str()));
         }},
        {"relative link beside the log",
         [&](const std::string& log, const std::string&) {
             vrex_test::WriteFileBytes(log + ".real", damaged);
             ASSERT_EQ(0, ::symlink("{D}.vdl.real", log.c_str()));
         }},
        {"dangling link",
         [&](const std::string& log, const std::string& elsewhere) {
             ASSERT_EQ(0, ::symlink((elsewhere + "/none.vdl").c_str(), log.c_str()));
         }},
        {"link to a folder",
         [&](const std::string& log, const std::string& elsewhere) {
             ASSERT_EQ(0, ::symlink(elsewhere.c_str(), log.c_str()));
         }},
        {"FIFO", [&](const std::string& log,
                     const std::string&) { ASSERT_EQ(0, ::mkfifo(log.c_str(), 0666)); }},
        {"folder", [&](const std::string& log,
                       const std::string&) { ASSERT_EQ(0, ::mkdir(log.c_str(), 0777)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrex_test::TempDir shared, elsewhere;
        const std::string log = shared.File("{D}.vdl");
        c.plant(log, elsewhere.Path());
        const auto before = FolderEntries(shared.Path());
        const auto beforeElsewhere = FolderEntries(elsewhere.Path());

        CLogStore store;
        EXPECT_EQ(kAccessDenied, store.Open(log.c_str()));
        EXPECT_FALSE(store.IsOpen());
        EXPECT_EQ(kAccessDenied, store.Load(log.c_str()));
        // The exclusive delete that removes a dictionary's log.
        EXPECT_EQ(kAccessDenied, vrexlog::DeleteFileExclusiveStatus(log.c_str()));

        // Byte for byte, entry for entry, in both folders.
        EXPECT_EQ(before, FolderEntries(shared.Path()));
        EXPECT_EQ(beforeElsewhere, FolderEntries(elsewhere.Path()));
    }
}

// The log's bits, exactly, whatever the umask would give a new file.
TEST(LogSharedFolderTest, ACopyOfADamagedLogHasTheLogsPermissionBits) {
    const std::string damaged = Rec().Bytes() + Le32(0);
    const mode_t saved = ::umask(0);
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        ::umask(mask);
        for (mode_t mode : {mode_t{0600}, mode_t{0640}, mode_t{0660}, mode_t{0604}, mode_t{0644}}) {
            SCOPED_TRACE("umask " + std::to_string(mask) + ", log " + std::to_string(mode));
            vrex_test::TempDir dir;
            const std::string log = dir.File("{D}.vdl");
            vrex_test::WriteFileBytes(log, damaged);
            ASSERT_EQ(0, ::chmod(log.c_str(), mode));
            CLogStore store;
            ASSERT_EQ(S_OK, store.Open(log.c_str()));
            const std::vector<std::string> copies = DamagedCopies(log);
            ASSERT_EQ(1u, copies.size());
            struct stat st;
            ASSERT_EQ(0, ::lstat(copies[0].c_str(), &st));
            EXPECT_EQ(mode, st.st_mode & 07777) << std::oct << (st.st_mode & 07777);
            EXPECT_EQ(damaged, vrex_test::ReadFileBytes(copies[0]));
        }
    }
    ::umask(saved);
}

// A folder with the set-group-ID bit hands new files its group; the copy keeps the log's, or
// the log's group bits would open it to the folder's group.
TEST(LogSharedFolderTest, ACopyKeepsTheLogsGroupInASetGroupFolder) {
    vrex_test::TempDir dir;
    const gid_t folderGroup = ::getegid() + 4242;
    if (::chown(dir.Path().c_str(), static_cast<uid_t>(-1), folderGroup) != 0) {
        GTEST_SKIP() << "cannot give the folder another group";
    }
    ASSERT_EQ(0, ::chmod(dir.Path().c_str(), 02770));
    const std::string log = dir.File("{D}.vdl");
    vrex_test::WriteFileBytes(log, Rec().Bytes() + Le32(0));
    ASSERT_EQ(0, ::chown(log.c_str(), static_cast<uid_t>(-1), ::getegid()));
    ASSERT_EQ(0, ::chmod(log.c_str(), 0640));
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(log.c_str()));
    const std::vector<std::string> copies = DamagedCopies(log);
    ASSERT_EQ(1u, copies.size());
    struct stat st;
    ASSERT_EQ(0, ::lstat(copies[0].c_str(), &st));
    EXPECT_EQ(::getegid(), st.st_gid);
    EXPECT_EQ(0640u, st.st_mode & 07777);
}

// A program outside the platform layer (an editor) is not kept out by the share mode and may
// rewrite a log that a store holds. The store lists the records it counted at the open only at
// the first read or delete; if the file then no longer holds them, that read or delete fails and
// writes nothing, and nothing of the rewritten file is taken for a record. Bytes added behind the
// records are no record either: the next change cuts them away.
TEST(LogSharedFolderTest, ALogRewrittenUnderTheStoreBeforeItsFirstReadIsNotTakenForItsRecords) {
    Rec first, second;
    first.user = "first";
    second.user = "second";
    const std::string bytes = first.Bytes() + second.Bytes();
    const std::size_t at = first.Bytes().size();
    std::string deleted = bytes;
    deleted[at + 4] = '\0';
    std::string broken = bytes;
    broken.replace(at, 4, Le32(20));
    struct Case {
        const char* name;
        std::string rewritten;
        HRESULT hr;
    };
    const Case cases[] = {
        {"the second record marked deleted", deleted, E_FAIL},
        {"the second record's Length below 33", broken, E_FAIL},
        {"a record added behind them", bytes + Rec().Bytes(), S_OK},
    };
    for (const Case& c : cases) {
        for (bool remove : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (remove ? ", delete" : ", read"));
            vrex_test::TempDir dir;
            const std::string log = dir.File("{D}.vdl");
            vrex_test::WriteFileBytes(log, bytes);
            CLogStore store;
            ASSERT_EQ(S_OK, store.Open(log.c_str()));
            ASSERT_EQ(2, Count(store));
            vrex_test::WriteFileBytes(log, c.rewritten);
            Values v;
            EXPECT_EQ(c.hr, remove ? store.DeleteRecord(1) : Read(store, 1, &v));
            if (FAILED(c.hr)) {
                EXPECT_EQ(2, Count(store));
                EXPECT_EQ(c.rewritten, vrex_test::ReadFileBytes(log));
                // And again: a failed listing is not half kept.
                EXPECT_EQ(c.hr, Read(store, 0, &v));
            } else if (remove) {
                EXPECT_EQ(first.Bytes(), vrex_test::ReadFileBytes(log));
            } else {
                EXPECT_EQ(u"second", v.user);
            }
        }
    }
}

}  // namespace
