#include "storage/counted_string.h"

#include <cstring>

#include "storage/log_format.h"
#include "vrex/com_error.h"

namespace vrexlog {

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
