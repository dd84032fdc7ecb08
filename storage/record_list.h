// The ordered list of a log's live records, as the store holds it.
//
// A log of a million records is listed at every open, and most records are never read, so a
// listed record costs 8 bytes: where it lies and how long it is. The header of a record that
// has been read (its date, texts, type and where its data lies) is kept out of line, keyed by
// the record's offset, which no two live records share.
//
// Removing a record moves the shorter side of the list by one place: removing the oldest
// record of a long log (the usual clean-up) costs nothing, and no removal moves more than half.
#pragma once

#include <cstddef>
#include <cstdint>
#include <unordered_map>

#include "storage/log_record.h"

namespace vrexlog {

class CRecordList {
  public:
    struct Entry {
        std::int32_t offset;
        std::int32_t length;
    };

    CRecordList() = default;
    CRecordList(const CRecordList&) = delete;
    CRecordList& operator=(const CRecordList&) = delete;
    ~CRecordList();

    std::size_t Count() const noexcept { return end_ - begin_; }
    Entry At(std::size_t position) const noexcept { return entries_[begin_ + position]; }

    // Makes room for `count` records in all, so that adding them cannot fail. Throws
    // std::bad_alloc.
    void Reserve(std::size_t count);
    // Adds a record at the end. Throws std::bad_alloc unless room was reserved.
    void Append(std::int32_t offset, std::int32_t length);
    // Removes the record at `position`, and its header; the records behind it move down one.
    void RemoveAt(std::size_t position) noexcept;
    // Forgets every record and header, and gives their memory back.
    void Clear() noexcept;

    // The kept header of the record at `position`, or null when it has not been read.
    CLogRecord* FindHeader(std::size_t position) noexcept;
    // Keeps a copy of `record` (HeaderLoaded) as the header of its offset. Throws
    // std::bad_alloc.
    void KeepHeader(const CLogRecord& record);

    // Bytes held for the list itself, headers not counted.
    std::size_t ListBytes() const noexcept { return capacity_ * sizeof(Entry); }

  private:
    void Regrow(std::size_t capacity);

    Entry* entries_ = nullptr;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::unordered_map<std::int32_t, CLogRecord> headers_;
};

}  // namespace vrexlog
