// Files to put between the log procedures and the disk: one that counts what is asked of it,
// one that fails the k-th write, cut or flush, and one that records every change since the
// last flush so that a test can play a power cut.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "storage/log_file.h"
#include "storage/log_store.h"

namespace storage_test {

// Passes every call on to the file it wraps.
class ForwardingFile : public vrexlog::LogFile {
  public:
    explicit ForwardingFile(std::unique_ptr<vrexlog::LogFile> inner) : inner_(std::move(inner)) {}
    DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) override {
        return inner_->ReadAt(offset, buffer, n, read);
    }
    DWORD WriteAt(std::int64_t offset, std::span<const vrexlog::WritePiece> pieces) override {
        return inner_->WriteAt(offset, pieces);
    }
    DWORD GetSize(std::int64_t* size) override { return inner_->GetSize(size); }
    DWORD SetSize(std::int64_t size) override { return inner_->SetSize(size); }
    DWORD Flush() override { return inner_->Flush(); }
    const std::string& Path() const override { return inner_->Path(); }
    const vrex::File* PlatformFile() const override { return inner_->PlatformFile(); }
    DWORD LastError() const override { return inner_->LastError(); }

  protected:
    std::unique_ptr<vrexlog::LogFile> inner_;
};

struct FileCalls {
    int reads = 0;
    int writes = 0;
    int cuts = 0;
    int flushes = 0;
};

class CountingFile final : public ForwardingFile {
  public:
    CountingFile(std::unique_ptr<vrexlog::LogFile> inner, FileCalls* calls)
        : ForwardingFile(std::move(inner)), calls_(calls) {}
    DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) override {
        ++calls_->reads;
        return ForwardingFile::ReadAt(offset, buffer, n, read);
    }
    DWORD WriteAt(std::int64_t offset, std::span<const vrexlog::WritePiece> pieces) override {
        ++calls_->writes;
        return ForwardingFile::WriteAt(offset, pieces);
    }
    DWORD SetSize(std::int64_t size) override {
        ++calls_->cuts;
        return ForwardingFile::SetSize(size);
    }
    DWORD Flush() override {
        ++calls_->flushes;
        return ForwardingFile::Flush();
    }

  private:
    FileCalls* calls_;
};

enum class Fault { kRead, kWrite, kCut, kFlush };

// Fails chosen calls: the k-th (1-based, counted from Arm) call of a kind, once each. A failing
// write first writes the front half of its bytes, as a disk that fills up midway does.
class FaultyFile final : public ForwardingFile {
  public:
    explicit FaultyFile(std::unique_ptr<vrexlog::LogFile> inner)
        : ForwardingFile(std::move(inner)) {}

    void Arm(std::vector<std::pair<Fault, int>> faults) {
        faults_ = std::move(faults);
        seen_[0] = seen_[1] = seen_[2] = seen_[3] = 0;
        fired_ = 0;
    }
    void Disarm() { Arm({}); }
    int Fired() const { return fired_; }

    DWORD ReadAt(std::int64_t offset, void* buffer, std::size_t n, std::size_t* read) override {
        return Hit(Fault::kRead) ? ERROR_GEN_FAILURE
                                 : ForwardingFile::ReadAt(offset, buffer, n, read);
    }
    DWORD WriteAt(std::int64_t offset, std::span<const vrexlog::WritePiece> pieces) override {
        if (Hit(Fault::kWrite)) {
            std::string all;
            for (const auto& p : pieces) all.append(static_cast<const char*>(p.data), p.size);
            if (all.size() / 2 > 0) inner_->WriteBytesAt(offset, all.data(), all.size() / 2);
            return ERROR_DISK_FULL;
        }
        return ForwardingFile::WriteAt(offset, pieces);
    }
    DWORD SetSize(std::int64_t size) override {
        return Hit(Fault::kCut) ? ERROR_GEN_FAILURE : ForwardingFile::SetSize(size);
    }
    DWORD Flush() override {
        return Hit(Fault::kFlush) ? ERROR_GEN_FAILURE : ForwardingFile::Flush();
    }

  private:
    bool Hit(Fault kind) {
        const int seen = ++seen_[static_cast<int>(kind)];
        for (const auto& [k, n] : faults_) {
            if (k == kind && n == seen) {
                ++fired_;
                return true;
            }
        }
        return false;
    }
    std::vector<std::pair<Fault, int>> faults_;
    int seen_[4] = {0, 0, 0, 0};
    int fired_ = 0;
};

// One change to the file that no flush has yet covered.
struct PendingChange {
    bool cut = false;
    std::int64_t offset = 0;  // where the bytes go, or the new size for a cut
    std::string bytes;
};

// Passes everything on, and remembers what the disk is sure to hold (the file as the last
// completed flush left it) and every change since. `onChange` runs after each write, cut or
// flush, so that a test can take the disk's possible states at that moment.
class PowerCutFile final : public ForwardingFile {
  public:
    PowerCutFile(std::unique_ptr<vrexlog::LogFile> inner, std::string durable,
                 std::function<void(const PowerCutFile&)> onChange)
        : ForwardingFile(std::move(inner)),
          durable_(std::move(durable)),
          onChange_(std::move(onChange)) {}

    DWORD WriteAt(std::int64_t offset, std::span<const vrexlog::WritePiece> pieces) override {
        PendingChange change;
        change.offset = offset;
        for (const auto& p : pieces) change.bytes.append(static_cast<const char*>(p.data), p.size);
        DWORD error = ForwardingFile::WriteAt(offset, pieces);
        if (error == 0) {
            pending_.push_back(std::move(change));
            if (onChange_) onChange_(*this);
        }
        return error;
    }
    DWORD SetSize(std::int64_t size) override {
        DWORD error = ForwardingFile::SetSize(size);
        if (error == 0) {
            pending_.push_back(PendingChange{true, size, {}});
            if (onChange_) onChange_(*this);
        }
        return error;
    }
    DWORD Flush() override {
        DWORD error = ForwardingFile::Flush();
        if (error == 0) {
            for (const PendingChange& change : pending_) Apply(durable_, change);
            pending_.clear();
            if (onChange_) onChange_(*this);
        }
        return error;
    }

    const std::string& Durable() const { return durable_; }
    const std::vector<PendingChange>& Pending() const { return pending_; }

    static void Apply(std::string& image, const PendingChange& change) {
        if (change.cut) {
            image.resize(static_cast<std::size_t>(change.offset), '\0');
            return;
        }
        const auto end = static_cast<std::size_t>(change.offset) + change.bytes.size();
        if (image.size() < end) image.resize(end, '\0');
        image.replace(static_cast<std::size_t>(change.offset), change.bytes.size(), change.bytes);
    }

  private:
    std::string durable_;
    std::vector<PendingChange> pending_;
    std::function<void(const PowerCutFile&)> onChange_;
};

// Holds the next flush until `ready` says so, then flushes and runs `onRelease`, once per Hold.
// The store flushes with its queue open, so a test can let a group form behind the change that
// is flushing and know exactly which changes it holds.
class GateFile final : public ForwardingFile {
  public:
    explicit GateFile(std::unique_ptr<vrexlog::LogFile> inner) : ForwardingFile(std::move(inner)) {}

    void Hold(std::function<bool()> ready, std::function<void()> onRelease = {}) {
        std::lock_guard<std::mutex> guard(mutex_);
        ready_ = std::move(ready);
        onRelease_ = std::move(onRelease);
    }
    DWORD Flush() override {
        std::function<bool()> ready;
        std::function<void()> onRelease;
        {
            std::lock_guard<std::mutex> guard(mutex_);
            ready.swap(ready_);
            onRelease.swap(onRelease_);
        }
        if (ready)
            while (!ready()) std::this_thread::yield();
        const DWORD error = ForwardingFile::Flush();
        if (onRelease) onRelease();
        return error;
    }

  private:
    std::mutex mutex_;
    std::function<bool()> ready_;
    std::function<void()> onRelease_;
};

// Runs `first` and then each of `group` on threads of their own, so that `group` queues behind
// `first`, in the order given, while `first` is held at its flush by `gate`: the changes of
// `group` are then written together, as far as the store's bounds allow. `onRelease` runs once
// `first` has flushed, before `group` is written.
inline void RunAsOneGroup(vrexlog::CLogStore& store, GateFile& gate, std::function<void()> first,
                          const std::vector<std::function<void()>>& group,
                          std::function<void()> onRelease = {}) {
    const std::size_t all = group.size() + 1;
    gate.Hold([&store, all] { return store.QueuedChanges() == all; }, std::move(onRelease));
    std::vector<std::thread> threads;
    threads.emplace_back(std::move(first));
    for (std::size_t i = 0; i < group.size(); ++i) {
        // Each waits for the one before it to be queued, so the order is the one given.
        while (store.QueuedChanges() < i + 1) std::this_thread::yield();
        threads.emplace_back(group[i]);
    }
    for (std::thread& t : threads) t.join();
}

// Wraps the store's file in `Layer` (constructed from the file and `args`) and hands the layer
// to the test through *kept.
template <class Layer, class... Args>
vrexlog::CLogStore::FileWrapper Keeping(Layer** kept, Args... args) {
    return
        [kept, args...](std::unique_ptr<vrexlog::LogFile> f) -> std::unique_ptr<vrexlog::LogFile> {
            auto wrapped = std::make_unique<Layer>(std::move(f), args...);
            *kept = wrapped.get();
            return wrapped;
        };
}

}  // namespace storage_test
