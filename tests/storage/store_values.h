// Record values as a client passes them to the store and reads them back.
#pragma once

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "log_fixtures.h"
#include "storage/log_store.h"

namespace storage_test {

using vrexlog::CLogStore;

struct Values {
    std::u16string user, shortText, fullText;
    DATE date = 0;
    LONG type = 0;
    VARTYPE dataType = VT_EMPTY;
    std::string data;
    LONG lowerBound = 0;
    bool operator==(const Values&) const = default;
};

inline std::ostream& operator<<(std::ostream& out, const Values& v) {
    return out << "{type " << v.type << ", date " << v.date << ", data " << ToHex(v.data) << "}";
}

inline HRESULT Add(CLogStore& store, const Values& v, const VARIANT& data) {
    vrex::BStr user(v.user), shortText(v.shortText), fullText(v.fullText);
    return store.AddRecord(user.Get(), v.date, shortText.Get(), fullText.Get(), v.type, data);
}

inline HRESULT Add(CLogStore& store, const Values& v) {
    vrex::Variant data = v.dataType == VT_EMPTY ? vrex::Variant() : ByteArray(v.data);
    return Add(store, v, *data.Get());
}

inline HRESULT Read(CLogStore& store, LONG item, Values* v) {
    vrex::BStr user, shortText, fullText;
    VARIANT data;
    VariantInit(&data);
    HRESULT hr = store.ReadRecord(item, user.Put(), &v->date, shortText.Put(), fullText.Put(),
                                  &v->type, &data);
    if (SUCCEEDED(hr)) {
        v->user = user.View();
        v->shortText = shortText.View();
        v->fullText = fullText.View();
        v->dataType = data.vt;
        v->data = BytesOf(data);
        v->lowerBound = data.vt == VT_EMPTY ? 0 : LowerBoundOf(data);
    }
    VariantClear(&data);
    return hr;
}

inline Values Sample(int i) {
    Values v;
    v.user = u"user" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26));
    v.shortText = u"change " + std::u16string(static_cast<std::size_t>(i % 5), u'x');
    v.fullText = i % 3 ? u"" : u"the whole story";
    v.date = 45000.0 + i / 86400.0;
    v.type = i % 2;
    if (i % 4 == 1) {
        v.dataType = VT_ARRAY | VT_UI1;
        v.data = std::string(static_cast<std::size_t>(1 + i % 9), static_cast<char>(i));
    }
    return v;
}

inline LONG Count(CLogStore& store) {
    LONG count = -1;
    EXPECT_EQ(S_OK, store.GetCount(&count));
    return count;
}

// Every record the store lists, read through it.
inline std::vector<Values> ReadAll(CLogStore& store) {
    std::vector<Values> all;
    const LONG count = Count(store);
    for (LONG i = 0; i < count; ++i) {
        Values v;
        EXPECT_EQ(S_OK, Read(store, i, &v)) << i;
        all.push_back(v);
    }
    return all;
}

// What a fresh store lists for the file at `path` (empty when it cannot open it).
inline std::vector<Values> ReadAllAt(const std::string& path, HRESULT* opened = nullptr) {
    CLogStore store;
    const HRESULT hr = store.Open(path.c_str());
    if (opened) *opened = hr;
    if (FAILED(hr)) return {};
    return ReadAll(store);
}

}  // namespace storage_test
