// The scan that judges a log file and lists or counts its live records.
#pragma once

#include <cstddef>
#include <cstdint>

#include "storage/log_file.h"
#include "storage/record_list.h"
#include "vrex/hresult.h"

namespace vrexlog {

// Where the scan found the file not to be sound.
struct ScanFindings {
    // Start of the record at which the file is damaged (a Length that is missing or below 33,
    // a missing State byte, a record past the format's 2^31 - 1 bytes); -1 when there is none.
    std::int64_t damageOffset = -1;
    // Start of the last record when its Length claims more bytes than the file holds (an
    // append cut short); -1 when the last record ends with the file.
    std::int64_t shortTailOffset = -1;
    // Where a store must cut the file to keep only sound records: whichever of the two above is
    // set (a scan stops at either); -1 when neither is.
    std::int64_t cutOffset = -1;
};

// Walks the Length fields from offset 0 to the end of the file and adds every live record
// (State 0xFF) at the end of `records`, Offset and Length only. E_UNEXPECTED when the file is
// damaged, with the records before the damage listed; E_FAIL when the file cannot be read. A
// last record that runs past the end of the file is listed when it is live and ends the scan
// normally (S_OK), noted in `findings`. With `deleted`, the records marked deleted are added at
// its end the same way, so a reader of the whole file (the operator's tools) walks it once.
//
// The file is read in large blocks and the records are walked in memory, so a scan costs a
// few reads however many records the file holds.
HRESULT ScanLog(LogFile& file, CRecordList& records, ScanFindings* findings = nullptr,
                CRecordList* deleted = nullptr);

// The live records that a scan passes, counted instead of listed.
struct LiveCount {
    // As many as ScanLog lists.
    std::size_t listed = 0;
    // Of those, the ones wholly before the cut (all of them when there is none): what a store
    // keeps of the file.
    std::size_t kept = 0;
};

// The same walk as ScanLog, by the same code, with the same result and findings, but nothing is
// listed: for a store that must know whether the file is sound, where it ends and how many
// records it keeps, but not yet where each one lies.
HRESULT CountLog(LogFile& file, LiveCount* count, ScanFindings* findings = nullptr);

}  // namespace vrexlog
