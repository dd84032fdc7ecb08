/*
 * Turns an open log file into a list of records with ScanWhole, and one Entry of that list into
 * its fields with ReadFields. Both leave the parsing to the storage library and translate its
 * result into success, damage with an offset and a reason, or an error text. ScanDamageReason only
 * words a stop that the scanner has already reported; it decides nothing.
 */
#include "log_reading.h"

#include "storage/log_format.h"
#include "storage/log_record.h"
#include "storage/log_scan.h"
#include "storage/record_list.h"
#include "vrex/status_text.h"

namespace vrexlog_tool {
namespace {

// Why the scan stopped at `offset`: the same tests the scan makes, worded for people.
std::string ScanDamageReason(vrexlog::LogFile& file, std::int64_t offset, std::int64_t size) {
    // One byte more than the Length field, so that a short read also tells whether the State byte
    // behind it is there.
    unsigned char head[vrexlog::kLengthFieldSize + 1] = {};
    std::size_t got = 0;
    if (file.ReadAt(offset, head, sizeof head, &got) != 0) return "the bytes cannot be read";
    if (got < static_cast<std::size_t>(vrexlog::kLengthFieldSize)) {
        return "the file ends inside a record's Length (" + std::to_string(size - offset) +
               " bytes left)";
    }
    const std::int32_t length = vrexlog::LoadInt32(head);
    if (length == 0) return "a record that was never finished (Length 0: an append cut short)";
    // The value is signed, so a negative Length ends up here as well as a small positive one.
    if (length < vrexlog::kSmallestRecord) {
        return "a record Length of " + std::to_string(length) +
               ", below the smallest record (33 bytes)";
    }
    if (got < sizeof head) return "the file ends before the record's State byte";
    // What is left once the tests above have passed; a new kind of stop in the scanner needs its
    // own test before this line.
    return "a record ending past 2^31 - 1 bytes, the largest log the format allows";
}

}  // namespace

bool ScanWhole(vrexlog::LogFile& file, LogScan* scan, std::string* error) {
    *scan = LogScan{};
    if (DWORD e = file.GetSize(&scan->size); e != 0) {
        *error = vrex::StatusText(static_cast<HRESULT>(e));
        return false;
    }
    vrexlog::CRecordList live, deleted;
    vrexlog::ScanFindings found;
    const HRESULT hr = vrexlog::ScanLog(file, live, &found, &deleted);
    // E_UNEXPECTED does not count as a failed read: the findings are still used, and the damage
    // they hold goes into `scan` with a true return.
    if (FAILED(hr) && hr != E_UNEXPECTED) {
        const DWORD cause = file.LastError();
        *error = vrex::StatusText(cause ? static_cast<HRESULT>(cause) : hr);
        return false;
    }
    scan->cut = found.cutOffset;
    if (found.damageOffset >= 0) {
        scan->damage = {found.damageOffset, ScanDamageReason(file, found.damageOffset, scan->size)};
    } else if (found.shortTailOffset >= 0) {
        scan->damage = {found.shortTailOffset,
                        "the last record claims more bytes than the file holds (an append cut "
                        "short); the file ends " +
                            std::to_string(scan->size - found.shortTailOffset) + " bytes into it"};
    }
    // The two lists are each in the order of the file; merged, they are the file.
    std::size_t l = 0, d = 0;
    long position = 0;
    while (l < live.Count() || d < deleted.Count()) {
        // Takes the lower offset of the two heads, or whatever list is left. Live records at 100
        // and 300 and a deleted one at 200 come out as 100, 200, 300 with positions 0, -1, 1.
        const bool takeLive =
            d == deleted.Count() || (l < live.Count() && live.At(l).offset < deleted.At(d).offset);
        const auto entry = takeLive ? live.At(l++) : deleted.At(d++);
        // Only what lies wholly before the cut is a record the component keeps.
        if (scan->cut >= 0 && entry.offset >= scan->cut) continue;
        scan->entries.push_back({entry.offset, entry.length, !takeLive, takeLive ? position : -1});
        if (takeLive) {
            ++position;
            ++scan->live;
        } else {
            ++scan->deleted;
        }
    }
    return true;
}

bool ReadFields(vrexlog::LogFile& file, const Entry& entry, RecordFields* fields, Damage* damage,
                std::string* error) {
    vrexlog::CLogRecord record;
    record.Offset = entry.offset;
    record.Length = entry.length;
    VARIANT data;
    VariantInit(&data);
    const HRESULT hr = record.ReadFromFile(file, &data);
    // `error` stays untouched here, which is how RunRepair tells a record that does not fit from a
    // file that cannot be read.
    if (hr == E_UNEXPECTED) {
        *damage = {entry.offset,
                   "a field of the record (a text's byte count or DataSize) runs past its "
                   "Length of " +
                       std::to_string(entry.length) + " bytes"};
        return false;
    }
    if (FAILED(hr)) {
        const DWORD cause = file.LastError();
        *error = vrex::StatusText(cause ? static_cast<HRESULT>(cause) : hr);
        return false;
    }
    fields->type = record.Type;
    fields->date = record.Date;
    fields->user = record.User;
    fields->shortText = record.SDescription;
    fields->fullText = record.FDescription;
    fields->data.reset();
    if (data.vt == (VT_ARRAY | VT_UI1) && data.parray) {
        // The bytes are copied out before VariantClear frees the array.
        const auto* bytes = static_cast<const char*>(data.parray->pvData);
        fields->data.emplace(bytes, data.parray->rgsabound[0].cElements);
    }
    VariantClear(&data);
    return true;
}

}  // namespace vrexlog_tool
