#include "storage/record_list.h"

#include <algorithm>
#include <cstring>
#include <new>

namespace vrexlog {

namespace {

constexpr std::size_t kBlockBytes = CRecordList::kBlockEntries * sizeof(CRecordList::Entry);

CRecordList::Entry* AllocateBlock() {
    return static_cast<CRecordList::Entry*>(::operator new(kBlockBytes));
}

void FreeBlock(CRecordList::Entry* entries) noexcept {
    ::operator delete(entries);
}

// Grows `v` geometrically to hold `wanted`: the scan reserves a little per megabyte read, and
// reserving exactly would copy the index once per megabyte.
template <typename T>
void ReserveGeometric(std::vector<T>& v, std::size_t wanted) {
    if (wanted > v.capacity()) v.reserve(std::max({wanted, v.capacity() * 2, std::size_t{16}}));
}

}  // namespace

CRecordList::~CRecordList() {
    Clear();
}

std::size_t CRecordList::BlockOf(std::size_t position) const noexcept {
    auto it = std::upper_bound(blocks_.begin(), blocks_.end(), position + base_,
                               [](std::size_t p, const Block& b) { return p < b.start; });
    return static_cast<std::size_t>(it - blocks_.begin()) - 1;
}

void CRecordList::AddBlock() {
    ReserveGeometric(blocks_, blocks_.size() + 1);
    Entry* entries;
    if (!spare_.empty()) {
        entries = spare_.back();
        spare_.pop_back();
    } else {
        entries = AllocateBlock();
    }
    blocks_.push_back(Block{count_ + base_, entries, 0, 0});  // room is there: cannot throw
}

void CRecordList::Reserve(std::size_t count) {
    if (count <= count_) return;
    std::size_t room = spare_.size() * kBlockEntries;
    if (!blocks_.empty()) room += kBlockEntries - blocks_.back().begin - blocks_.back().count;
    if (count - count_ > room) {
        const std::size_t more = (count - count_ - room + kBlockEntries - 1) / kBlockEntries;
        spare_.reserve(spare_.size() + more);
        for (std::size_t i = 0; i < more; ++i) spare_.push_back(AllocateBlock());
    }
    ReserveGeometric(blocks_, blocks_.size() + spare_.size());
}

void CRecordList::Append(std::int32_t offset, std::int32_t length) {
    if (blocks_.empty() || blocks_.back().begin + blocks_.back().count == kBlockEntries) AddBlock();
    Block& block = blocks_.back();
    block.entries[block.begin + block.count++] = Entry{offset, length};
    ++count_;
}

void CRecordList::RemoveAt(std::size_t position) noexcept {
    if (!headers_.empty()) headers_.erase(At(position).offset);
    const std::size_t index = BlockOf(position);
    Block& block = blocks_[index];
    Entry* first = block.entries + block.begin;
    const std::size_t local = position + base_ - block.start;
    // The shorter side of the block moves.
    if (local < block.count / 2) {
        std::memmove(first + 1, first, local * sizeof(Entry));
        ++block.begin;
    } else {
        std::memmove(first + local, first + local + 1, (block.count - local - 1) * sizeof(Entry));
    }
    --block.count;
    --count_;
    if (index < blocks_.size() / 2) {
        for (std::size_t i = 0; i <= index; ++i) ++blocks_[i].start;
        ++base_;
    } else {
        for (std::size_t i = index + 1; i < blocks_.size(); ++i) --blocks_[i].start;
    }
    if (block.count == 0) {
        DropBlock(index);
    } else {
        MergeAround(index);
    }
    if (blocks_.size() * kBlockEntries > count_ + count_ / 8 + 2 * kBlockEntries) Pack();
}

void CRecordList::DropBlock(std::size_t index) noexcept {
    // One block is kept for the next append, so that removing and adding at a block's edge
    // does not allocate each time; pushing it cannot allocate either.
    if (spare_.empty() && spare_.capacity() > 0) {
        spare_.push_back(blocks_[index].entries);
    } else {
        FreeBlock(blocks_[index].entries);
    }
    blocks_.erase(blocks_.begin() + static_cast<std::ptrdiff_t>(index));
}

void CRecordList::MergeAround(std::size_t index) noexcept {
    std::size_t into;
    if (index + 1 < blocks_.size() &&
        blocks_[index].count + blocks_[index + 1].count <= kBlockEntries) {
        into = index;
    } else if (index > 0 && blocks_[index - 1].count + blocks_[index].count <= kBlockEntries) {
        into = index - 1;
    } else {
        return;
    }
    Block& a = blocks_[into];
    Block& b = blocks_[into + 1];
    if (a.begin + a.count + b.count > kBlockEntries) {
        std::memmove(a.entries, a.entries + a.begin, a.count * sizeof(Entry));
        a.begin = 0;
    }
    std::memcpy(a.entries + a.begin + a.count, b.entries + b.begin, b.count * sizeof(Entry));
    a.count += b.count;
    b.count = 0;
    DropBlock(into + 1);
}

void CRecordList::Pack() noexcept {
    // Entries only ever move towards the front, and no block is written before it has been
    // read, so the list packs in place, without memory it would have to ask for.
    std::size_t to = 0;
    std::size_t fill = 0;
    for (std::size_t from = 0; from < blocks_.size(); ++from) {
        const Block source = blocks_[from];
        std::size_t done = 0;
        while (done < source.count) {
            const std::size_t take =
                std::min<std::size_t>(source.count - done, kBlockEntries - fill);
            std::memmove(blocks_[to].entries + fill, source.entries + source.begin + done,
                         take * sizeof(Entry));
            fill += take;
            done += take;
            if (fill == kBlockEntries) {
                blocks_[to].begin = 0;
                blocks_[to].count = kBlockEntries;
                ++to;
                fill = 0;
            }
        }
    }
    if (fill > 0) {
        blocks_[to].begin = 0;
        blocks_[to].count = static_cast<std::uint32_t>(fill);
        ++to;
    }
    while (blocks_.size() > to) DropBlock(blocks_.size() - 1);
    for (std::size_t i = 0; i < blocks_.size(); ++i) blocks_[i].start = i * kBlockEntries;
    base_ = 0;
}

void CRecordList::Clear() noexcept {
    for (const Block& block : blocks_) FreeBlock(block.entries);
    for (Entry* entries : spare_) FreeBlock(entries);
    std::vector<Block>().swap(blocks_);
    std::vector<Entry*>().swap(spare_);
    count_ = 0;
    base_ = 0;
    std::unordered_map<std::int32_t, CLogRecord>().swap(headers_);
}

std::size_t CRecordList::ListBytes() const noexcept {
    return (blocks_.size() + spare_.size()) * kBlockBytes + blocks_.capacity() * sizeof(Block) +
           spare_.capacity() * sizeof(Entry*);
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
