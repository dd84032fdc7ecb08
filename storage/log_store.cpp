#include "storage/log_store.h"

#include <new>
#include <optional>

#include "storage/damaged_log.h"
#include "storage/log_scan.h"
#include "storage/posix_log_file.h"
#include "support/file_helpers.h"
#include "vrex/codepage.h"
#include "vrex/com_error.h"
#include "vrex/file.h"
#include "vrex/holders.h"

namespace vrexlog {

namespace {

// An automation string as the 8-bit text that the record keeps; it ends at its first zero.
std::string ToAnsiText(BSTR text) {
    return text ? vrex::WideToAnsi(std::u16string_view(text)) : std::string();
}

vrex::BStr ToAutomationString(const std::string& text) {
    return vrex::BStr(std::u16string_view(vrex::AnsiToWide(text)));
}

}  // namespace

CLogStore::CLogStore() = default;

CLogStore::CLogStore(FileWrapper wrapper) : wrapper_(std::move(wrapper)) {}

CLogStore::~CLogStore() {
    Close();
}

void CLogStore::Attach(std::unique_ptr<LogFile> file) {
    file_ = wrapper_ ? wrapper_(std::move(file)) : std::move(file);
}

void CLogStore::NoteSoundEnd() {
    std::int64_t size = 0;
    if (file_->GetSize(&size) == 0) soundEnd_ = size;
}

HRESULT CLogStore::Open(const char* path) {
    if (!path) return E_POINTER;
    return vrex::Guard([&]() -> HRESULT {
        if (IsOpen()) Close();
        if (FileExists(path)) return Load(path);
        std::unique_ptr<PosixLogFile> created;
        DWORD error = PosixLogFile::Open(path, CREATE_NEW, &created);
        // Created by someone else since the test: then it is there to be loaded.
        if (error == ERROR_FILE_EXISTS) return Load(path);
        if (error != 0) return OpenFailed(error);
        // The new name must outlive a power cut as surely as the records that follow it.
        error = vrex::SyncParentFolder(path);
        if (error != 0) return OpenFailed(error);
        // The file is not necessarily still empty: it had its name before this process held
        // it, and another opener may have appended in that window.
        return ListRecords(std::move(created));
    });
}

HRESULT CLogStore::Load(const char* path) {
    if (!path) return E_POINTER;
    return vrex::Guard([&]() -> HRESULT {
        if (IsOpen()) Close();
        std::unique_ptr<PosixLogFile> opened;
        DWORD error = PosixLogFile::Open(path, OPEN_EXISTING, &opened);
        if (error != 0) return OpenFailed(error);
        return ListRecords(std::move(opened));
    });
}

HRESULT CLogStore::ListRecords(std::unique_ptr<LogFile> file) {
    Attach(std::move(file));
    ScanFindings found;
    HRESULT hr = ScanLog(*file_, records_, &found);
    if (hr == E_UNEXPECTED || (SUCCEEDED(hr) && found.cutOffset >= 0)) {
        // Only records wholly before the cut stay listed.
        while (records_.Count() > 0 && records_.At(records_.Count() - 1).offset >= found.cutOffset)
            records_.RemoveAt(records_.Count() - 1);
        hr = SetAsideAndCut(found.cutOffset);
    }
    if (FAILED(hr)) {
        const DWORD cause = file_->LastError();
        Close();
        lastError_ = cause;
        return hr;
    }
    NoteSoundEnd();
    lastError_ = 0;
    return S_OK;
}

HRESULT CLogStore::OpenFailed(DWORD error) {
    lastError_ = error;
    return HRESULT_FROM_WIN32(error);
}

DWORD CLogStore::LastSystemError() {
    vrex::ScopedLock guard(*this);
    if (file_) {
        if (DWORD error = file_->LastError()) return error;
    }
    return lastError_;
}

HRESULT CLogStore::SetAsideAndCut(std::int64_t damageOffset) {
    HRESULT hr = SetAsideDamagedLog(*file_, nullptr);
    if (FAILED(hr)) return hr;
    if (file_->SetSize(damageOffset) != 0 || file_->Flush() != 0) return E_FAIL;
    return S_OK;
}

HRESULT CLogStore::Close() {
    return vrex::Guard([&] {
        file_.reset();
        records_.Clear();
        soundEnd_ = 0;
    });
}

HRESULT CLogStore::RepairTail() {
    std::int64_t size = 0;
    if (file_->GetSize(&size) != 0) return E_FAIL;
    if (size <= soundEnd_) return S_OK;
    if (file_->SetSize(soundEnd_) != 0 || file_->Flush() != 0) return E_FAIL;
    return S_OK;
}

HRESULT CLogStore::GetCount(LONG* count) {
    if (!count) return E_POINTER;
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock guard(*this);
        if (!IsOpen()) return E_UNEXPECTED;
        *count = static_cast<LONG>(records_.Count());
        return S_OK;
    });
}

HRESULT CLogStore::ReadRecord(LONG Item, BSTR* User, DATE* Date, BSTR* SDescription,
                              BSTR* FDescription, LONG* Type, VARIANT* Data) {
    if (!User || !Date || !SDescription || !FDescription || !Type || !Data) return E_POINTER;
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock guard(*this);
        if (!IsOpen()) return E_UNEXPECTED;
        if (Item < 0 || static_cast<std::size_t>(Item) >= records_.Count()) return E_INVALIDARG;

        vrex::Variant value;
        CLogRecord* record = records_.FindHeader(static_cast<std::size_t>(Item));
        std::optional<CLogRecord> fresh;
        HRESULT hr;
        if (record) {
            hr = record->ReadFromFile(*file_, value.Get());
        } else {
            const CRecordList::Entry entry = records_.At(static_cast<std::size_t>(Item));
            fresh.emplace();
            fresh->Offset = entry.offset;
            fresh->Length = entry.length;
            hr = fresh->ReadFromFile(*file_, value.Get());
            if (SUCCEEDED(hr)) {
                // Kept so that later reads cost only the data; without the memory they simply
                // read the header again.
                try {
                    records_.KeepHeader(*fresh);
                } catch (const std::bad_alloc&) {
                }
            }
            record = &*fresh;
        }
        if (FAILED(hr)) return hr;

        vrex::BStr user, shortText, fullText;
        try {
            user = ToAutomationString(record->User);
            shortText = ToAutomationString(record->SDescription);
            fullText = ToAutomationString(record->FDescription);
        } catch (...) {
            return E_FAIL;
        }
        *User = user.Detach();
        *Date = record->Date;
        *SDescription = shortText.Detach();
        *FDescription = fullText.Detach();
        *Type = record->Type;
        value.Detach(Data);
        return S_OK;
    });
}

HRESULT CLogStore::AddRecord(BSTR User, DATE Date, BSTR SDescription, BSTR FDescription, LONG Type,
                             const VARIANT& Data) {
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock guard(*this);
        if (!IsOpen()) return E_UNEXPECTED;
        CLogRecord record;
        try {
            record.User = ToAnsiText(User);
            record.SDescription = ToAnsiText(SDescription);
            record.FDescription = ToAnsiText(FDescription);
            // Room in the list first: a record on the disk but missing from the list would
            // surface only at the next open.
            records_.Reserve(records_.Count() + 1);
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        record.Date = Date;
        record.Type = Type;
        HRESULT hr = RepairTail();
        if (FAILED(hr)) return hr;
        hr = record.AppendToFile(*file_, Data);
        if (FAILED(hr)) return hr;
        records_.Append(record.Offset, record.Length);
        soundEnd_ = std::int64_t{record.Offset} + record.Length;
        return S_OK;
    });
}

HRESULT CLogStore::DeleteRecord(LONG Item) {
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock guard(*this);
        if (!IsOpen()) return E_UNEXPECTED;
        if (Item < 0 || static_cast<std::size_t>(Item) >= records_.Count()) return E_INVALIDARG;
        HRESULT hr = RepairTail();
        if (FAILED(hr)) return hr;
        const CRecordList::Entry entry = records_.At(static_cast<std::size_t>(Item));
        CLogRecord record;
        record.Offset = entry.offset;
        record.Length = entry.length;
        hr = record.DeleteFromFile(*file_);
        if (FAILED(hr)) return hr;
        records_.RemoveAt(static_cast<std::size_t>(Item));
        NoteSoundEnd();
        return S_OK;
    });
}

HRESULT CLogStore::Clear() {
    return vrex::Guard([&]() -> HRESULT {
        vrex::ScopedLock guard(*this);
        if (!IsOpen()) return E_UNEXPECTED;
        if (file_->SetSize(0) != 0) return E_FAIL;
        records_.Clear();
        soundEnd_ = 0;
        return file_->Flush() == 0 ? S_OK : E_FAIL;
    });
}

}  // namespace vrexlog
