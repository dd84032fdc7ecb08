// The record's bytes in the file and its file procedures, against real files.
#include <gtest/gtest.h>

#include <cmath>

#include "log_fixtures.h"
#include "storage/counted_string.h"
#include "storage/log_record.h"
#include "storage/log_scan.h"
#include "storage/record_reader.h"
#include "testlib/test_support.h"
#include "vrex/clock.h"

namespace {

using namespace storage_test;
using vrexlog::CLogRecord;

// Split into fields, little-endian: Length 24 00 00 00 (36), State FF (live), Type 1, eight bytes
// of Date as a double (36925.5), count 2 and "ab", count 1 and "x", count 0 for the empty full
// text, and DataSize 0. The fixed fields take 4+1+4+8+4+4+4+4 = 33 bytes, and the three text bytes
// make 36.
const char* const kExample36 =
    "24 00 00 00 FF 01 00 00 00 00 00 00 00 B0 07 E2 40 02 00 00 00 61 62 01 00 00 00 78 "
    "00 00 00 00 00 00 00 00";

// Holds the same values as kExample36, so the two must change together. FDescription stays empty,
// which gives the count of 0 after "x", and the record has no place in a file until it is appended
// or given one by hand.
CLogRecord ExampleRecord() {
    CLogRecord record;
    record.User = "ab";
    record.SDescription = "x";
    record.Type = vrexlog::kActionDelete;
    record.Date = 36925.5;
    return record;
}

TEST(LogRecordTest, NewRecordHasNoPlaceAndTheCurrentDate) {
    // The clock is read before and after the constructor, so the record's own time must lie
    // between the two readings, however slowly the test runs.
    const DATE before = vrex::LocalNowAsDate();
    CLogRecord record;
    const DATE after = vrex::LocalNowAsDate();
    EXPECT_EQ(-1, record.Offset);
    EXPECT_EQ(0, record.Length);
    EXPECT_EQ(0, record.Type);
    EXPECT_EQ(-1, record.DataOffset);
    EXPECT_EQ(0, record.DataSize);
    EXPECT_FALSE(record.HeaderLoaded);
    EXPECT_TRUE(record.User.empty() && record.SDescription.empty() && record.FDescription.empty());
    EXPECT_GE(record.Date, before);
    EXPECT_LE(record.Date, after);
    // Whole seconds.
    const double seconds = record.Date * 86400.0;
    // A Date counts days, and most whole seconds are not exact fractions of a day in binary, so
    // the product is compared with a tolerance rather than for equality.
    EXPECT_NEAR(seconds, std::round(seconds), 1e-3);
}

TEST(LogRecordTest, ExampleRecordIsWrittenByteForByte) {
    vrex_test::TempDir dir;
    auto file = OpenLogFile(dir.File("a.vdl"));
    CLogRecord record = ExampleRecord();
    vrex::Variant empty;
    ASSERT_EQ(S_OK, record.AppendToFile(*file, *empty.Get()));
    EXPECT_EQ(kExample36, ToHex(vrex_test::ReadFileBytes(dir.File("a.vdl"))));
    // The file was empty, so the append put the record at 0. AppendToFile fills in the place, the
    // length and the loaded flag on the caller's record itself.
    EXPECT_EQ(0, record.Offset);
    EXPECT_EQ(36, record.Length);
    EXPECT_EQ(0, record.DataSize);
    EXPECT_EQ(-1, record.DataOffset);  // no data: kept as it was
    EXPECT_TRUE(record.HeaderLoaded);
}

TEST(LogRecordTest, ExampleRecordWithDataIsWrittenByteForByte) {
    vrex_test::TempDir dir;
    auto file = OpenLogFile(dir.File("a.vdl"));
    CLogRecord record = ExampleRecord();
    ASSERT_EQ(S_OK, record.AppendToFile(*file, *ByteArray("\x01\x02\x03").Get()));
    const std::string bytes = vrex_test::ReadFileBytes(dir.File("a.vdl"));
    std::string expected = FromHex(kExample36);
    // Three data bytes make the Length 36 + 3 = 39, which is 0x27. The other Length bytes stay
    // zero.
    expected[0] = 0x27;
    // The last four bytes of the example are its DataSize of 0. They become a DataSize of 3 with
    // the data right behind it; everything between Length and DataSize stays the same.
    expected.replace(expected.size() - 4, 4, FromHex("03 00 00 00 01 02 03"));
    EXPECT_EQ(ToHex(expected), ToHex(bytes));
    EXPECT_EQ(39, record.Length);
    EXPECT_EQ(3, record.DataSize);
    // The data begins right after DataSize: 33 fixed bytes and 3 text bytes, with the record
    // itself at 0.
    EXPECT_EQ(36, record.DataOffset);
}

TEST(LogRecordTest, ExampleFileReadsBack) {
    vrex_test::TempDir dir;
    vrex_test::WriteFileBytes(dir.File("a.vdl"), FromHex(kExample36));
    auto file = OpenLogFile(dir.File("a.vdl"));
    vrexlog::CRecordList list;
    ASSERT_EQ(S_OK, vrexlog::ScanLog(*file, list));
    ASSERT_EQ(1u, list.Count());
    EXPECT_EQ(0, list.At(0).offset);
    EXPECT_EQ(36, list.At(0).length);

    // Offset and Length are all that a reader has to set; they are what the scan above lists for
    // each record.
    CLogRecord record;
    record.Offset = 0;
    record.Length = 36;
    // The value starts with old contents, to show that a record without data replaces them with
    // VT_EMPTY instead of leaving them.
    vrex::Variant data = ByteArray("old");
    ASSERT_EQ(S_OK, record.ReadFromFile(*file, data.Get()));
    EXPECT_EQ("ab", record.User);
    EXPECT_EQ("x", record.SDescription);
    EXPECT_EQ("", record.FDescription);
    EXPECT_EQ(1, record.Type);
    // Exact equality is right here: 36925.5 has an exact binary form and the eight bytes are
    // stored unchanged.
    EXPECT_EQ(36925.5, record.Date);
    EXPECT_EQ(VT_EMPTY, data.Type());
    EXPECT_TRUE(record.HeaderLoaded);
    // Reading a header sets DataOffset even when DataSize is 0, whereas appending without data
    // leaves it at -1. Code that wants to know whether there is data must look at DataSize.
    EXPECT_EQ(36, record.DataOffset);
    EXPECT_EQ(0, record.DataSize);
}

TEST(LogRecordTest, AppendedRecordsFollowEachOtherAndReadBack) {
    vrex_test::TempDir dir;
    auto file = OpenLogFile(dir.File("a.vdl"));
    CLogRecord first = ExampleRecord();
    CLogRecord second;
    second.User = "someone";
    // Longer than 255, so the text's count needs more than its lowest byte.
    second.FDescription = std::string(300, 'f');
    second.Type = 7;  // outside the enumeration: kept as it is
    second.Date = 40000.25;
    ASSERT_EQ(S_OK, first.AppendToFile(*file, *vrex::Variant().Get()));
    ASSERT_EQ(S_OK, second.AppendToFile(*file, *ByteArray(std::string(1000, 'd')).Get()));
    // The first record fills bytes 0 to 35. The second then takes 33 + 7 + 300 + 1000 = 1340 bytes
    // from 36 on.
    EXPECT_EQ(36, second.Offset);

    CLogRecord read;
    read.Offset = second.Offset;
    read.Length = second.Length;
    vrex::Variant data;
    ASSERT_EQ(S_OK, read.ReadFromFile(*file, data.Get()));
    EXPECT_EQ("someone", read.User);
    EXPECT_EQ(std::string(300, 'f'), read.FDescription);
    EXPECT_EQ(7, read.Type);
    EXPECT_EQ(40000.25, read.Date);
    EXPECT_EQ(std::string(1000, 'd'), BytesOf(*data.Get()));
    EXPECT_EQ(0, LowerBoundOf(*data.Get()));
}

TEST(LogRecordTest, CopyOfALoadedRecordReadsTheSameDataAnew) {
    vrex_test::TempDir dir;
    auto file = OpenLogFile(dir.File("a.vdl"));
    CLogRecord record = ExampleRecord();
    ASSERT_EQ(S_OK, record.AppendToFile(*file, *ByteArray("\x01\x02\x03").Get()));
    // The copy takes over the loaded header with its DataOffset and DataSize, but no data bytes:
    // both reads below fetch those from the file.
    CLogRecord copy;
    copy = record;
    const CLogRecord& self = copy;  // named twice, which clang refuses as a likely slip
    copy = self;                    // assignment to itself changes nothing
    EXPECT_TRUE(copy.HeaderLoaded);
    EXPECT_EQ(record.DataOffset, copy.DataOffset);
    EXPECT_EQ(record.DataSize, copy.DataSize);
    vrex::Variant a, b;
    ASSERT_EQ(S_OK, copy.ReadFromFile(*file, a.Get()));
    ASSERT_EQ(S_OK, copy.ReadDataFromFile(*file, b.Get()));
    EXPECT_EQ("\x01\x02\x03", BytesOf(*a.Get()));
    EXPECT_EQ("\x01\x02\x03", BytesOf(*b.Get()));
    EXPECT_NE(a->parray, b->parray);  // a new array on every read
}

TEST(LogRecordTest, DeleteMarksInPlaceThenCutsTheLastRecord) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    auto file = OpenLogFile(path);
    CLogRecord first = ExampleRecord(), second = ExampleRecord();
    ASSERT_EQ(S_OK, first.AppendToFile(*file, *vrex::Variant().Get()));
    ASSERT_EQ(S_OK, second.AppendToFile(*file, *vrex::Variant().Get()));

    // Another record lies behind this one, so it cannot be cut away without moving its neighbour.
    // Only its State byte changes, and the file keeps its 2 * 36 = 72 bytes.
    ASSERT_EQ(S_OK, first.DeleteFromFile(*file));
    std::string bytes = vrex_test::ReadFileBytes(path);
    EXPECT_EQ(72u, bytes.size());
    // State is at offset 4, right behind the four bytes of Length.
    EXPECT_EQ('\0', bytes[4]);
    EXPECT_EQ(FromHex(kExample36), bytes.substr(36));

    // This record ends where the file ends, so the file is cut at its Offset, 36, instead of being
    // marked.
    ASSERT_EQ(S_OK, second.DeleteFromFile(*file));
    bytes = vrex_test::ReadFileBytes(path);
    ASSERT_EQ(36u, bytes.size());  // the deleted first record stays
    vrexlog::CRecordList list;
    EXPECT_EQ(S_OK, vrexlog::ScanLog(*file, list));
    // The first record's bytes are still there, but its State of 0 keeps it out of the list.
    EXPECT_EQ(0u, list.Count());
}

// A scan refuses a Length of 3, but a record given by hand may have one; its State byte is the
// next record's Length.
TEST(LogRecordTest, ARecordTooShortToHoldItsStateIsNotMarkedOverItsNeighbour) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    // The next record starts at offset 3, so its Length (00 FF 00 00) gives the first one
    // both its last Length byte and its State byte FF.
    Rec next;
    // A record with empty texts takes 33 bytes, so this data brings the whole to 0xFF00, whose
    // Length is stored as 00 FF 00 00.
    next.data = std::string(0xFF00 - 33, 'n');
    ASSERT_EQ(0xFF00u, next.Bytes().size());
    // The file begins 03 00 00 00 FF: read from offset 0, that is a Length of 3 and a State of FF,
    // which looks live.
    const std::string bytes = FromHex("03 00 00") + next.Bytes() + Rec().Bytes();
    vrex_test::WriteFileBytes(path, bytes);
    auto file = OpenLogFile(path);
    vrexlog::CRecordList list;
    EXPECT_EQ(E_UNEXPECTED, vrexlog::ScanLog(*file, list));
    EXPECT_EQ(0u, list.Count());
    CLogRecord record;
    record.Offset = 0;
    record.Length = 3;
    // Marking would write a zero at offset 4, the second byte of the neighbour's Length, and turn
    // its 0xFF00 into 0. The delete has to fail before it writes.
    EXPECT_EQ(E_FAIL, record.DeleteFromFile(*file));
    EXPECT_EQ(bytes, vrex_test::ReadFileBytes(path));
}

TEST(LogRecordTest, StoredTextIsReadBackCutAtItsFirstZeroByte) {
    vrex_test::TempDir dir;
    Rec rec;
    // The explicit size is needed: built from the literal alone, the string would end at the zero
    // byte.
    rec.user = std::string("a\0b", 3);
    rec.shortText = "after";
    vrex_test::WriteFileBytes(dir.File("a.vdl"), rec.Bytes());
    auto file = OpenLogFile(dir.File("a.vdl"));
    CLogRecord record;
    record.Offset = 0;
    record.Length = static_cast<LONG>(rec.Bytes().size());
    vrex::Variant data;
    ASSERT_EQ(S_OK, record.ReadFromFile(*file, data.Get()));
    EXPECT_EQ("a", record.User);
    EXPECT_EQ("after", record.SDescription);  // the count still stepped over all three bytes
}

// A count read from the file is never believed beyond the bytes that are left.
TEST(LogRecordTest, DamagedHeadersAreRefusedWithoutTrustingTheirCounts) {
    struct Case {
        const char* name;
        Rec rec;
        std::size_t cut;  // bytes dropped from the end of the file
        HRESULT expected;
    };
    Rec hugeUser;
    hugeUser.userCount = 0x7FFFFFFF;
    Rec negativeUser;
    negativeUser.userCount = 0xFFFFFFFF;
    // The record is 33 + 3 = 36 bytes, and cutting 14 leaves 22. The user text starts at 21, so
    // one of its three bytes remains.
    Rec userOneTooMany;
    userOneTooMany.user = "abc";
    Rec hugeData;
    hugeData.dataSize = 0x7FFFFFFF;
    // As a signed number this is -2^31. A negative DataSize gives E_FAIL, unlike a size that is
    // merely larger than what is left, which gives E_UNEXPECTED.
    Rec negativeData;
    negativeData.dataSize = 0x80000000;
    Rec shortData;
    shortData.data = "12345";
    Rec fine;
    fine.user = "u";
    const Case cases[] = {
        {"user count 2^31-1", hugeUser, 0, E_UNEXPECTED},
        {"user count -1", negativeUser, 0, E_UNEXPECTED},
        {"user bytes cut", userOneTooMany, 14, E_UNEXPECTED},
        {"DataSize 2^31-1", hugeData, 0, E_UNEXPECTED},
        {"DataSize negative", negativeData, 0, E_FAIL},
        {"data cut by one", shortData, 1, E_UNEXPECTED},
        {"no DataSize", fine, 4, E_UNEXPECTED},
        {"only Type", fine, 40, E_UNEXPECTED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        vrex_test::TempDir dir;
        std::string bytes = c.rec.Bytes();
        // At least 9 bytes stay: Length, State and Type. For "only Type" the record has 34 bytes,
        // so min(40, 25) drops 25; taking 40 from 34 would wrap around. For "no DataSize" 30 bytes
        // remain, ending just behind the last text count.
        bytes.resize(bytes.size() - std::min(c.cut, bytes.size() - 9));
        vrex_test::WriteFileBytes(dir.File("a.vdl"), bytes);
        auto file = OpenLogFile(dir.File("a.vdl"));
        CLogRecord record;
        record.Offset = 0;
        // The Length is that of the uncut record, so in the cut cases the record claims more bytes
        // than the file has.
        record.Length = static_cast<LONG>(c.rec.Bytes().size());
        vrex::Variant data = ByteArray("kept");
        EXPECT_EQ(c.expected, record.ReadFromFile(*file, data.Get()));
        EXPECT_FALSE(record.HeaderLoaded);
        EXPECT_EQ("kept", BytesOf(*data.Get()));  // the caller's value is left as it was
        // Failing again is just as safe: nothing was kept half-read.
        EXPECT_EQ(c.expected, record.ReadFromFile(*file, data.Get()));
        EXPECT_EQ(bytes, vrex_test::ReadFileBytes(dir.File("a.vdl")));
    }
}

// Counts are read through a record reader, which holds them against the bytes it may give.
std::string ReadTexts(const std::string& path, int n, std::vector<std::string>* texts) {
    auto file = OpenLogFile(path);
    std::int64_t size = 0;
    EXPECT_EQ(0u, file->GetSize(&size));
    // The reader is given the whole file from 0 to its size, so the file's end is what limits each
    // count.
    vrexlog::RecordReader reader(*file, size, 0, size);
    std::string results;
    for (int i = 0; i < n; ++i) {
        // The old contents show that a failed read empties the text rather than leaving it alone.
        std::string text = "previous";
        results += vrexlog::ReadCountedString(reader, text) == S_OK ? "ok " : "unexpected ";
        texts->push_back(text);
    }
    return results;
}

TEST(LogRecordTest, TextCountLargerThanTheFileGivesAnEmptyText) {
    vrex_test::TempDir dir;
    vrex_test::WriteFileBytes(dir.File("a.vdl"), Le32(1000) + "abc");
    std::vector<std::string> texts;
    EXPECT_EQ("unexpected ", ReadTexts(dir.File("a.vdl"), 1, &texts));
    EXPECT_EQ("", texts.at(0));
}

TEST(LogRecordTest, CountedStringsRoundTrip) {
    vrex_test::TempDir dir;
    std::string record;
    ASSERT_EQ(S_OK, vrexlog::WriteCountedString(record, "hello"));
    ASSERT_EQ(S_OK, vrexlog::WriteCountedString(record, ""));
    // Writing stores all three bytes with a count of 3; the cut at the first zero happens only on
    // reading, which is why "x" comes back below.
    ASSERT_EQ(S_OK, vrexlog::WriteCountedString(record, std::string("x\0y", 3)));
    EXPECT_EQ(Le32(5) + "hello" + Le32(0) + Le32(3) + std::string("x\0y", 3), record);
    vrex_test::WriteFileBytes(dir.File("a.vdl"), record);
    std::vector<std::string> texts;
    // The fourth runs into the end of the file.
    EXPECT_EQ("ok ok ok unexpected ", ReadTexts(dir.File("a.vdl"), 4, &texts));
    EXPECT_EQ((std::vector<std::string>{"hello", "", "x", ""}), texts);
}

TEST(LogRecordTest, RecordRunningPastTheEndFailsToReadAndIsCutAtItsStart) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    Rec whole;
    whole.user = "whole";
    Rec cut;
    cut.user = "cut short";
    cut.data = std::string(50, 'd');
    std::string bytes = whole.Bytes() + cut.Bytes();
    // The second record has 33 + 9 + 50 = 92 bytes. Dropping 20 takes only data, so its header is
    // whole and the scan still lists it.
    bytes.resize(bytes.size() - 20);
    vrex_test::WriteFileBytes(path, bytes);
    auto file = OpenLogFile(path);
    vrexlog::CRecordList list;
    vrexlog::ScanFindings found;
    ASSERT_EQ(S_OK, vrexlog::ScanLog(*file, list, &found));
    ASSERT_EQ(2u, list.Count());
    const auto offset = static_cast<LONG>(whole.Bytes().size());
    EXPECT_EQ(offset, found.shortTailOffset);

    CLogRecord record;
    record.Offset = list.At(1).offset;
    // The listed Length is the one stored in the header: 38 + 92 = 130, while the file ends at
    // 110.
    record.Length = list.At(1).length;
    vrex::Variant data;
    EXPECT_EQ(E_UNEXPECTED, record.ReadFromFile(*file, data.Get()));
    // A record that reaches past the end has nothing behind it, so it is deleted like a last
    // record, by cutting the file at its start. That works although it cannot be read.
    EXPECT_EQ(S_OK, record.DeleteFromFile(*file));
    EXPECT_EQ(whole.Bytes(), vrex_test::ReadFileBytes(path));
}

TEST(LogRecordTest, DataOfAnotherKindIsRefusedAndTheFileUntouched) {
    vrex_test::TempDir dir;
    const std::string path = dir.File("a.vdl");
    vrex_test::WriteFileBytes(path, FromHex(kExample36));
    auto file = OpenLogFile(path);

    vrex::Variant text, number, null, variants, twoDims, byRef;
    text->vt = VT_BSTR;
    text->bstrVal = SysAllocString(u"bytes?");
    number->vt = VT_I4;
    number->lVal = 3;
    null->vt = VT_NULL;
    variants->vt = VT_ARRAY | VT_VARIANT;
    variants->parray = SafeArrayCreateVector(VT_VARIANT, 0, 2);
    SAFEARRAYBOUND bounds[2] = {{2, 0}, {3, 0}};
    twoDims->vt = VT_ARRAY | VT_UI1;
    twoDims->parray = SafeArrayCreate(VT_UI1, 2, bounds);
    vrex::Variant bytes = ByteArray("abc");
    // The same byte array would be accepted by value; the VT_BYREF flag alone makes it refused.
    // The array still belongs to bytes, since VariantClear does not free what a value holds by
    // reference.
    byRef->vt = VT_ARRAY | VT_UI1 | VT_BYREF;
    byRef->pparray = &bytes->parray;
    for (const vrex::Variant* value : {&text, &number, &null, &variants, &twoDims, &byRef}) {
        SCOPED_TRACE((*value)->vt);
        CLogRecord record = ExampleRecord();
        EXPECT_EQ(E_INVALIDARG, record.AppendToFile(*file, *value->Get()));
        EXPECT_FALSE(record.HeaderLoaded);
        EXPECT_EQ(FromHex(kExample36), vrex_test::ReadFileBytes(path));
    }
}

TEST(LogRecordTest, DataValuesAndWhatComesBack) {
    vrex_test::TempDir dir;
    auto file = OpenLogFile(dir.File("a.vdl"));
    struct Case {
        const char* name;
        vrex::Variant value;
        VARTYPE back;
        std::string bytes;
    };
    vrex::Variant nullArray;
    nullArray->vt = VT_ARRAY | VT_UI1;
    Case cases[] = {
        {"empty", vrex::Variant(), VT_EMPTY, ""},
        {"lower bound 5", ByteArray("\x01\x02\x03", 5), VT_ARRAY | VT_UI1, "\x01\x02\x03"},
        {"no elements", ByteArray(""), VT_EMPTY, ""},
        {"negative lower bound", ByteArray("xyz", -7), VT_ARRAY | VT_UI1, "xyz"},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        CLogRecord record = ExampleRecord();
        // The records pile up in one file, so each is read back by the Offset and Length its
        // append set.
        ASSERT_EQ(S_OK, record.AppendToFile(*file, *c.value.Get()));
        CLogRecord read;
        read.Offset = record.Offset;
        read.Length = record.Length;
        vrex::Variant data;
        ASSERT_EQ(S_OK, read.ReadFromFile(*file, data.Get()));
        // The file keeps only a size and the bytes. An array without elements is stored as
        // DataSize 0, just like no data, and so comes back as VT_EMPTY.
        EXPECT_EQ(c.back, data.Type());
        if (c.back != VT_EMPTY) {
            EXPECT_EQ(c.bytes, BytesOf(*data.Get()));
            // The lower bound is not stored, so arrays that began at 5 or -7 come back beginning
            // at 0.
            EXPECT_EQ(0, LowerBoundOf(*data.Get()));
            EXPECT_EQ(1u, SafeArrayGetDim(data->parray));
        }
    }
    // An array value without an array cannot be measured: refused before the file is touched.
    std::int64_t before = 0, after = 0;
    file->GetSize(&before);
    CLogRecord record = ExampleRecord();
    EXPECT_EQ(E_FAIL, record.AppendToFile(*file, *nullArray.Get()));
    file->GetSize(&after);
    EXPECT_EQ(before, after);
}

}  // namespace
