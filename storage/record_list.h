// The ordered list of a log's live records, as the store holds it.
//
// A log of a million records is listed at its first read, and most records are never read, so a
// listed record costs 8 bytes: where it lies and how long it is. The header of a record that
// has been read (its date, texts, type and where its data lies) is kept out of line, keyed by
// the record's offset, which no two live records share.
//
// Kept headers and their texts live in the list's own pools, not in the process's heap one
// small allocation each: a million read records would otherwise leave their memory scattered
// among other allocations when the log closes, where the heap cannot give it back.
//
// The entries lie in blocks of a few thousand, each with the position of its first record, so
// that removing a record moves at most half a block and renumbers at most half the blocks,
// never the records: removing from the middle of a million costs about what removing the oldest
// does. Neighbours that fit in one block are merged, and the list is packed again when the blocks
// hold more than an eighth more room than records, so a thinned log still costs ~9 bytes a
// record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/log_record.h"

namespace vrexlog {

class CRecordList {
  public:
    struct Entry {
        std::int32_t offset;
        std::int32_t length;
    };

    // A read record's header as the list keeps it; its texts lie right behind it.
    struct KeptHeader {
        DATE date;
        LONG type;
        LONG dataOffset;
        LONG dataSize;
        std::uint32_t textSizes[3];  // User, SDescription, FDescription

        std::string_view Text(int which) const noexcept {
            const char* at = reinterpret_cast<const char*>(this + 1);
            for (int i = 0; i < which; ++i) at += textSizes[i];
            return {at, textSizes[which]};
        }
        std::string_view User() const noexcept { return Text(0); }
        std::string_view SDescription() const noexcept { return Text(1); }
        std::string_view FDescription() const noexcept { return Text(2); }
        std::size_t Bytes() const noexcept {
            return sizeof(KeptHeader) + textSizes[0] + textSizes[1] + textSizes[2];
        }
    };

    // Entries per block: 16 KiB, so that a removal moves at most 8 KiB.
    static constexpr std::size_t kBlockEntries = 2048;

    CRecordList() = default;
    CRecordList(const CRecordList&) = delete;
    CRecordList& operator=(const CRecordList&) = delete;
    ~CRecordList();

    std::size_t Count() const noexcept { return count_; }
    Entry At(std::size_t position) const noexcept {
        const Block& block = blocks_[BlockOf(position)];
        return block.entries[block.begin + (position + base_ - block.start)];
    }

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
    const KeptHeader* FindHeader(std::size_t position) const noexcept;
    // Keeps a copy of `record`'s header (HeaderLoaded) as the header of its offset, and returns
    // it. Throws std::bad_alloc.
    const KeptHeader* KeepHeader(const CLogRecord& record);

    // Bytes held for the list itself, headers not counted.
    std::size_t ListBytes() const noexcept;

  private:
    struct Block {
        std::size_t start;  // position of the block's first record in the list, plus base_
        Entry* entries;
        std::uint32_t begin;  // entries[begin, begin + count) are listed
        std::uint32_t count;
    };

    std::size_t BlockOf(std::size_t position) const noexcept;
    void AddBlock();
    void DropBlock(std::size_t index) noexcept;
    void MergeAround(std::size_t index) noexcept;
    void Pack() noexcept;
    void Renumber(std::size_t from) noexcept;

    std::vector<Block> blocks_;
    // Blocks reserved and not yet used, or kept from a removal for the next append.
    std::vector<Entry*> spare_;
    std::size_t count_ = 0;
    // Added to every block's start, so that a removal renumbers the blocks on its shorter side:
    // those behind it down by one, or those before it and itself up by one and base_ with them.
    std::size_t base_ = 0;
    struct Headers {
        std::pmr::unsynchronized_pool_resource memory;  // outlives the map, which uses it
        std::pmr::unordered_map<std::int32_t, KeptHeader*> byOffset{&memory};
        std::size_t bytes = 0;  // kept headers' bytes, texts included
    };
    void ForgetHeader(std::int32_t offset) noexcept;

    std::unique_ptr<Headers> headers_;  // null until a header is kept
};

}  // namespace vrexlog
