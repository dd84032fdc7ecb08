// One entry of a dictionary's change log, and a reference into its log file.
//
// A record found by a scan knows only where it lies (Offset, Length); its header (date, texts,
// type, where its data lies) is read on its first read and kept from then on. The data bytes
// are never kept: they are read from the file on every read. The byte layout is in
// log_format.h.
#pragma once

#include <span>
#include <string>

#include "storage/log_file.h"
#include "storage/record_data.h"
#include "vrex/oleauto.h"

namespace vrexlog {

// Action type values; any other value is stored and returned unchanged.
inline constexpr LONG kActionChange = 0;  // VLAT_CHANGE
inline constexpr LONG kActionDelete = 1;  // VLAT_DELETE

class CLogRecord;

// A record put together for the file, Length still 0, and the data bytes behind it (the
// caller's array, held for access while this lives).
struct EncodedRecord {
    std::string head;
    RecordDataBytes data;
    std::int64_t Size() const noexcept {
        return static_cast<std::int64_t>(head.size()) + data.Size();
    }
};

class CLogRecord {
  public:
    // Offset -1, Length 0, the current local date and time (whole seconds), empty texts, Type 0,
    // DataOffset -1, DataSize 0, HeaderLoaded false.
    CLogRecord();
    // The record at `offset` of `length`, as a scan lists it, header not read; Date is 0 until
    // it is: a read has no use for the clock.
    CLogRecord(LONG offset, LONG length) noexcept : Offset(offset), Length(length), Date(0) {}
    // Copies every field, HeaderLoaded too; both records then refer to the same bytes of the
    // file.
    CLogRecord(const CLogRecord&) = default;
    CLogRecord& operator=(const CLogRecord&) = default;
    virtual ~CLogRecord();

    // Writes the record (its User, SDescription, FDescription, Type and Date as set) at the end
    // of the file with `data` (VT_EMPTY or a byte array), flushes, and sets Offset, Length,
    // DataSize, DataOffset and HeaderLoaded. E_INVALIDARG for data of another kind, with the
    // file untouched; on any other failure the file is cut back to its old length (E_FAIL, or
    // E_UNEXPECTED for a text that cannot be counted).
    HRESULT AppendToFile(LogFile& file, const VARIANT& data);
    // Puts the record (its fields as set) together with `data` for AppendGroupToFile; nothing
    // is written. E_INVALIDARG for data of another kind, E_UNEXPECTED for a text that cannot be
    // counted.
    HRESULT Encode(const VARIANT& data, EncodedRecord* out) const;
    // Writes the records, back to back at the end of the file, and flushes once: all their
    // bytes in one gathered write with the first one's Length 0, then that Length over its
    // placeholder, then the flush: two writes and one flush however many records there are. On
    // success each record's Offset, Length, DataSize, DataOffset and HeaderLoaded are set; on
    // failure (E_FAIL, also for a group that would end past the format's limit) the file is cut
    // back to where the group began and none of them holds.
    static HRESULT AppendGroupToFile(LogFile& file, std::span<CLogRecord* const> records,
                                     std::span<const EncodedRecord* const> encoded);
    // Reads the header unless it is loaded, then the data into `data`. E_UNEXPECTED when a field
    // would lie past the record's Length or past the end of the file; HeaderLoaded stays false
    // after a failure.
    HRESULT ReadFromFile(LogFile& file, VARIANT* data);
    // Reads the data bytes into `data`: VT_EMPTY without data, else a new byte array.
    HRESULT ReadDataFromFile(LogFile& file, VARIANT* data);
    // Marks the record deleted in the file, or cuts the file at its start when it is the last.
    HRESULT DeleteFromFile(LogFile& file);

    LONG Offset = -1;
    LONG Length = 0;
    DATE Date;
    std::string User;
    std::string SDescription;
    std::string FDescription;
    LONG Type = kActionChange;
    LONG DataOffset = -1;
    LONG DataSize = 0;
    bool HeaderLoaded = false;
};

}  // namespace vrexlog
