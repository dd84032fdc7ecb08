#include "storage/record_list.h"

#include <malloc.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace vrexlog {

namespace {

// Closing a log that kept more header bytes than this trims the heap.
constexpr std::size_t kTrimAfter = 8 * 1024 * 1024;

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
    if (headers_) ForgetHeader(At(position).offset);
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
    // The pool gives back all it holds at once.
    const bool many = headers_ && headers_->bytes > kTrimAfter;
    headers_.reset();
    // glibc hands freed memory back to the system only from the top of its heap; the pool's
    // chunks lie among whatever else was allocated meanwhile, and would stay resident.
    if (many) ::malloc_trim(0);
}

void CRecordList::ForgetHeader(std::int32_t offset) noexcept {
    auto it = headers_->byOffset.find(offset);
    if (it == headers_->byOffset.end()) return;
    headers_->bytes -= it->second->Bytes();
    headers_->memory.deallocate(it->second, it->second->Bytes(), alignof(KeptHeader));
    headers_->byOffset.erase(it);
}

std::size_t CRecordList::ListBytes() const noexcept {
    return (blocks_.size() + spare_.size()) * kBlockBytes + blocks_.capacity() * sizeof(Block) +
           spare_.capacity() * sizeof(Entry*);
}

const CRecordList::KeptHeader* CRecordList::FindHeader(std::size_t position) const noexcept {
    if (!headers_) return nullptr;
    auto it = headers_->byOffset.find(At(position).offset);
    return it == headers_->byOffset.end() ? nullptr : it->second;
}

const CRecordList::KeptHeader* CRecordList::KeepHeader(const CLogRecord& record) {
    if (!headers_) headers_ = std::make_unique<Headers>();
    const std::string* texts[3] = {&record.User, &record.SDescription, &record.FDescription};
    KeptHeader header{record.Date, record.Type, record.DataOffset, record.DataSize, {}};
    for (int i = 0; i < 3; ++i) header.textSizes[i] = static_cast<std::uint32_t>(texts[i]->size());
    std::pmr::memory_resource& memory = headers_->memory;
    auto* kept = new (memory.allocate(header.Bytes(), alignof(KeptHeader))) KeptHeader(header);
    char* at = reinterpret_cast<char*>(kept + 1);
    for (const std::string* text : texts) {
        std::memcpy(at, text->data(), text->size());
        at += text->size();
    }
    try {
        auto [it, added] = headers_->byOffset.try_emplace(record.Offset, kept);
        if (!added) {
            headers_->bytes -= it->second->Bytes();
            memory.deallocate(it->second, it->second->Bytes(), alignof(KeptHeader));
            it->second = kept;
        }
        headers_->bytes += kept->Bytes();
    } catch (...) {
        memory.deallocate(kept, kept->Bytes(), alignof(KeptHeader));
        throw;
    }
    return kept;
}

}  // namespace vrexlog
