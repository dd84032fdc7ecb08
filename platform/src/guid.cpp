#include "vrex/guid.h"

#include "guid_text.h"

namespace {

constexpr char16_t kHex[] = u"0123456789ABCDEF";

int HexValue(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return -1;
}

// Reads `digits` hex digits at text[*pos]; false if any is not a hex digit.
bool ReadHex(LPCOLESTR text, int* pos, int digits, std::uint32_t* value) {
    std::uint32_t v = 0;
    for (int i = 0; i < digits; ++i) {
        int h = HexValue(text[*pos]);
        if (h < 0) return false;
        v = (v << 4) | static_cast<std::uint32_t>(h);
        ++*pos;
    }
    *value = v;
    return true;
}

bool Expect(LPCOLESTR text, int* pos, char16_t c) {
    if (text[*pos] != c) return false;
    ++*pos;
    return true;
}

}  // namespace

BOOL IsEqualGUID(REFGUID a, REFGUID b) noexcept {
    return a == b ? TRUE : FALSE;
}

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int cchMax) noexcept {
    constexpr int kLength = 39;  // 38 characters and the terminator
    if (!buffer || cchMax < kLength) return 0;
    int p = 0;
    auto put = [&](std::uint32_t value, int digits) {
        for (int i = digits - 1; i >= 0; --i) buffer[p++] = kHex[(value >> (4 * i)) & 0xF];
    };
    buffer[p++] = u'{';
    put(guid.Data1, 8);
    buffer[p++] = u'-';
    put(guid.Data2, 4);
    buffer[p++] = u'-';
    put(guid.Data3, 4);
    buffer[p++] = u'-';
    put(guid.Data4[0], 2);
    put(guid.Data4[1], 2);
    buffer[p++] = u'-';
    for (int i = 2; i < 8; ++i) put(guid.Data4[i], 2);
    buffer[p++] = u'}';
    buffer[p++] = u'\0';
    return p;
}

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID clsid) noexcept {
    if (!clsid) return E_INVALIDARG;
    if (!text) {
        *clsid = CLSID_NULL;
        return S_OK;
    }
    GUID g{};
    int pos = 0;
    std::uint32_t v = 0;
    bool ok = Expect(text, &pos, u'{') && ReadHex(text, &pos, 8, &v);
    g.Data1 = v;
    ok = ok && Expect(text, &pos, u'-') && ReadHex(text, &pos, 4, &v);
    g.Data2 = static_cast<std::uint16_t>(v);
    ok = ok && Expect(text, &pos, u'-') && ReadHex(text, &pos, 4, &v);
    g.Data3 = static_cast<std::uint16_t>(v);
    ok = ok && Expect(text, &pos, u'-');
    for (int i = 0; ok && i < 8; ++i) {
        if (i == 2) ok = Expect(text, &pos, u'-');
        ok = ok && ReadHex(text, &pos, 2, &v);
        g.Data4[i] = static_cast<std::uint8_t>(v);
    }
    ok = ok && Expect(text, &pos, u'}') && text[pos] == u'\0';
    if (!ok) return CO_E_CLASSSTRING;
    *clsid = g;
    return S_OK;
}

HRESULT IIDFromString(LPCOLESTR text, IID* iid) noexcept {
    HRESULT hr = CLSIDFromString(text, iid);
    return hr == CO_E_CLASSSTRING ? E_INVALIDARG : hr;
}

std::string vrex::GuidText(REFGUID guid) {
    OLECHAR text[39];
    StringFromGUID2(guid, text, 39);
    return std::string(text, text + 38);
}
