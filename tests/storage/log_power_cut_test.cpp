// Power cuts: after any change a store makes, every byte that no completed flush covers may or
// may not be on the disk. For a short run of appends, deletes and a clear, each moment is taken,
// and each subset of the changes since the last flush (some of them torn in half) is laid over
// what the disk surely holds. Opening the result must succeed and list every change that had
// returned S_OK, intact; the change in flight may be there whole or not at all; and the log
// must take new records.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "log_fixtures.h"
#include "store_values.h"
#include "test_files.h"
#include "testlib/test_support.h"

namespace {

using namespace storage_test;

struct Moment {
    std::string image;  // what the disk may hold
    int inFlight;       // the operation that was running
    std::string how;
};

// Every disk image that the pending changes allow at this moment: each subset of them, in
// order, with at most one of its writes torn to its front half.
void TakeImages(const PowerCutFile& file, int inFlight, std::vector<Moment>* moments) {
    const auto& pending = file.Pending();
    const std::size_t n = pending.size();
    for (std::size_t mask = 0; mask < (std::size_t{1} << n); ++mask) {
        for (std::size_t torn = 0; torn <= n; ++torn) {  // n: none torn
            const bool included = torn < n && (mask & (std::size_t{1} << torn));
            if (torn < n && (!included || pending[torn].cut || pending[torn].bytes.size() < 2))
                continue;
            std::string image = file.Durable();
            std::string how;
            for (std::size_t i = 0; i < n; ++i) {
                if (!(mask & (std::size_t{1} << i))) continue;
                PendingChange change = pending[i];
                if (i == torn) change.bytes.resize(change.bytes.size() / 2);
                PowerCutFile::Apply(image, change);
                how += (change.cut ? "cut " : "write ") + std::to_string(i) +
                       (i == torn ? " (torn) " : " ");
            }
            moments->push_back({std::move(image), inFlight, how.empty() ? "nothing" : how});
        }
    }
}

// After the cut, the log at `cut` listed `listed`: it takes a new record, which the next open
// finds behind the others, and whatever the open cut away was kept first, whole.
void ExpectReadyForMore(const std::string& cut, const std::vector<Values>& listed,
                        const std::string& image) {
    {
        CLogStore store;
        ASSERT_EQ(S_OK, store.Open(cut.c_str()));
        ASSERT_EQ(S_OK, Add(store, Sample(20)));
    }
    std::vector<Values> extended = listed;
    extended.push_back(Sample(20));
    EXPECT_EQ(extended, ReadAllAt(cut));
    for (const std::string& copy : DamagedCopies(cut)) {
        EXPECT_EQ(image, vrex_test::ReadFileBytes(copy));
    }
}

TEST(LogPowerCutTest, EveryCompletedChangeSurvivesAnyPowerCut) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    std::vector<std::vector<Values>> model(1);  // model[j]: the log after j operations
    {
        CLogStore seed;
        ASSERT_EQ(S_OK, seed.Open(path.c_str()));
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(S_OK, Add(seed, Sample(i)));
            model[0].push_back(Sample(i));
        }
    }

    struct Step {
        const char* name;
        std::function<HRESULT(CLogStore&)> op;
        std::function<void(std::vector<Values>&)> effect;
    };
    // The record deleted last carries data that, just where the shorter record appended after
    // it ends, is a whole live record of three empty texts. Should that delete's cut reach the
    // disk after the new record's bytes, or not at all, a scan would list the ghost.
    Values withData;
    withData.user = u"w";
    withData.dataType = VT_ARRAY | VT_UI1;
    withData.data = std::string(16, 'p') + Rec().Bytes();  // 33 + 1 + 49 = 83 bytes
    Values shorter;
    shorter.user = u"n";
    shorter.shortText = std::u16string(16, u's');  // 33 + 1 + 16 = 50 bytes
    const Step steps[] = {
        {"add", [](CLogStore& s) { return Add(s, Sample(2)); },
         [](std::vector<Values>& m) { m.push_back(Sample(2)); }},
        {"add with data", [&](CLogStore& s) { return Add(s, withData); },
         [&](std::vector<Values>& m) { m.push_back(withData); }},
        {"delete the first", [](CLogStore& s) { return s.DeleteRecord(0); },
         [](std::vector<Values>& m) { m.erase(m.begin()); }},
        {"delete the last", [](CLogStore& s) { return s.DeleteRecord(2); },
         [](std::vector<Values>& m) { m.pop_back(); }},
        {"add where the last was", [&](CLogStore& s) { return Add(s, shorter); },
         [&](std::vector<Values>& m) { m.push_back(shorter); }},
        {"delete in the middle", [](CLogStore& s) { return s.DeleteRecord(1); },
         [](std::vector<Values>& m) { m.erase(m.begin() + 1); }},
        {"clear", [](CLogStore& s) { return s.Clear(); },
         [](std::vector<Values>& m) { m.clear(); }},
        {"add after clear", [](CLogStore& s) { return Add(s, Sample(8)); },
         [](std::vector<Values>& m) { m.push_back(Sample(8)); }},
    };

    std::vector<Moment> moments;
    int inFlight = 0;
    {
        CLogStore store([&](std::unique_ptr<vrexlog::LogFile> f) {
            return std::make_unique<PowerCutFile>(
                std::move(f), vrex_test::ReadFileBytes(path),
                [&](const PowerCutFile& file) { TakeImages(file, inFlight, &moments); });
        });
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        for (const Step& step : steps) {
            ASSERT_EQ(S_OK, step.op(store)) << step.name;
            model.push_back(model.back());
            step.effect(model.back());
            ++inFlight;
        }
    }
    ASSERT_GT(moments.size(), 30u);

    for (const Moment& moment : moments) {
        SCOPED_TRACE(std::string(steps[moment.inFlight].name) + ": " + moment.how);
        vrex_test::TempDir disk;
        const std::string cut = disk.File("a.vdl");
        vrex_test::WriteFileBytes(cut, moment.image);
        HRESULT opened = E_FAIL;
        const std::vector<Values> listed = ReadAllAt(cut, &opened);
        ASSERT_EQ(S_OK, opened);
        const auto& before = model[static_cast<std::size_t>(moment.inFlight)];
        const auto& after = model[static_cast<std::size_t>(moment.inFlight) + 1];
        EXPECT_TRUE(listed == before || listed == after)
            << "listed " << listed.size() << ", before " << before.size() << ", after "
            << after.size();
        ExpectReadyForMore(cut, listed, moment.image);
    }
}

// A group of appends in flight: before its flush completes, any subset of its writes (the
// gathered records, each Length) may be on the disk, one of them torn. The log must then open on
// every record acknowledged before, followed by a prefix of the group in queue order: never a
// later member without an earlier one, never a piece of one.
TEST(LogPowerCutTest, AGroupInFlightLeavesAPrefixOfItself) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    std::vector<Values> acknowledged;
    {
        CLogStore seed;
        ASSERT_EQ(S_OK, seed.Open(path.c_str()));
        for (int i = 0; i < 2; ++i) {
            ASSERT_EQ(S_OK, Add(seed, Sample(i)));
            acknowledged.push_back(Sample(i));
        }
    }
    // The group: records with and without data, queued in this order.
    const std::vector<Values> group = {Sample(9), Sample(5), Sample(2), Sample(13)};
    std::vector<Moment> moments;
    int phase = 0;  // 0: the append ahead of the group, 1: the group
    GateFile* gate = nullptr;
    {
        CLogStore store([&](std::unique_ptr<vrexlog::LogFile> f) {
            auto cut = std::make_unique<PowerCutFile>(
                std::move(f), vrex_test::ReadFileBytes(path),
                [&](const PowerCutFile& file) { TakeImages(file, phase, &moments); });
            auto gated = std::make_unique<GateFile>(std::move(cut));
            gate = gated.get();
            return gated;
        });
        ASSERT_EQ(S_OK, store.Open(path.c_str()));
        std::vector<HRESULT> results(group.size(), E_NOTIMPL);
        std::vector<std::function<void()>> appends;
        for (std::size_t i = 0; i < group.size(); ++i)
            appends.push_back([&, i] { results[i] = Add(store, group[i]); });
        HRESULT first = E_NOTIMPL;
        RunAsOneGroup(
            store, *gate, [&] { first = Add(store, Sample(3)); }, appends, [&] { phase = 1; });
        ASSERT_EQ(S_OK, first);
        for (HRESULT hr : results) ASSERT_EQ(S_OK, hr);
    }
    // The group's moments too: its two writes pending, each subset with one torn or none.
    ASSERT_GT(moments.size(), 10u);

    for (const Moment& moment : moments) {
        SCOPED_TRACE(std::string(moment.inFlight ? "group" : "ahead") + ": " + moment.how);
        vrex_test::TempDir disk;
        const std::string cut = disk.File("a.vdl");
        vrex_test::WriteFileBytes(cut, moment.image);
        HRESULT opened = E_FAIL;
        const std::vector<Values> listed = ReadAllAt(cut, &opened);
        ASSERT_EQ(S_OK, opened);
        std::vector<Values> allowed = acknowledged;
        std::vector<Values> inFlight = {Sample(3)};
        if (moment.inFlight) {
            allowed.push_back(Sample(3));
            inFlight = group;
        }
        bool prefix = listed == allowed;
        for (const Values& v : inFlight) {
            allowed.push_back(v);
            prefix |= listed == allowed;
        }
        EXPECT_TRUE(prefix) << "listed " << listed.size();
        ExpectReadyForMore(cut, listed, moment.image);
    }
}

}  // namespace
