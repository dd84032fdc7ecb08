// VREXLOGLib registered in the private test hive, found again, unregistered; and dispatch through
// vrex::DispatchImpl, answered from the registered library.
#include <gtest/gtest.h>

#include <string>

#include "VrexLog.h"
#include "testlib/hive_fixture.h"
#include "testlib/typelib_fixture.h"
#include "vrex/com_ptr.h"
#include "vrex/dispatch_impl.h"
#include "vrex/holders.h"
#include "vrex/registry.h"

namespace {

using vrex_test::GuidText;
using vrex_test::WidePath;

const std::string kModule = VREXLOG_TYPELIB_MODULE;
// Everything before the last slash, so /a/b.so would give /a. It reads kModule during static
// initialisation and must stay below it.
const std::string kFolder = kModule.substr(0, kModule.rfind('/'));

// The text value `name` (null: the default) of a key under HKEY_CLASSES_ROOT, or "<missing>".
std::string ClassesText(const std::string& key, const char* name = nullptr) {
    HKEY k = nullptr;
    if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS)
        return "<missing>";
    // A value that does not fit in the buffer makes the query fail and is reported as "<no
    // value>", the same as an absent one.
    char buffer[1024];
    DWORD size = sizeof buffer, type = 0;
    LSTATUS status =
        RegQueryValueExA(k, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    // Closed before the status is examined, so both return paths below leave no open key.
    RegCloseKey(k);
    if (status != ERROR_SUCCESS) return "<no value>";
    // The stored size includes the terminating NUL, which is dropped: "1.0" is stored as 4 bytes
    // and returned as 3 characters. The test for zero keeps an empty value from wrapping the
    // unsigned size.
    return std::string(buffer, size > 0 ? size - 1 : 0);
}

// A load failure is returned unchanged, so callers see the loader's own code. The folder passed
// last is what ends up under HELPDIR.
HRESULT Register() {
    vrex::ComPtr<ITypeLib> lib;
    HRESULT hr = LoadTypeLib(WidePath(kModule).c_str(), lib.Put());
    if (FAILED(hr)) return hr;
    return RegisterTypeLib(lib.Get(), WidePath(kModule).c_str(), WidePath(kFolder).c_str());
}

// Version, language and platform together pick the entry to remove, and they match the 1.0, 409
// and win64 keys that Register creates.
HRESULT Unregister() {
    return UnRegisterTypeLib(LIBID_VREXLOGLib, 1, 0, LCID_EN_US, SYS_WIN64);
}

// Ends with the library unregistered, which matters to the dispatch test below: it expects to find
// no registration when it starts.
TEST(TypelibRegistrationTest, RegisterFindUnregisterRoundTrip) {
    const std::string lib = "TypeLib\\" + GuidText(LIBID_VREXLOGLib);
    ASSERT_EQ(S_OK, Register());
    ASSERT_EQ(S_OK, Register()) << "registering again rewrites the same entries";
    EXPECT_EQ("VrexLog 1.0 Type Library", ClassesText(lib + "\\1.0"));
    // The language key is the LCID in hexadecimal without a leading zero, so 0x0409 becomes 409.
    EXPECT_EQ(kModule, ClassesText(lib + "\\1.0\\409\\win64"));
    EXPECT_EQ("0", ClassesText(lib + "\\1.0\\FLAGS"));
    EXPECT_EQ(kFolder, ClassesText(lib + "\\1.0\\HELPDIR"));
    // Paired by position with names below. Only the four interfaces get an Interface key; the
    // class, checked after the loop, does not.
    const GUID* interfaces[] = {&IID_IVrexLog, &IID_IVrexLogAM, &IID_IVrexLogContent,
                                &IID_IVrexLogContentEvents};
    const char* names[] = {"IVrexLog", "IVrexLogAM", "IVrexLogContent", "IVrexLogContentEvents"};
    for (int i = 0; i < 4; ++i) {
        const std::string key = "Interface\\" + GuidText(*interfaces[i]);
        EXPECT_EQ(names[i], ClassesText(key));
        EXPECT_EQ(GuidText(LIBID_VREXLOGLib), ClassesText(key + "\\TypeLib"));
        EXPECT_EQ("1.0", ClassesText(key + "\\TypeLib", "Version"));
        // The system's marshaler for automation interfaces, which works from the registered type
        // library instead of a dedicated proxy.
        EXPECT_EQ("{00020424-0000-0000-C000-000000000046}",
                  ClassesText(key + "\\ProxyStubClsid32"));
    }
    EXPECT_EQ("<missing>", ClassesText("Interface\\" + GuidText(CLSID_VrexLog)));

    // The neutral and user-default languages both find the en-US registration, while another
    // specific language does not. Asking for 1.1 or 2.0 fails, as only 1.0 is registered.
    struct Lookup {
        WORD major, minor;
        LCID lcid;
        HRESULT expected;
    } lookups[] = {
        {1, 0, LCID_EN_US, S_OK},
        {1, 0, LOCALE_NEUTRAL, S_OK},
        {1, 0, LOCALE_USER_DEFAULT, S_OK},
        {1, 1, LCID_EN_US, TYPE_E_LIBNOTREGISTERED},
        {2, 0, LCID_EN_US, TYPE_E_LIBNOTREGISTERED},
        {1, 0, 0x0407, TYPE_E_LIBNOTREGISTERED},
    };
    for (const Lookup& l : lookups) {
        vrex::BStr path;
        EXPECT_EQ(l.expected,
                  QueryPathOfRegTypeLib(LIBID_VREXLOGLib, l.major, l.minor, l.lcid, path.Put()))
            << l.major << "." << l.minor << " " << l.lcid;
        // Where a path is found, loading with the same version and language must succeed too, so
        // the two lookups cannot drift apart.
        if (l.expected == S_OK) {
            EXPECT_EQ(WidePath(kModule), path.View());
            vrex::ComPtr<ITypeLib> loaded;
            EXPECT_EQ(S_OK,
                      LoadRegTypeLib(LIBID_VREXLOGLib, l.major, l.minor, l.lcid, loaded.Put()));
            ASSERT_TRUE(loaded);
            EXPECT_EQ(6u, loaded->GetTypeInfoCount());
        }
    }

    ASSERT_EQ(S_OK, Unregister());
    EXPECT_EQ("<missing>", ClassesText(lib));
    EXPECT_EQ("<missing>", ClassesText("Interface\\" + GuidText(IID_IVrexLogContent)));
    vrex::ComPtr<ITypeLib> gone;
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED,
              LoadRegTypeLib(LIBID_VREXLOGLib, 1, 0, LCID_EN_US, gone.Put()));
    // With the entries already gone, a second removal is an error and not a silent success.
    EXPECT_EQ(TYPE_E_REGISTRYACCESS, Unregister());
    EXPECT_EQ(E_INVALIDARG, RegisterTypeLib(nullptr, u"x", nullptr));
}

class TypelibRegistrationHiveTest : public vrex_test::HiveTest {};

TEST_F(TypelibRegistrationHiveTest, RegisteringAndUnregisteringEachReplaceTheHiveOnce) {
    // Created before the first Register so that it sees that call's file activity. Each operation
    // may replace registry.reg only once, however many keys it touches.
    vrex_test::HiveWatch watch(dir_.Path(), "registry.reg");
    int opens = 0, renames = 0;
    ASSERT_EQ(S_OK, Register());
    watch.Take(&opens, &renames);
    EXPECT_EQ(1, renames);
    ASSERT_EQ(S_OK, Unregister());
    // Expecting 1 again, not 2, relies on Take reporting only what happened since the previous
    // Take.
    watch.Take(&opens, &renames);
    EXPECT_EQ(1, renames);
    EXPECT_EQ("<missing>", ClassesText("TypeLib\\" + GuidText(LIBID_VREXLOGLib)));
}

TEST(TypelibRegistrationTest, UnregisteringKeepsAnotherLibrarysInterfaces) {
    ASSERT_EQ(S_OK, Register());
    // Another library has since taken over one interface's registration.
    const std::string key = "Interface\\" + GuidText(IID_IVrexLogAM) + "\\TypeLib";
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_WRITE, &k));
    // An array rather than a pointer, so that sizeof covers the text and its NUL, as REG_SZ data
    // requires.
    const char other[] = "{00000000-1111-2222-3333-444444444444}";
    ASSERT_EQ(ERROR_SUCCESS, RegSetValueExA(k, nullptr, 0, REG_SZ,
                                            reinterpret_cast<const BYTE*>(other), sizeof other));
    RegCloseKey(k);
    ASSERT_EQ(S_OK, Unregister());
    // Unregistering removes an interface's key only while its TypeLib value still names this
    // library. This one now names another and survives, while IVrexLog's is gone.
    EXPECT_EQ(other, ClassesText(key));
    EXPECT_EQ("<missing>", ClassesText("Interface\\" + GuidText(IID_IVrexLog)));
    // Unregister left this key behind on purpose, so the test deletes it itself to keep it from
    // later tests.
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("Interface\\" + GuidText(IID_IVrexLogAM)).c_str());
}

// A minimal object whose IDispatch methods come from DispatchImpl. Only get_Count does real work,
// and counts records how often a dispatched call reached it.
class Content : public vrex::DispatchImpl<IVrexLogContent, &LIBID_VREXLOGLib> {
  public:
    int counts = 0;
    HRESULT QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    // Fixed values, since the object lives on the test's stack and reference counts do not control
    // its lifetime.
    ULONG AddRef() override { return 2; }
    ULONG Release() override { return 1; }
    HRESULT get_Count(LONG* pVal) override {
        ++counts;
        *pVal = 41;
        return S_OK;
    }
    HRESULT ReadLogRecord(LONG, BSTR*, BSTR*, DATE*, BSTR*, BSTR*, tagVorexLog_ActionType*,
                          VARIANT*) override {
        return E_NOTIMPL;
    }
    HRESULT DeleteRecord(LONG) override { return E_NOTIMPL; }
    HRESULT ClearLog() override { return E_NOTIMPL; }
};

TEST(TypelibRegistrationTest, DispatchImplLoadsOnFirstUseAndKeepsIt) {
    // Drops a description that earlier code in the process may have cached; otherwise the "not
    // registered" check below could be answered from it.
    vrex::ReleaseCachedTypeInfo();
    Content c;
    IDispatch* d = &c;
    UINT count = 0;
    EXPECT_EQ(S_OK, d->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    vrex::ComPtr<ITypeInfo> info;
    // The failure must not be remembered: the same call succeeds below once the library is
    // registered. GetTypeInfoCount, by contrast, answers 1 without any registration.
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED, d->GetTypeInfo(0, 0, info.Put())) << "not registered yet";

    ASSERT_EQ(S_OK, Register());
    EXPECT_EQ(DISP_E_BADINDEX, d->GetTypeInfo(1, 0, info.Put()));
    ASSERT_EQ(S_OK, d->GetTypeInfo(0, 0, info.Put()));
    TYPEATTR* ta = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&ta));
    EXPECT_TRUE(ta->guid == IID_IVrexLogContent);
    info->ReleaseTypeAttr(ta);

    // Upper case on purpose, as member names are matched without regard to case. The cast is
    // needed because GetIDsOfNames takes non-const strings.
    LPOLESTR name = const_cast<LPOLESTR>(u"COUNT");
    DISPID id = 0;
    // The interface argument is reserved and must be IID_NULL; even a real interface of this
    // library is refused.
    EXPECT_EQ(DISP_E_UNKNOWNINTERFACE, d->GetIDsOfNames(IID_IVrexLog, &name, 1, 0, &id));
    ASSERT_EQ(S_OK, d->GetIDsOfNames(IID_NULL, &name, 1, 0, &id));
    DISPPARAMS none = {nullptr, nullptr, 0, 0};
    vrex::Variant result;
    // Goes through the type description to get_Count, whose retval lands in the variant as 41; the
    // counter confirms the object itself was called once.
    ASSERT_EQ(S_OK, d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, result.Get(), nullptr,
                              nullptr));
    EXPECT_EQ(41, result->lVal);
    EXPECT_EQ(1, c.counts);

    // Kept until the module unloads: unregistering does not take it away.
    ASSERT_EQ(S_OK, Unregister());
    result.Clear();
    // Both flags together are what callers send when they cannot tell a property read from a
    // method call, and the property must still answer.
    EXPECT_EQ(S_OK, d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET | DISPATCH_METHOD, &none,
                              result.Get(), nullptr, nullptr));
    // Once the cached description is dropped, the next call has to look in the registry again and
    // fails. That shows the cache alone answered the call before.
    vrex::ReleaseCachedTypeInfo();
    EXPECT_EQ(TYPE_E_LIBNOTREGISTERED,
              d->Invoke(id, IID_NULL, 0, DISPATCH_PROPERTYGET, &none, nullptr, nullptr, nullptr));
}

}  // namespace
