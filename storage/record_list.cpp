#include "storage/record_list.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

namespace vrexlog {

namespace {

// A list of more than a few thousand records lives in its own mapping, asked for huge pages:
// filling fresh memory 4 KiB page by page costs more than reading the log file itself.
constexpr std::size_t kHugePage = 2 * 1024 * 1024;

std::size_t RoundedBytes(std::size_t bytes) {
    return bytes < kHugePage ? bytes : (bytes + kHugePage - 1) / kHugePage * kHugePage;
}

void* AllocateBytes(std::size_t bytes) {
    if (bytes < kHugePage) {
        void* p = std::malloc(bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    // Map one huge page more than needed and trim, so that the list starts on a huge page.
    const std::size_t mapped = bytes + kHugePage;
    void* raw = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(raw);
    const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (aligned > start) ::munmap(raw, aligned - start);
    const std::uintptr_t tail = aligned + bytes;
    const std::uintptr_t mappedEnd = start + mapped;
    if (mappedEnd > tail) ::munmap(reinterpret_cast<void*>(tail), mappedEnd - tail);
    ::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE);
    return reinterpret_cast<void*>(aligned);
}

void FreeBytes(void* p, std::size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kHugePage) {
        std::free(p);
    } else {
        ::munmap(p, bytes);
    }
}

}  // namespace

CRecordList::~CRecordList() {
    Clear();
}

void CRecordList::Regrow(std::size_t capacity) {
    const std::size_t bytes = RoundedBytes(capacity * sizeof(Entry));
    auto* fresh = static_cast<Entry*>(AllocateBytes(bytes));
    const std::size_t count = Count();
    if (count > 0) std::memcpy(fresh, entries_ + begin_, count * sizeof(Entry));
    FreeBytes(entries_, capacity_ * sizeof(Entry));
    entries_ = fresh;
    capacity_ = bytes / sizeof(Entry);
    begin_ = 0;
    end_ = count;
}

void CRecordList::Reserve(std::size_t count) {
    if (begin_ + count <= capacity_) return;
    if (count <= capacity_ && Count() <= capacity_ / 2) {
        // Room freed at the front by removals is used again before anything grows.
        std::memmove(entries_, entries_ + begin_, Count() * sizeof(Entry));
        end_ -= begin_;
        begin_ = 0;
        return;
    }
    Regrow(std::max(count, capacity_ * 2));
}

void CRecordList::Append(std::int32_t offset, std::int32_t length) {
    if (end_ == capacity_) Reserve(std::max<std::size_t>(Count() + 1, 16));
    entries_[end_++] = Entry{offset, length};
}

void CRecordList::RemoveAt(std::size_t position) noexcept {
    if (!headers_.empty()) headers_.erase(At(position).offset);
    const std::size_t count = Count();
    if (position < count / 2) {
        std::memmove(entries_ + begin_ + 1, entries_ + begin_, position * sizeof(Entry));
        ++begin_;
    } else {
        std::memmove(entries_ + begin_ + position, entries_ + begin_ + position + 1,
                     (count - position - 1) * sizeof(Entry));
        --end_;
    }
    if (begin_ == end_) begin_ = end_ = 0;
}

void CRecordList::Clear() noexcept {
    FreeBytes(entries_, capacity_ * sizeof(Entry));
    entries_ = nullptr;
    capacity_ = begin_ = end_ = 0;
    headers_.clear();
}

CLogRecord* CRecordList::FindHeader(std::size_t position) noexcept {
    if (headers_.empty()) return nullptr;
    auto it = headers_.find(At(position).offset);
    return it == headers_.end() ? nullptr : &it->second;
}

void CRecordList::KeepHeader(const CLogRecord& record) {
    headers_.insert_or_assign(record.Offset, record);
}

}  // namespace vrexlog
