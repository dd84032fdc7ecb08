#include "support/guid_text.h"

#include <new>
#include <vector>

#include "vrex/codepage.h"
#include "vrex/registry.h"

namespace vrexlog {

std::string GuidToString(const GUID& guid) {
    OLECHAR text[40];
    if (StringFromGUID2(guid, text, 40) == 0) return {};
    return vrex::WideToAnsi(text);
}

HRESULT ClsidFromName(const char* name, CLSID* clsid) noexcept {
    if (!name || !clsid) return E_POINTER;
    try {
        CLSID found;
        if (name[0] == '{') {
            HRESULT hr = CLSIDFromString(vrex::AnsiToWide(name).c_str(), &found);
            if (SUCCEEDED(hr)) *clsid = found;
            return hr;
        }
        HRESULT first = CLSIDFromProgID(vrex::AnsiToWide(name).c_str(), &found);
        if (SUCCEEDED(first)) {
            *clsid = found;
            return first;
        }
        // The version-independent identifier names its current version under "CurVer".
        std::string curVer = std::string(name) + "\\CurVer";
        LONG size = 0;
        if (RegQueryValueA(HKEY_CLASSES_ROOT, curVer.c_str(), nullptr, &size) != ERROR_SUCCESS ||
            size <= 0 || size == INT32_MAX) {
            return first;
        }
        std::vector<char> buffer(static_cast<std::size_t>(size) + 1, '\0');
        LONG bufferSize = size + 1;
        if (RegQueryValueA(HKEY_CLASSES_ROOT, curVer.c_str(), buffer.data(), &bufferSize) !=
            ERROR_SUCCESS) {
            return first;
        }
        HRESULT hr = CLSIDFromProgID(vrex::AnsiToWide(buffer.data()).c_str(), &found);
        if (SUCCEEDED(hr)) *clsid = found;
        return hr;
    } catch (const std::bad_alloc&) {
        return E_OUTOFMEMORY;
    } catch (...) {
        return E_FAIL;
    }
}

}  // namespace vrexlog
