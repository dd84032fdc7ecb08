// The serialized type library: round trip, the rules a description must keep, and damaged bytes
// refused without a crash or an allocation the bytes cannot back.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "vrex/codepage.h"
#include "vrex/com_error.h"
#include "vrex/typelib_data.h"

namespace {

const GUID kLib = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 11}};
const GUID kItf = {0x11111111, 0x2222, 0x3333, {4, 5, 6, 7, 8, 9, 10, 12}};

vrex::TypeLibData Sample() {
    vrex::TypeLibData lib;
    lib.guid = kLib;
    lib.lcid = 0x0407;
    lib.major = 2;
    lib.minor = 5;
    lib.name = u"SampleLib";
    lib.doc = u"Ein Beispiel: \u00e4\u00f6\u00fc";
    vrex::TypeLibTypeInfo e;
    e.kind = TKIND_ENUM;
    e.name = u"Colour";
    e.vars = {{u"RED", u"", 0}, {u"BLUE", u"blue", -5}};
    lib.types.push_back(e);
    vrex::TypeLibTypeInfo t;
    t.kind = TKIND_INTERFACE;
    t.guid = kItf;
    t.typeFlags = TYPEFLAG_FDUAL | TYPEFLAG_FOLEAUTOMATION;
    t.name = u"ISample";
    vrex::TypeLibFunc get;
    get.memid = 7;
    get.invkind = INVOKE_PROPERTYGET;
    get.name = u"Value";
    get.params = {{u"pVal", PARAMFLAG_FOUT | PARAMFLAG_FRETVAL, {VT_R8, 1, 0}}};
    vrex::TypeLibFunc put = get;
    put.invkind = INVOKE_PROPERTYPUT;
    put.params = {{u"newVal", PARAMFLAG_FIN, {VT_R8, 0, 0}}};
    vrex::TypeLibFunc paint;
    paint.memid = 8;
    paint.name = u"Paint";
    paint.params = {{u"c", PARAMFLAG_FIN, {VT_USERDEFINED, 0, 0}},
                    {u"extra", PARAMFLAG_FIN | PARAMFLAG_FOPT, {VT_VARIANT, 0, 0}}};
    t.funcs = {get, put, paint};
    lib.types.push_back(t);
    vrex::TypeLibTypeInfo c;
    c.kind = TKIND_COCLASS;
    c.name = u"Sample";
    c.impls = {{1, IMPLTYPEFLAG_FDEFAULT}};
    lib.types.push_back(c);
    return lib;
}

TEST(TypelibFormatTest, RoundTripKeepsEveryField) {
    std::vector<BYTE> bytes = vrex::SerializeTypeLib(Sample());
    vrex::TypeLibData back;
    ASSERT_EQ(S_OK, vrex::ParseTypeLib(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(bytes, vrex::SerializeTypeLib(back));
    EXPECT_EQ(u"Ein Beispiel: \u00e4\u00f6\u00fc", back.doc);
    EXPECT_EQ(0x0407u, back.lcid);
    ASSERT_EQ(3u, back.types.size());
    EXPECT_EQ(-5, back.types[0].vars[1].value);
    EXPECT_EQ(INVOKE_PROPERTYPUT, back.types[1].funcs[1].invkind);
    EXPECT_EQ(PARAMFLAG_FIN | PARAMFLAG_FOPT, back.types[1].funcs[2].params[1].flags);
}

TEST(TypelibFormatTest, DescriptionsThatBreakTheRulesAreRefused) {
    using Edit = std::function<void(vrex::TypeLibData&)>;
    struct Case {
        const char* what;
        Edit edit;
    } cases[] = {
        {"nameless library", [](auto& l) { l.name.clear(); }},
        {"reference past the end", [](auto& l) { l.types[1].funcs[2].params[0].type.ref = 3; }},
        {"coclass of a coclass", [](auto& l) { l.types[2].impls[0].type = 2; }},
        {"interface by value",
         [](auto& l) {
             l.types[1].funcs[2].params[0].type = {VT_USERDEFINED, 0, 1};
         }},
        {"retval not last",
         [](auto& l) {
             l.types[1].funcs[0].params.push_back({u"more", PARAMFLAG_FIN, {VT_I4, 0, 0}});
         }},
        {"out by value", [](auto& l) { l.types[1].funcs[1].params[0].flags = PARAMFLAG_FOUT; }},
        {"same id, other name", [](auto& l) { l.types[1].funcs[2].memid = 7; }},
        {"same name, other id", [](auto& l) { l.types[1].funcs[2].name = u"VALUE"; }},
        {"duplicate type guid", [](auto& l) { l.types[2].guid = kItf; }},
        {"the id that stands for the type", [](auto& l) { l.types[1].funcs[2].memid = -1; }},
        {"same id and kind", [](auto& l) { l.types[1].funcs[1].invkind = INVOKE_PROPERTYGET; }},
        {"unknown invoke kind", [](auto& l) { l.types[1].funcs[2].invkind = INVOKEKIND(3); }},
        {"unknown type kind", [](auto& l) { l.types[0].kind = TKIND_UNION; }},
        {"unknown variant type", [](auto& l) { l.types[1].funcs[2].params[1].type.vt = 0x77; }},
        {"two params one name", [](auto& l) { l.types[1].funcs[2].params[1].name = u"C"; }},
        {"dual on IUnknown", [](auto& l) { l.types[1].base = vrex::TypeLibBase::kUnknown; }},
        {"duplicate type name", [](auto& l) { l.types[2].name = u"isample"; }},
        // A zero inside a name cuts it short for every lookup by zero-terminated text.
        {"zero in a parameter name",
         [](auto& l) { l.types[1].funcs[2].params[1].name = std::u16string(u"ex\0tra", 6); }},
        {"zero in a member name",
         [](auto& l) { l.types[1].funcs[2].name = std::u16string(u"Pa\0int", 6); }},
        {"zero in a value name",
         [](auto& l) { l.types[0].vars[0].name = std::u16string(u"R\0", 2); }},
        {"zero in a type name", [](auto& l) { l.types[2].name = std::u16string(u"\0", 1); }},
        {"zero in the library name", [](auto& l) { l.name += u'\0'; }},
        {"pointer chain too deep",
         [](auto& l) { l.types[1].funcs[2].params[1].type.pointers = 9; }},
        {"result that is no status",
         [](auto& l) {
             l.types[1].funcs[2].result = {VT_BSTR, 0, 0};
         }},
    };
    for (const Case& c : cases) {
        vrex::TypeLibData lib = Sample();
        c.edit(lib);
        EXPECT_EQ(TYPE_E_INVDATAREAD, vrex::ValidateTypeLib(lib)) << c.what;
        EXPECT_THROW(vrex::SerializeTypeLib(lib), vrex::ComError) << c.what;
    }
    EXPECT_EQ(S_OK, vrex::ValidateTypeLib(Sample()));
}

// The largest tables the format allows: every method and every type checked against all the
// others, and one more refused.
TEST(TypelibFormatTest, TablesAtTheirLimitsParse) {
    vrex::TypeLibData lib;
    lib.name = u"Big";
    vrex::TypeLibTypeInfo itf;
    itf.kind = TKIND_INTERFACE;
    itf.name = u"IBig";
    for (int i = 0; i < 0x7FFF; ++i) {
        vrex::TypeLibFunc f;
        f.memid = i + 1;
        f.name = u"M" + std::u16string(1, static_cast<char16_t>(u'A' + i % 26)) +
                 vrex::AnsiToWide(std::to_string(i));
        itf.funcs.push_back(f);
    }
    lib.types.push_back(itf);
    for (int i = 1; i < 0x7FFF; ++i) {
        vrex::TypeLibTypeInfo e;
        e.kind = TKIND_ENUM;
        e.name = u"E" + vrex::AnsiToWide(std::to_string(i));
        e.guid = {static_cast<DWORD>(i), 0, 0, {1, 2, 3, 4, 5, 6, 7, 8}};
        lib.types.push_back(e);
    }
    std::vector<BYTE> bytes = vrex::SerializeTypeLib(lib);
    vrex::TypeLibData back;
    ASSERT_EQ(S_OK, vrex::ParseTypeLib(bytes.data(), bytes.size(), &back));
    EXPECT_EQ(0x7FFFu, back.types.size());
    EXPECT_EQ(0x7FFFu, back.types[0].funcs.size());

    // The last method taking the first one's name, then its id.
    vrex::TypeLibData clash = lib;
    clash.types[0].funcs.back().name = u"ma0";
    EXPECT_EQ(TYPE_E_INVDATAREAD, vrex::ValidateTypeLib(clash));
    clash = lib;
    clash.types[0].funcs.back().memid = 1;
    EXPECT_EQ(TYPE_E_INVDATAREAD, vrex::ValidateTypeLib(clash));
    clash = lib;
    clash.types.back().guid = clash.types[1].guid;
    EXPECT_EQ(TYPE_E_INVDATAREAD, vrex::ValidateTypeLib(clash));

    vrex::TypeLibTypeInfo more;
    more.kind = TKIND_ENUM;
    more.name = u"OneTooMany";
    lib.types.push_back(more);
    EXPECT_EQ(TYPE_E_INVDATAREAD, vrex::ValidateTypeLib(lib));
}

TEST(TypelibFormatTest, DamagedBytesAreRefusedAtEveryCutAndFlip) {
    const std::vector<BYTE> good = vrex::SerializeTypeLib(Sample());
    vrex::TypeLibData out;
    for (std::size_t n = 0; n < good.size(); ++n) {
        HRESULT hr = vrex::ParseTypeLib(good.data(), n, &out);
        EXPECT_EQ(n < 8 ? TYPE_E_UNSUPFORMAT : TYPE_E_INVDATAREAD, hr) << "cut at " << n;
    }
    // Every single byte set to 0xFF: either still a valid description or refused, never a crash.
    for (std::size_t i = 8; i < good.size(); ++i) {
        std::vector<BYTE> bad = good;
        bad[i] = 0xFF;
        HRESULT hr = vrex::ParseTypeLib(bad.data(), bad.size(), &out);
        EXPECT_TRUE(hr == S_OK || hr == TYPE_E_INVDATAREAD) << "byte " << i;
    }
    // A count claiming four billion strings allocates nothing.
    std::vector<BYTE> huge(good.begin(), good.begin() + 8 + 16 + 4 + 2 * 4);
    for (int i = 0; i < 4; ++i) huge.push_back(0xFF);
    EXPECT_EQ(TYPE_E_INVDATAREAD, vrex::ParseTypeLib(huge.data(), huge.size(), &out));
    EXPECT_EQ(E_INVALIDARG, vrex::ParseTypeLib(nullptr, 4, &out));
    EXPECT_EQ(E_INVALIDARG, vrex::ParseTypeLib(good.data(), good.size(), nullptr));
}

}  // namespace
