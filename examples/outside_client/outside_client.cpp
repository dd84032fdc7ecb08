// A client of the installed VrexLog: it creates the component by its class id, writes one
// record to a dictionary's log and reads it back. The component must be registered first
// (vrexregsvr /usr/lib/vrexlog/libvrexlog.so, or into a hive of your own named by
// VREX_REGISTRY), and the registry names the folder that holds the logs.
//
// Build it with CMake (find_package(VrexLog) and VrexLog::contract, see CMakeLists.txt) or with
//   c++ outside_client.cpp $(pkg-config --cflags --libs vrexlog) -o outside_client
#include <cstdio>
#include <string>

#include "VrexLog.h"
#include "vrex/activation.h"
#include "vrex/codepage.h"
#include "vrex/com_ptr.h"
#include "vrex/holders.h"

namespace {

int Fail(const char* what, HRESULT hr) {
    std::fprintf(stderr, "outside_client: %s failed (0x%08X)\n", what, static_cast<unsigned>(hr));
    return 1;
}

int Run() {
    vrex::ComPtr<IVrexLog> vrexLog;
    HRESULT hr = CoCreateInstance(CLSID_VrexLog, nullptr, CLSCTX_INPROC_SERVER, IID_IVrexLog,
                                  reinterpret_cast<void**>(vrexLog.Put()));
    if (FAILED(hr)) return Fail("creating VrexLog (is it registered?)", hr);

    const vrex::BStr dict(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}");
    vrex::ComPtr<IVrexLogAM> editor;
    hr = vrexLog->get_ActionMan(vrex::BStr(u"outside").Get(), 1, editor.Put());
    if (FAILED(hr)) return Fail("ActionMan", hr);
    const vrex::Variant noData;
    hr = editor->AddLogRecord(dict.Get(), VLAT_CHANGE, vrex::BStr(u"Baum").Get(),
                              vrex::BStr(u"written from outside").Get(), *noData.Get());
    if (FAILED(hr)) return Fail("AddLogRecord", hr);

    vrex::ComPtr<IVrexLogContent> log;
    hr = vrexLog->get_DictionaryLog(1, dict.Get(), log.Put());
    if (FAILED(hr)) return Fail("DictionaryLog", hr);
    LONG count = 0;
    hr = log->get_Count(&count);
    if (FAILED(hr) || count < 1) return Fail("Count", FAILED(hr) ? hr : E_FAIL);
    vrex::BStr user, id, what, how;
    DATE when = 0;
    tagVorexLog_ActionType type = VLAT_DELETE;
    vrex::Variant data;
    hr = log->ReadLogRecord(count - 1, user.Put(), id.Put(), &when, what.Put(), how.Put(), &type,
                            data.Get());
    if (FAILED(hr)) return Fail("ReadLogRecord", hr);
    std::printf("outside_client: record %d of %s: %s %s \"%s\" (%s)\n", static_cast<int>(count - 1),
                vrex::WideToUtf8(id.View()).c_str(), vrex::WideToUtf8(user.View()).c_str(),
                type == VLAT_CHANGE ? "changed" : "deleted", vrex::WideToUtf8(what.View()).c_str(),
                vrex::WideToUtf8(how.View()).c_str());
    return 0;
}

}  // namespace

int main() {
    if (HRESULT hr = CoInitializeEx(nullptr, COINIT_MULTITHREADED); FAILED(hr))
        return Fail("CoInitializeEx", hr);
    const int status = Run();
    CoFreeUnusedLibraries();
    CoUninitialize();
    return status;
}
