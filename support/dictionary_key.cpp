#include "support/dictionary_key.h"

#include <string_view>

#include "vrex/codepage.h"

namespace vrexlog {

HRESULT DictionaryKey(const OLECHAR* id, std::string* key) noexcept {
    try {
        // An 8-bit text ends at its first zero, for the file name as for the match.
        *key = vrex::WideToAnsi(id ? std::u16string_view(id) : std::u16string_view());
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

}  // namespace vrexlog
