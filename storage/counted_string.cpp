#include "storage/counted_string.h"

#include <cstring>

#include "storage/log_format.h"
#include "vrex/com_error.h"

namespace vrexlog {

namespace {
void CutAtZero(std::string& text) {
    std::size_t zero = text.find('\0');
    if (zero != std::string::npos) text.resize(zero);
}
}  // namespace

HRESULT WriteCountedString(LogFile& file, std::string_view text) {
    if (text.size() > static_cast<std::size_t>(kMaxLogFileSize)) return E_UNEXPECTED;
    char count[4];
    StoreInt32(count, static_cast<std::int32_t>(text.size()));
    return file.Write({{count, sizeof count}, {text.data(), text.size()}}) == 0 ? S_OK
                                                                                : E_UNEXPECTED;
}

HRESULT ReadCountedString(LogFile& file, std::string& text) {
    return vrex::Guard(
        [&]() -> HRESULT {
            text.clear();
            char countBytes[4];
            std::size_t got = 0;
            if (file.Read(countBytes, sizeof countBytes, &got) != 0 || got != sizeof countBytes)
                return E_UNEXPECTED;
            const std::int32_t count = LoadInt32(countBytes);
            std::int64_t size = 0;
            if (file.GetSize(&size) != 0) return E_UNEXPECTED;
            if (count < 0 || count > size - file.GetPosition()) return E_UNEXPECTED;
            text.resize(static_cast<std::size_t>(count));
            if (file.Read(text.data(), text.size(), &got) != 0 || got != text.size()) {
                text.clear();
                return E_UNEXPECTED;
            }
            CutAtZero(text);
            return S_OK;
        },
        E_UNEXPECTED);
}

HRESULT WriteCountedString(std::string& record, std::string_view text) {
    return vrex::Guard(
        [&]() -> HRESULT {
            if (text.size() > static_cast<std::size_t>(kMaxLogFileSize)) return E_UNEXPECTED;
            AppendInt32(record, static_cast<std::int32_t>(text.size()));
            record.append(text);
            return S_OK;
        },
        E_UNEXPECTED);
}

HRESULT ReadCountedString(RecordReader& reader, std::string& text) {
    return vrex::Guard(
        [&]() -> HRESULT {
            text.clear();
            std::int32_t count = 0;
            if (FAILED(reader.ReadInt32(&count))) return E_UNEXPECTED;
            if (count < 0 || count > reader.BytesLeft()) return E_UNEXPECTED;
            if (FAILED(reader.Need(count))) return E_UNEXPECTED;
            // Only the bytes before a zero byte make the text; the count still steps over all.
            const char* bytes = reader.Cursor();
            const void* zero = std::memchr(bytes, 0, static_cast<std::size_t>(count));
            text.assign(bytes, zero ? static_cast<const char*>(zero) - bytes : count);
            reader.Skip(static_cast<std::size_t>(count));
            return S_OK;
        },
        E_UNEXPECTED);
}

}  // namespace vrexlog
