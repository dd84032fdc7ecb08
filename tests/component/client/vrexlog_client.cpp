// A client of VrexLog as another program of the suite is one: it knows the contract header and
// the platform and nothing of the component's insides, reaches the component only through
// activation, and checks what it gets.
//
//   vrexlog_client LIBRARY LOG_ROOT
//
// LIBRARY is the registered libvrexlog.so (to see that it is unloaded at the end), LOG_ROOT the
// folder that the registry's CommonAppDataRoot names. Exit status: 0 when every step gave what
// it should, 1 on the first that did not (named on standard error), 3 when the class is not
// registered.
#include <dlfcn.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "VrexLog.h"
#include "testlib/recording_sink.h"
#include "vrex/activation.h"
#include "vrex/clock.h"
#include "vrex/com_ptr.h"
#include "vrex/connpoint.h"
#include "vrex/holders.h"

namespace {

using vrex::BStr;
using vrex::ComPtr;
using vrex::Variant;
using vrex_test::LogEvent;
using vrex_test::RecordingSink;

[[noreturn]] void Fail(int line, const std::string& what) {
    std::fprintf(stderr, "vrexlog_client: line %d: %s\n", line, what.c_str());
    std::exit(1);
}

std::string Hex(HRESULT hr) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(hr));
    return text;
}

#define EXPECT_HR(expr, expected)                                                          \
    do {                                                                                   \
        HRESULT hr_ = (expr);                                                              \
        if (hr_ != (expected))                                                             \
            Fail(__LINE__, std::string(#expr) + " gave " + Hex(hr_) + ", not " #expected); \
    } while (0)
#define EXPECT_TRUE(cond)                              \
    do {                                               \
        if (!(cond)) Fail(__LINE__, "not so: " #cond); \
    } while (0)

std::string Narrow(std::u16string_view text) {
    std::string out;
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

DISPID IdOf(IDispatch* object, const char16_t* name) {
    DISPID id = DISPID_UNKNOWN;
    LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
    EXPECT_HR(object->GetIDsOfNames(IID_NULL, names, 1, 0x0409, &id), S_OK);
    return id;
}

// A late-bound call with positional arguments given in their declared order (Invoke takes them
// in reverse).
HRESULT Call(IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> args, VARIANT* result) {
    std::vector<VARIANT> reversed(args.rbegin(), args.rend());
    DISPPARAMS params{reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
    UINT argErr = 0;
    return object->Invoke(id, IID_NULL, 0x0409, flags, &params, result, nullptr, &argErr);
}

VARIANT Long(LONG value) {
    VARIANT v{};
    v.vt = VT_I4;
    v.lVal = value;
    return v;
}
VARIANT Text(BSTR value) {  // borrowed: the caller keeps the string alive
    VARIANT v{};
    v.vt = VT_BSTR;
    v.bstrVal = value;
    return v;
}

// A one-dimensional safe array of bytes in a value, as a record's data is carried.
Variant Bytes(std::vector<BYTE> bytes) {
    Variant value;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    EXPECT_TRUE(array);
    void* data = nullptr;
    EXPECT_HR(SafeArrayAccessData(array, &data), S_OK);
    std::copy(bytes.begin(), bytes.end(), static_cast<BYTE*>(data));
    EXPECT_HR(SafeArrayUnaccessData(array), S_OK);
    value->vt = VT_ARRAY | VT_UI1;
    value->parray = array;
    return value;
}

std::vector<BYTE> BytesOf(const VARIANT& value) {
    EXPECT_TRUE(value.vt == (VT_ARRAY | VT_UI1));
    LONG low = 0, high = -1;
    EXPECT_HR(SafeArrayGetLBound(value.parray, 1, &low), S_OK);
    EXPECT_HR(SafeArrayGetUBound(value.parray, 1, &high), S_OK);
    void* data = nullptr;
    EXPECT_HR(SafeArrayAccessData(value.parray, &data), S_OK);
    std::vector<BYTE> bytes(static_cast<const BYTE*>(data),
                            static_cast<const BYTE*>(data) + (high - low + 1));
    EXPECT_HR(SafeArrayUnaccessData(value.parray), S_OK);
    return bytes;
}

DATE Now() {
    SYSTEMTIME now;
    GetLocalTime(&now);
    DATE date = 0;
    EXPECT_TRUE(SystemTimeToVariantTime(&now, &date));
    return date;
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

bool Loaded(const char* library) {
    void* handle = ::dlopen(library, RTLD_NOW | RTLD_NOLOAD);
    if (handle) ::dlclose(handle);
    return handle != nullptr;
}

struct Record {
    std::string user, dict, sdesc, fdesc;
    DATE date = 0;
    LONG type = -1;
    Variant data;
};

Record ReadThroughTable(IVrexLogContent* log, LONG item) {
    Record r;
    BStr user, dict, sdesc, fdesc;
    tagVorexLog_ActionType type = VLAT_CHANGE;
    EXPECT_HR(log->ReadLogRecord(item, user.Put(), dict.Put(), &r.date, sdesc.Put(), fdesc.Put(),
                                 &type, r.data.Get()),
              S_OK);
    r.user = Narrow(user.View());
    r.dict = Narrow(dict.View());
    r.sdesc = Narrow(sdesc.View());
    r.fdesc = Narrow(fdesc.View());
    r.type = type;
    return r;
}

// ReadLogRecord through Invoke: the out parameters are passed by reference.
Record ReadThroughDispatch(IDispatch* log, LONG item) {
    Record r;
    BStr user, dict, sdesc, fdesc;
    LONG type = -1;
    VARIANT args[8] = {};
    args[0] = Long(item);
    BSTR* strings[] = {user.Put(), dict.Put(), sdesc.Put(), fdesc.Put()};
    args[1].vt = VT_BYREF | VT_BSTR, args[1].pbstrVal = strings[0];
    args[2].vt = VT_BYREF | VT_BSTR, args[2].pbstrVal = strings[1];
    args[3].vt = VT_BYREF | VT_DATE, args[3].pdate = &r.date;
    args[4].vt = VT_BYREF | VT_BSTR, args[4].pbstrVal = strings[2];
    args[5].vt = VT_BYREF | VT_BSTR, args[5].pbstrVal = strings[3];
    args[6].vt = VT_BYREF | VT_I4, args[6].plVal = &type;
    args[7].vt = VT_BYREF | VT_VARIANT, args[7].pvarVal = r.data.Get();
    EXPECT_HR(Call(log, IdOf(log, u"readlogrecord"), DISPATCH_METHOD,
                   std::vector<VARIANT>(args, args + 8), nullptr),
              S_OK);
    r.user = Narrow(user.View());
    r.dict = Narrow(dict.View());
    r.sdesc = Narrow(sdesc.View());
    r.fdesc = Narrow(fdesc.View());
    r.type = type;
    return r;
}

int Run(const char* library, const std::string& logRoot) {
    EXPECT_TRUE(!Loaded(library));
    EXPECT_HR(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);

    ComPtr<IVrexLog> root;
    HRESULT created = CoCreateInstance(CLSID_VrexLog, nullptr, CLSCTX_INPROC_SERVER, IID_IVrexLog,
                                       reinterpret_cast<void**>(root.Put()));
    if (created == REGDB_E_CLASSNOTREG) {
        std::printf("VrexLog is not registered\n");
        return 3;
    }
    EXPECT_HR(created, S_OK);
    EXPECT_TRUE(Loaded(library));
    {
        ComPtr<IUnknown> none;
        EXPECT_HR(root->QueryInterface(IID_IConnectionPointContainer,
                                       reinterpret_cast<void**>(none.Put())),
                  E_NOINTERFACE);
    }

    const BStr dict(u"{6B1D3C2A-0E55-4F7B-9A11-2C3D4E5F6A7B}");
    const std::string file = logRoot + "/VrexLog/" + Narrow(dict.View()) + ".vdl";

    // The log, held with a sink connected before anything is written.
    ComPtr<IVrexLogContent> log;
    EXPECT_HR(root->get_DictionaryLog(5, dict.Get(), log.Put()), S_OK);
    EXPECT_TRUE(Exists(file));
    ComPtr<IConnectionPointContainer> container;
    EXPECT_HR(log->QueryInterface(IID_IConnectionPointContainer,
                                  reinterpret_cast<void**>(container.Put())),
              S_OK);
    ComPtr<IConnectionPoint> point;
    EXPECT_HR(container->FindConnectionPoint(IID_IVrexLogContentEvents, point.Put()), S_OK);
    ComPtr<RecordingSink> sink = RecordingSink::Make();
    DWORD cookie = 0;
    EXPECT_HR(point->Advise(sink.Get(), &cookie), S_OK);

    // Writing through the method table.
    const DATE before = Now();
    ComPtr<IVrexLogAM> alice;
    const BStr aliceName(u"alice");
    EXPECT_HR(root->get_ActionMan(aliceName.Get(), 5, alice.Put()), S_OK);
    Variant data = Bytes({0x00, 0x7F, 0x80, 0xFF});
    const BStr sdesc(u"entry 'Haus'"), fdesc(u"gender changed");
    EXPECT_HR(alice->AddLogRecord(dict.Get(), VLAT_CHANGE, sdesc.Get(), fdesc.Get(), *data.Get()),
              S_OK);

    // Writing through IDispatch: ActionMan as a property with arguments, AddLogRecord by name.
    ComPtr<IDispatch> rootDispatch;
    EXPECT_HR(root->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(rootDispatch.Put())),
              S_OK);
    UINT infoCount = 0;
    EXPECT_HR(rootDispatch->GetTypeInfoCount(&infoCount), S_OK);
    EXPECT_TRUE(infoCount == 1);
    const BStr bobName(u"bob");
    Variant bob;
    EXPECT_HR(Call(rootDispatch.Get(), IdOf(rootDispatch.Get(), u"ActionMan"), DISPATCH_PROPERTYGET,
                   {Text(bobName.Get()), Long(6)}, bob.Get()),
              S_OK);
    EXPECT_TRUE(bob->vt == VT_DISPATCH && bob->pdispVal);
    const BStr sdesc2(u"entry 'Maus'"), fdesc2(u"removed");
    EXPECT_HR(Call(bob->pdispVal, IdOf(bob->pdispVal, u"addlogrecord"), DISPATCH_METHOD,
                   {Text(dict.Get()), Long(VLAT_DELETE), Text(sdesc2.Get()), Text(fdesc2.Get()),
                    VARIANT{}},
                   nullptr),
              S_OK);
    const DATE after = Now();

    // Reading back both ways; both reach the same records.
    LONG count = 0;
    EXPECT_HR(log->get_Count(&count), S_OK);
    EXPECT_TRUE(count == 2);
    ComPtr<IDispatch> logDispatch;
    EXPECT_HR(log->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(logDispatch.Put())),
              S_OK);
    Variant counted;
    EXPECT_HR(Call(logDispatch.Get(), IdOf(logDispatch.Get(), u"Count"), DISPATCH_PROPERTYGET, {},
                   counted.Get()),
              S_OK);
    EXPECT_TRUE(counted->vt == VT_I4 && counted->lVal == 2);

    Record first = ReadThroughTable(log.Get(), 0);
    EXPECT_TRUE(first.user == "alice" && first.dict == Narrow(dict.View()));
    EXPECT_TRUE(first.sdesc == "entry 'Haus'" && first.fdesc == "gender changed");
    EXPECT_TRUE(first.type == VLAT_CHANGE);
    EXPECT_TRUE(BytesOf(*first.data.Get()) == (std::vector<BYTE>{0x00, 0x7F, 0x80, 0xFF}));
    // Whole seconds of local time, taken while the record was added.
    const double second = 1.0 / 86400;
    EXPECT_TRUE(first.date >= before - second && first.date <= after + second);
    EXPECT_TRUE(std::fabs(first.date * 86400 - std::round(first.date * 86400)) < 1e-3);

    Record second_ = ReadThroughDispatch(logDispatch.Get(), 1);
    EXPECT_TRUE(second_.user == "bob" && second_.sdesc == "entry 'Maus'");
    EXPECT_TRUE(second_.fdesc == "removed" && second_.type == VLAT_DELETE);
    EXPECT_TRUE(second_.data->vt == VT_EMPTY);
    EXPECT_TRUE(second_.date >= before - second && second_.date <= after + second);
    Record again = ReadThroughTable(log.Get(), 1);
    EXPECT_TRUE(again.user == second_.user && again.date == second_.date);

    // Deleting by a named argument, clearing through the table, destroying through IDispatch.
    {
        LPOLESTR names[] = {const_cast<LPOLESTR>(u"DeleteRecord"), const_cast<LPOLESTR>(u"item")};
        DISPID ids[2] = {DISPID_UNKNOWN, DISPID_UNKNOWN};
        EXPECT_HR(logDispatch->GetIDsOfNames(IID_NULL, names, 2, 0x0409, ids), S_OK);
        VARIANT arg = Long(0);
        DISPPARAMS params{&arg, &ids[1], 1, 1};
        EXPECT_HR(logDispatch->Invoke(ids[0], IID_NULL, 0x0409, DISPATCH_METHOD, &params, nullptr,
                                      nullptr, nullptr),
                  S_OK);
    }
    EXPECT_HR(log->get_Count(&count), S_OK);
    EXPECT_TRUE(count == 1);
    EXPECT_TRUE(ReadThroughTable(log.Get(), 0).user == "bob");
    EXPECT_HR(log->ClearLog(), S_OK);
    EXPECT_HR(Call(rootDispatch.Get(), IdOf(rootDispatch.Get(), u"DestroyDictionaryLog"),
                   DISPATCH_METHOD, {Long(99), Text(dict.Get())}, nullptr),
              S_OK);
    EXPECT_HR(log->get_Count(&count), E_ABORT);

    const std::vector<LogEvent> expected = {{LogEvent::kAdd, 1},
                                            {LogEvent::kAdd, 2},
                                            {LogEvent::kDelete, 0},
                                            {LogEvent::kClear},
                                            {LogEvent::kDestroy}};
    if (sink->Events() != expected) {
        std::string got;
        for (const LogEvent& e : sink->Events()) got += "[" + vrex_test::EventText(e) + "] ";
        Fail(__LINE__, "events were " + got);
    }

    // Letting go of everything: the destroyed log's file goes with its last client, and the
    // library may be unloaded once nothing is left.
    EXPECT_HR(point->Unadvise(cookie), S_OK);
    point.Reset();
    container.Reset();
    logDispatch.Reset();
    bob.Clear();
    alice.Reset();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(Loaded(library));  // the log and the root are still held
    log.Reset();
    EXPECT_TRUE(!Exists(file));
    rootDispatch.Reset();
    root.Reset();
    EXPECT_TRUE(sink->Events().size() == expected.size());
    sink.Reset();
    CoFreeUnusedLibraries();
    EXPECT_TRUE(!Loaded(library));
    CoUninitialize();
    std::printf("vrexlog_client: all steps passed\n");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vrexlog_client LIBRARY LOG_ROOT\n");
        return 2;
    }
    return Run(argv[1], argv[2]);
}
