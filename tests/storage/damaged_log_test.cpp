// Opening a damaged log: the whole file is copied aside first, then cut where the damage begins,
// and the log opens on the sound records before it, ready for new ones.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "log_fixtures.h"
#include "storage/damaged_log.h"
#include "store_values.h"
#include "test_files.h"
#include "testlib/test_support.h"
#include "vrex/codepage.h"

namespace {

using namespace storage_test;

std::string Sound(int n, std::vector<Values>* values) {
    // Records written through a store, so that the test compares values, not bytes.
    vrex_test::TempDir dir;
    CLogStore store;
    EXPECT_EQ(S_OK, store.Open(dir.File("s.vdl").c_str()));
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(S_OK, Add(store, Sample(i)));
        values->push_back(Sample(i));
    }
    store.Close();
    return vrex_test::ReadFileBytes(dir.File("s.vdl"));
}

TEST(DamagedLogTest, DamageIsSetAsideThenCutAway) {
    std::vector<Values> two;
    const std::string sound = Sound(2, &two);
    Rec deleted;
    deleted.state = 0;
    Rec tail;
    tail.user = "cut short";
    tail.data = std::string(40, 'd');
    struct Case {
        const char* name;
        std::string bytes;
        std::size_t soundBytes;  // where the damage begins
        std::size_t records;
    };
    const Case cases[] = {
        {"interrupted append", sound + Le32(0) + std::string(60, '\x05'), sound.size(), 2},
        {"stray bytes", sound + "\x01\x02\x03", sound.size(), 2},
        {"Length 2", sound + Le32(2) + "\xFF\xFF", sound.size(), 2},
        {"Length without State", sound + Le32(40), sound.size(), 2},
        {"last record cut short", sound + tail.Bytes().substr(0, 30), sound.size(), 2},
        {"deleted record cut short", sound + deleted.Bytes().substr(0, 20), sound.size(), 2},
        {"damage at the start", Le32(1) + sound, 0, 0},
        {"behind a deleted record", sound + deleted.Bytes() + Le32(0), sound.size() + 33, 2},
        // Their State bytes lie in what follows them: the damage begins with them.
        {"Lengths 4 and 3 before damage", sound + Le32(4) + Le32(3) + FromHex("FF 00"),
         sound.size(), 2},
        {"Length 4 before sound records", sound + Le32(4) + Rec().Bytes(), sound.size(), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrex_test::TempDir dir;
        const std::string path = dir.File("{DICT-1}.vdl");
        vrex_test::WriteFileBytes(path, c.bytes);
        {
            CLogStore store;
            ASSERT_EQ(S_OK, store.Open(path.c_str()));
            EXPECT_EQ(static_cast<LONG>(c.records), Count(store));
            EXPECT_EQ(c.soundBytes, static_cast<std::size_t>(vrex_test::FileSize(path)));
            const std::vector<std::string> copies = DamagedCopies(path);
            ASSERT_EQ(1u, copies.size());
            EXPECT_TRUE(std::regex_match(copies[0],
                                         std::regex(".*/\\{DICT-1\\}\\.vdl\\.damaged-"
                                                    "20[0-9]{2}[01][0-9][0-3][0-9]-[0-2][0-9][0-5]"
                                                    "[0-9][0-5][0-9]")))
                << copies[0];
            EXPECT_EQ(c.bytes, vrex_test::ReadFileBytes(copies[0]));
            ASSERT_EQ(S_OK, Add(store, Sample(9)));
        }
        // The new record follows the sound ones; the log is sound now, so nothing more is set
        // aside.
        std::vector<Values> expected(two.begin(), two.begin() + static_cast<long>(c.records));
        expected.push_back(Sample(9));
        EXPECT_EQ(expected, ReadAllAt(path));
        EXPECT_EQ(1u, DamagedCopies(path).size());
    }
}

TEST(DamagedLogTest, ACopyNeverReplacesAnExistingFile) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    std::vector<Values> values;
    const std::string bytes = Sound(1, &values) + Le32(0);
    vrex_test::WriteFileBytes(path, bytes);
    // The first name for this second and the next two is taken, whichever second the open
    // lands in.
    SYSTEMTIME now;
    GetLocalTime(&now);
    DATE today = 0;
    SystemTimeToVariantTime(&now, &today);
    std::vector<std::string> taken;
    for (int s = 0; s < 3; ++s) {
        SYSTEMTIME later;
        VariantTimeToSystemTime(today + s / 86400.0, &later);
        taken.push_back(vrexlog::DamagedLogName(path, later, 1));
        vrex_test::WriteFileBytes(taken.back(), "taken");
    }
    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    for (const std::string& name : taken) EXPECT_EQ("taken", vrex_test::ReadFileBytes(name));
    const std::vector<std::string> copies = DamagedCopies(path);
    ASSERT_EQ(4u, copies.size());
    int found = 0;
    for (const std::string& copy : copies) {
        if (vrex_test::ReadFileBytes(copy) == bytes) {
            ++found;
            EXPECT_EQ("-2", copy.substr(copy.size() - 2));
        }
    }
    EXPECT_EQ(1, found);
}

TEST(DamagedLogTest, NamesCarryTheLocalTimeAndACounter) {
    SYSTEMTIME t{2001, 2, 6, 3, 9, 5, 7, 0};
    EXPECT_EQ("/x/a.vdl.damaged-20010203-090507", vrexlog::DamagedLogName("/x/a.vdl", t, 1));
    EXPECT_EQ("/x/a.vdl.damaged-20010203-090507-3", vrexlog::DamagedLogName("/x/a.vdl", t, 3));
}

// Every entry of the folder but the log itself.
std::vector<std::string> OthersBeside(const std::string& logPath) {
    const std::filesystem::path log(logPath);
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(log.parent_path())) {
        if (entry.path().filename() != log.filename()) found.push_back(entry.path().string());
    }
    std::sort(found.begin(), found.end());
    return found;
}

std::string FileNameOf(const std::string& path) {
    return std::filesystem::path(path).filename().string();
}

// A long id fits a file name, but its copy's name needs the stamp too; it is shortened, and the
// log can be damaged and opened again and again.
TEST(DamagedLogTest, ALogWithALongNameIsSetAsideEveryTime) {
    for (std::size_t idLength :
         {std::size_t{222}, std::size_t{228}, std::size_t{240}, std::size_t{251}}) {
        SCOPED_TRACE(idLength);
        vrex_test::TempDir dir;
        const std::string id = "{" + std::string(idLength - 2, 'A') + "}";
        const std::string path = dir.File(id + ".vdl");
        std::vector<Values> values;
        const std::string sound = Sound(1, &values);
        vrex_test::WriteFileBytes(path, sound + Le32(0));
        std::vector<std::string> copies;
        for (int round = 1; round <= 3; ++round) {
            SCOPED_TRACE(round);
            CLogStore store;
            ASSERT_EQ(S_OK, store.Open(path.c_str()));
            EXPECT_EQ(1, Count(store));
            copies = OthersBeside(path);
            ASSERT_EQ(static_cast<std::size_t>(round), copies.size());
            store.Close();
            // Damaged again for the next round.
            vrex_test::WriteFileBytes(path, sound + Le32(round));
        }
        for (const std::string& copy : copies) {
            const std::string name = FileNameOf(copy);
            EXPECT_LE(name.size(), 255u);
            EXPECT_TRUE(
                std::regex_search(name, std::regex("\\.damaged-[0-9]{8}-[0-9]{6}(-[0-9]+)?$")))
                << name;
            EXPECT_EQ(name.substr(0, 200), (id + ".vdl").substr(0, 200));
        }
        EXPECT_EQ(sound + Le32(0), vrex_test::ReadFileBytes(copies[0]));
    }
}

TEST(DamagedLogTest, ALongNameIsCutToAPrefixAndAHashOfTheWholeName) {
    const SYSTEMTIME t{2001, 2, 6, 3, 9, 5, 7, 0};
    const std::string front(240, 'x');
    const std::string a = "/x/" + front + "a.vdl";
    const std::string b = "/x/" + front + "b.vdl";
    const std::string nameA = FileNameOf(vrexlog::DamagedLogName(a, t, 1000));
    const std::string nameB = FileNameOf(vrexlog::DamagedLogName(b, t, 1000));
    EXPECT_NE(nameA, nameB);
    EXPECT_EQ(255u, nameA.size());
    EXPECT_TRUE(
        std::regex_match(nameA, std::regex("x{209}~[0-9a-f]{16}\\.damaged-20010203-090507-1000")))
        << nameA;
    EXPECT_EQ(vrexlog::DamagedLogName(a, t, 2), vrexlog::DamagedLogName(a, t, 2));
    // Up to 226 bytes the name is kept whole.
    const std::string kept = "/x/" + std::string(222, 'k') + ".vdl";
    EXPECT_EQ(kept + ".damaged-20010203-090507-1000", vrexlog::DamagedLogName(kept, t, 1000));
    // Measured in the UTF-8 the disk holds: 0xE9 (code page 1252) takes two bytes there.
    const std::string accented = "/x/" + std::string(120, '\xE9') + ".vdl";
    const std::string cut = FileNameOf(vrexlog::DamagedLogName(accented, t, 1000));
    EXPECT_LE(vrex::WideToUtf8(vrex::AnsiToWide(cut)).size(), 255u);
    EXPECT_EQ(std::string(104, '\xE9') + "~", cut.substr(0, 105));
}

// Says "copying" and stops for good once the copy has written its first block: the scan reads
// from offset 0, then the copy does again.
class StallingFile final : public ForwardingFile {
  public:
    using ForwardingFile::ForwardingFile;
    DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) override {
        if (offset == 0) ++startsSeen_;
        if (startsSeen_ == 2 && offset > 0) {
            vrex_test::ChildSay("copying");
            vrex_test::ChildReadLine();  // the parent kills us meanwhile
        }
        return ForwardingFile::ReadAt(offset, buffer, n, read);
    }

  private:
    int startsSeen_ = 0;
};

VREX_TEST_CHILD(stalled_copy) {
    CLogStore store([](std::unique_ptr<vrexlog::LogFile> f) -> std::unique_ptr<vrexlog::LogFile> {
        return std::make_unique<StallingFile>(std::move(f));
    });
    vrex_test::ChildSay("opened " + std::to_string(store.Open(args.at(0).c_str())));
    return 0;
}

// A copy killed midway is never found under a copy's name; the next open makes a whole one.
TEST(DamagedLogTest, ACopyKilledMidwayLeavesNoPartOfItUnderTheCopysName) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("{D}.vdl");
    std::vector<Values> values;
    const std::string bytes = Sound(1, &values) + Le32(0) + std::string(3 << 20, '\x05');
    vrex_test::WriteFileBytes(path, bytes);
    {
        vrex_test::ChildProcess child("stalled_copy", {path});
        ASSERT_EQ("copying", child.ReadLine());
        child.Kill(SIGKILL);
        EXPECT_EQ(128 + SIGKILL, child.Wait());
    }
    EXPECT_TRUE(DamagedCopies(path).empty());
    EXPECT_EQ(bytes, vrex_test::ReadFileBytes(path));
    // What the kill left is under the partial name, and a part of the log.
    const std::vector<std::string> left = OthersBeside(path);
    ASSERT_EQ(1u, left.size());
    EXPECT_NE(std::string::npos, FileNameOf(left[0]).find(".vdl.partial-")) << left[0];
    const std::string part = vrex_test::ReadFileBytes(left[0]);
    EXPECT_LT(part.size(), bytes.size());
    EXPECT_EQ(bytes.substr(0, part.size()), part);

    CLogStore store;
    ASSERT_EQ(S_OK, store.Open(path.c_str()));
    EXPECT_EQ(1, Count(store));
    const std::vector<std::string> copies = DamagedCopies(path);
    ASSERT_EQ(1u, copies.size());
    EXPECT_EQ(bytes, vrex_test::ReadFileBytes(copies[0]));
    EXPECT_EQ(part, vrex_test::ReadFileBytes(left[0]));
}

// args: path, descriptors left free.
VREX_TEST_CHILD(open_short_of_descriptors) {
    // The same open once with descriptors to spare: the time zone is read then, and UBSan's
    // type checks, which test memory through a pipe, have seen every type the open uses.
    vrex_test::TempDir warm;
    vrex_test::WriteFileBytes(warm.File("a.vdl"), vrex_test::ReadFileBytes(args.at(0)));
    {
        CLogStore store;
        if (store.Open(warm.File("a.vdl").c_str()) != S_OK) return 3;
    }
    const rlimit limit{64, 64};
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 2;
    std::vector<int> held;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    for (int i = std::stoi(args.at(1)); i > 0 && !held.empty(); --i) {
        ::close(held.back());
        held.pop_back();
    }
    CLogStore store;
    const HRESULT hr = store.Open(args.at(0).c_str());
    store.Close();
    for (int fd : held) ::close(fd);
    vrex_test::ChildSay(std::to_string(hr));
    return 0;
}

// Out of descriptors at each step of setting a damaged log aside: the open either succeeds with
// a whole copy, or fails and leaves the folder as it was, without even an empty copy.
TEST(DamagedLogTest, RunningOutOfDescriptorsLeavesNoCopyBehind) {
    std::vector<Values> values;
    const std::string bytes = Sound(1, &values) + Le32(0);
    HRESULT last = E_FAIL;
    for (int free = 0; free <= 6; ++free) {
        SCOPED_TRACE(free);
        vrex_test::TempDir dir;
        const std::string path = dir.File("a.vdl");
        vrex_test::WriteFileBytes(path, bytes);
        vrex_test::ChildProcess child("open_short_of_descriptors", {path, std::to_string(free)});
        last = static_cast<HRESULT>(std::stol(child.ReadLine()));
        EXPECT_EQ(0, child.Wait());
        if (last == S_OK) {
            ASSERT_EQ(1u, DamagedCopies(path).size());
            EXPECT_EQ(bytes, vrex_test::ReadFileBytes(DamagedCopies(path)[0]));
            EXPECT_EQ(1u, OthersBeside(path).size());
        } else {
            EXPECT_EQ(bytes, vrex_test::ReadFileBytes(path));
            EXPECT_EQ(std::vector<std::string>{}, OthersBeside(path));
        }
    }
    EXPECT_EQ(S_OK, last);  // enough descriptors at the end
}

}  // namespace
