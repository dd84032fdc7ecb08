// The record's file procedures: append, read, read data, delete.
#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

#include "storage/counted_string.h"
#include "storage/log_format.h"
#include "storage/log_record.h"
#include "storage/record_data.h"
#include "storage/record_reader.h"
#include "vrex/com_error.h"

namespace vrexlog {

namespace {

// Where the record's bytes end: at its Length, or at the end of the file when that comes first.
std::int64_t RecordEnd(const CLogRecord& record, std::int64_t fileSize) {
    return std::min(fileSize, std::int64_t{record.Offset} + record.Length);
}

// The data bytes at `offset` into a new array. Bytes that `window` already holds there are
// taken from it, so a small record costs no read beyond the one that brought its header.
HRESULT ReadData(LogFile& file, std::int64_t recordEnd, LONG offset, LONG size,
                 RecordReader* window, VARIANT* out) {
    if (offset < 0 || size == 0) {
        VariantClear(out);
        return S_OK;
    }
    if (size < 0) return E_FAIL;
    // A damaged DataSize must neither allocate what the file does not hold nor hand out the
    // bytes of the records behind this one.
    if (size > recordEnd - offset) return E_UNEXPECTED;
    NewByteArray array;
    if (FAILED(array.Create(size))) return E_FAIL;
    std::size_t have = 0;
    if (window && window->Position() == offset) {
        have = std::min(window->Available(), static_cast<std::size_t>(size));
        std::memcpy(array.Data(), window->Cursor(), have);
    }
    const std::size_t rest = static_cast<std::size_t>(size) - have;
    if (rest > 0) {
        std::size_t got = 0;
        if (file.ReadAt(offset + static_cast<std::int64_t>(have), array.Data() + have, rest,
                        &got) != 0) {
            return E_FAIL;
        }
        if (got != rest) return E_UNEXPECTED;
    }
    array.MoveInto(out);
    return S_OK;
}

// Undoes a delete mark whose flush failed, so that the file says what the caller is told.
void RestoreLiveMark(LogFile& file, std::int64_t offset) {
    const unsigned char live = kStateLive;
    if (file.WriteBytesAt(offset + kStateOffset, &live, 1) == 0) file.Flush();
}

}  // namespace

HRESULT CLogRecord::AppendToFile(LogFile& file, const VARIANT& data) {
    return vrex::Guard([&]() -> HRESULT {
        EncodedRecord encoded;
        HRESULT hr = Encode(data, &encoded);
        if (FAILED(hr)) return hr;
        CLogRecord* const self[] = {this};
        const EncodedRecord* const bytes[] = {&encoded};
        return AppendGroupToFile(file, self, bytes);
    });
}

HRESULT CLogRecord::Encode(const VARIANT& data, EncodedRecord* out) const {
    return vrex::Guard([&]() -> HRESULT {
        HRESULT hr = out->data.Take(data);
        if (FAILED(hr)) return hr;
        // Length stays 0 in the record's bytes and goes over the placeholder in a write of its
        // own: a record cut short by a crash keeps Length 0 and a later scan finds the damage
        // there instead of trusting half a record.
        std::string& head = out->head;
        head.clear();
        head.reserve(kSmallestRecord + User.size() + SDescription.size() + FDescription.size());
        AppendInt32(head, 0);
        head.push_back(static_cast<char>(kStateLive));
        AppendInt32(head, Type);
        AppendDouble(head, Date);
        for (const std::string* text : {&User, &SDescription, &FDescription}) {
            hr = WriteCountedString(head, *text);
            if (FAILED(hr)) return hr;
        }
        AppendInt32(head, out->data.Size());
        return S_OK;
    });
}

HRESULT CLogRecord::AppendGroupToFile(LogFile& file, std::span<CLogRecord* const> records,
                                      std::span<const EncodedRecord* const> encoded) {
    return vrex::Guard([&]() -> HRESULT {
        if (records.size() != encoded.size()) return E_INVALIDARG;
        if (records.empty()) return S_OK;
        std::int64_t end = 0;
        if (file.GetSize(&end) != 0 || end > kMaxLogFileSize) return E_FAIL;
        // Positions are signed 32-bit: a group that would end past 2^31 - 1 is refused whole.
        std::int64_t total = 0;
        for (const EncodedRecord* bytes : encoded) total += bytes->Size();
        if (end + total > kMaxLogFileSize) return E_FAIL;

        // Only the first record's Length waits for a write of its own; the others carry theirs
        // in the gathered write. A Length written apart at a later record would, should it
        // reach the disk before the gathered write's middle, stretch the file over a hole and
        // turn the zeros in it into a record; the first Length lies at the start of that write,
        // which a cut short write keeps first. While it is 0 a scan stops at the group's start,
        // and once it holds, a record of the group cut short claims more than the file has.
        std::vector<std::array<char, 4>> lengths(encoded.size());
        std::vector<WritePiece> pieces;
        pieces.reserve(3 * encoded.size());
        std::int64_t at = end;
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            const EncodedRecord& bytes = *encoded[i];
            records[i]->Offset = static_cast<LONG>(at);
            at += bytes.Size();
            StoreInt32(lengths[i].data(), static_cast<std::int32_t>(bytes.Size()));
            if (i == 0) {
                pieces.push_back({bytes.head.data(), bytes.head.size()});
            } else {
                pieces.push_back({lengths[i].data(), lengths[i].size()});
                pieces.push_back({bytes.head.data() + 4, bytes.head.size() - 4});
            }
            if (bytes.data.Size() > 0)
                pieces.push_back({bytes.data.Bytes(), static_cast<std::size_t>(bytes.data.Size())});
        }
        DWORD error = file.WriteAt(end, pieces);
        if (error == 0) error = file.WriteBytesAt(end, lengths[0].data(), lengths[0].size());
        if (error == 0) error = file.Flush();
        if (error != 0) {
            // Whatever reached the file of these records goes again, and the cut is flushed
            // too, so that neither the next append nor a later scan meets a piece of them.
            if (file.SetSize(end) == 0) file.Flush();
            for (CLogRecord* record : records) record->HeaderLoaded = false;
            return E_FAIL;
        }
        at = end;
        for (std::size_t i = 0; i < records.size(); ++i) {
            CLogRecord& record = *records[i];
            const EncodedRecord& bytes = *encoded[i];
            record.Length = static_cast<LONG>(bytes.Size());
            record.DataSize = bytes.data.Size();
            if (record.DataSize > 0)
                record.DataOffset =
                    static_cast<LONG>(at + static_cast<std::int64_t>(bytes.head.size()));
            record.HeaderLoaded = true;
            at += bytes.Size();
        }
        return S_OK;
    });
}

HRESULT CLogRecord::ReadFromFile(LogFile& file, VARIANT* data) {
    if (!data) return E_POINTER;
    if (HeaderLoaded) return ReadDataFromFile(file, data);
    return vrex::Guard([&]() -> HRESULT {
        std::int64_t fileSize = 0;
        if (file.GetSize(&fileSize) != 0) return E_FAIL;
        if (Offset < 0) return E_UNEXPECTED;
        RecordReader reader(file, fileSize, std::int64_t{Offset} + kTypeOffset,
                            std::int64_t{Offset} + Length);
        HRESULT hr = reader.ReadInt32(&Type);
        if (SUCCEEDED(hr)) hr = reader.ReadDouble(&Date);
        for (std::string* text : {&User, &SDescription, &FDescription}) {
            if (SUCCEEDED(hr)) hr = ReadCountedString(reader, *text);
        }
        if (SUCCEEDED(hr)) hr = reader.ReadInt32(&DataSize);
        if (FAILED(hr)) return hr;
        if (reader.Position() > kMaxLogFileSize) return E_UNEXPECTED;
        DataOffset = static_cast<LONG>(reader.Position());
        hr = ReadData(file, RecordEnd(*this, fileSize), DataOffset, DataSize, &reader, data);
        if (FAILED(hr)) return hr;
        HeaderLoaded = true;
        return S_OK;
    });
}

HRESULT CLogRecord::ReadDataFromFile(LogFile& file, VARIANT* data) {
    if (!data) return E_POINTER;
    return vrex::Guard([&]() -> HRESULT {
        std::int64_t fileSize = 0;
        if (DataOffset >= 0 && DataSize != 0 && file.GetSize(&fileSize) != 0) return E_FAIL;
        return ReadData(file, RecordEnd(*this, fileSize), DataOffset, DataSize, nullptr, data);
    });
}

HRESULT CLogRecord::DeleteFromFile(LogFile& file) {
    return vrex::Guard([&]() -> HRESULT {
        std::int64_t size = 0;
        if (file.GetSize(&size) != 0) return E_FAIL;
        if (Offset < 0 || Offset > size) return E_FAIL;
        const std::int64_t end = std::int64_t{Offset} + Length;
        const bool hasState = std::int64_t{Offset} + kStateOffset < size;
        const unsigned char deleted = kStateDeleted;
        // No scan lists a record of Length 3 or 4, but one given by hand would have its State
        // byte in the next record's Length: marking it would damage that record.
        if (end < size && Length <= kStateOffset) return E_FAIL;

        // The mark is one byte in place; a failed flush takes it back, so that a failure
        // leaves the record as it was.
        if (hasState) {
            if (file.WriteBytesAt(std::int64_t{Offset} + kStateOffset, &deleted, 1) != 0)
                return E_FAIL;
            if (file.Flush() != 0) {
                RestoreLiveMark(file, Offset);
                return E_FAIL;
            }
        }
        if (end < size) return S_OK;
        // The last record of the file (its Length may claim more than the file holds) goes
        // altogether. The mark above already made the delete hold; the cut is flushed too, so
        // that the next append cannot reach the disk before it and leave this record's tail
        // behind the new one. Without a State byte there is no mark, and the cut must hold.
        if (file.SetSize(Offset) != 0 || file.Flush() != 0) return hasState ? S_OK : E_FAIL;
        return S_OK;
    });
}

}  // namespace vrexlog
