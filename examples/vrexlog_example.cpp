// The example client: a program of the dictionary suite using VrexLog the way the suite's
// editors and viewers do, from registering the component to destroying a log.
//
//   vrexlog_example [FOLDER]
//
// Everything it touches lives under FOLDER (default: a new folder under $TMPDIR or /tmp): its
// own registry hive, with the log root that the component reads from it, and the log files. The
// machine's registry is never used. The program knows the component only by its contract
// header; it registers the library with vrexregsvr, as an installer would, and creates the
// class through activation.
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "VrexLog.h"
#include "vrex/activation.h"
#include "vrex/clock.h"
#include "vrex/codepage.h"
#include "vrex/com_ptr.h"
#include "vrex/connpoint.h"
#include "vrex/file.h"
#include "vrex/holders.h"
#include "vrex/registry.h"

extern char** environ;

namespace {

using vrex::BStr;
using vrex::ComPtr;

// A step that failed ends the program with its status code.
struct Failure {
    std::string what;
    HRESULT hr;
};

void Check(HRESULT hr, const char* what) {
    if (FAILED(hr)) throw Failure{what, hr};
}

// The failure of the system call just made on `path`, with the reason its errno gives (read
// before anything else can change it).
Failure SystemFailure(const char* what, const std::string& path) {
    const HRESULT hr = HRESULT_FROM_WIN32(vrex::SystemErrorFromErrno(errno, path.c_str()));
    return Failure{what + path, hr};
}

std::string Utf8(std::u16string_view text) {
    return vrex::WideToUtf8(text);
}

// A dictionary as the suite names it: by its id; the name is for people.
struct Dictionary {
    const char* name;
    BStr id;
};

std::string DateText(DATE date) {
    SYSTEMTIME t{};
    if (!VariantTimeToSystemTime(date, &t)) return "(no date)";
    char text[48];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    return text;
}

// Prints every event of the log it is connected to. The component calls a sink through its
// method table, so that is what it implements; IDispatch is there only because the events
// interface is dual.
class PrintingSink final : public IVrexLogContentEvents {
  public:
    explicit PrintingSink(std::string name) : name_(std::move(name)) {}

    HRESULT QueryInterface(REFIID riid, void** object) override {
        if (!object) return E_POINTER;
        if (riid == IID_IUnknown || riid == IID_IDispatch || riid == IID_IVrexLogContentEvents) {
            *object = static_cast<IVrexLogContentEvents*>(this);
            AddRef();
            return S_OK;
        }
        *object = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs_; }
    ULONG Release() override {
        ULONG n = --refs_;
        if (n == 0) delete this;
        return n;
    }
    HRESULT GetTypeInfoCount(UINT* count) override {
        if (!count) return E_POINTER;
        *count = 0;
        return S_OK;
    }
    HRESULT GetTypeInfo(UINT, LCID, ITypeInfo** info) override {
        if (info) *info = nullptr;
        return E_NOTIMPL;
    }
    HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
    HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
        return E_NOTIMPL;
    }

    HRESULT AddLogRecord(LONG Index) override {
        std::printf("      event  %s: record added, the log now holds %d\n", name_.c_str(),
                    static_cast<int>(Index));
        return S_OK;
    }
    HRESULT DeleteLogRecord(LONG Index) override {
        std::printf("      event  %s: record %d deleted\n", name_.c_str(), static_cast<int>(Index));
        return S_OK;
    }
    HRESULT ClearLog() override {
        std::printf("      event  %s: log cleared\n", name_.c_str());
        return S_OK;
    }
    HRESULT DestroyLog() override {
        std::printf("      event  %s: log destroyed\n", name_.c_str());
        return S_OK;
    }

  private:
    std::atomic<ULONG> refs_{0};
    std::string name_;
};

// A new folder under $TMPDIR (or /tmp), or the one given, made if it is missing.
std::string PrepareFolder(int argc, char** argv) {
    std::string folder;
    if (argc > 1) {
        folder = argv[1];
        if (::mkdir(folder.c_str(), 0755) != 0 && errno != EEXIST)
            throw SystemFailure("cannot create the folder ", folder);
    } else {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/vrexlog-example-XXXXXX";
        if (!::mkdtemp(pattern.data()))
            throw SystemFailure("cannot create a folder under ", pattern);
        folder = pattern;
    }
    char full[PATH_MAX];
    return ::realpath(folder.c_str(), full) ? std::string(full) : folder;
}

// A path as the file system names it (UTF-8) in the ANSI code page, the text of the platform's
// 8-bit calls; refused when the code page cannot hold it.
std::string AnsiPath(const std::string& path) {
    if (GetACP() == CP_UTF8) return path;
    const std::u16string wide = vrex::Utf8ToWide(path);
    std::string ansi = vrex::WideToAnsi(wide);
    if (vrex::AnsiToWide(ansi) != wide || vrex::WideToUtf8(wide) != path)
        throw Failure{"naming " + path + " in the ANSI code page",
                      HRESULT_FROM_WIN32(ERROR_NO_UNICODE_TRANSLATION)};
    return ansi;
}

// The suite's installation names the log root in the registry; so does this program, in its
// own hive.
void WriteLogRoot(const std::string& path) {
    const std::string root = AnsiPath(path);
    HKEY key = nullptr;
    LSTATUS status = RegCreateKeyExA(HKEY_LOCAL_MACHINE, "SOFTWARE\\Norvale SW\\VREX6\\Folders", 0,
                                     nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
    if (status == ERROR_SUCCESS) {
        status = RegSetValueExA(key, "CommonAppDataRoot", 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(root.c_str()),
                                static_cast<DWORD>(root.size() + 1));
        RegCloseKey(key);
    }
    Check(HRESULT_FROM_WIN32(status), "writing CommonAppDataRoot");
}

// Runs vrexregsvr on the library, as an installer does, and waits for it.
void Register(const std::string& library) {
    std::vector<std::string> words = {VREXREGSVR, "-s", library};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, VREXREGSVR, nullptr, nullptr, argv.data(), environ) != 0)
        throw Failure{"cannot start " VREXREGSVR, E_FAIL};
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw Failure{"vrexregsvr could not register " + library, E_FAIL};
}

// A record's data: a one-dimensional array of bytes.
vrex::Variant Bytes(std::initializer_list<BYTE> bytes) {
    vrex::Variant value;
    SAFEARRAY* array = SafeArrayCreateVector(VT_UI1, 0, static_cast<ULONG>(bytes.size()));
    if (!array) throw Failure{"allocating a safe array", E_OUTOFMEMORY};
    value->vt = VT_ARRAY | VT_UI1;
    value->parray = array;
    void* data = nullptr;
    Check(SafeArrayAccessData(array, &data), "SafeArrayAccessData");
    std::memcpy(data, std::data(bytes), bytes.size());
    Check(SafeArrayUnaccessData(array), "SafeArrayUnaccessData");
    return value;
}

void Add(IVrexLogAM* manager, const char* user, const Dictionary& dict, tagVorexLog_ActionType type,
         const char16_t* what, const char16_t* how, const vrex::Variant& data) {
    std::printf("  %s %s \"%s\" in the %s dictionary\n", user,
                type == VLAT_CHANGE ? "changes" : "deletes", Utf8(what).c_str(), dict.name);
    Check(
        manager->AddLogRecord(dict.id.Get(), type, BStr(what).Get(), BStr(how).Get(), *data.Get()),
        "AddLogRecord");
}

void PrintRecords(IVrexLogContent* log, const Dictionary& dict) {
    LONG count = 0;
    Check(log->get_Count(&count), "Count");
    std::printf("  the %s log holds %d record%s:\n", dict.name, static_cast<int>(count),
                count == 1 ? "" : "s");
    for (LONG i = 0; i < count; ++i) {
        BStr user, id, what, how;
        DATE date = 0;
        tagVorexLog_ActionType type = VLAT_CHANGE;
        vrex::Variant data;
        Check(log->ReadLogRecord(i, user.Put(), id.Put(), &date, what.Put(), how.Put(), &type,
                                 data.Get()),
              "ReadLogRecord");
        std::string bytes = "no data";
        if (data.Type() == (VT_ARRAY | VT_UI1)) {
            LONG low = 0, high = -1;
            SafeArrayGetLBound(data->parray, 1, &low);
            SafeArrayGetUBound(data->parray, 1, &high);
            bytes = std::to_string(high - low + 1) + " bytes of data";
        }
        std::printf("    %d  %s  %-5s %-6s %s: %s (%s)\n", static_cast<int>(i),
                    DateText(date).c_str(), Utf8(user.View()).c_str(),
                    type == VLAT_CHANGE ? "change" : "delete", Utf8(what.View()).c_str(),
                    Utf8(how.View()).c_str(), bytes.c_str());
    }
}

bool Exists(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
}

int Run(int argc, char** argv) {
    const std::string folder = PrepareFolder(argc, argv);
    const std::string hive = folder + "/registry.reg";
    const std::string root = folder + "/data";
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        throw SystemFailure("cannot create ", root);
    ::setenv("VREX_REGISTRY", hive.c_str(), 1);
    std::printf("VrexLog example in %s\n", folder.c_str());
    std::printf("  registry %s, logs under %s/VrexLog\n", hive.c_str(), root.c_str());

    WriteLogRoot(root);
    Register(VREXLOG_LIBRARY);
    std::printf("  registered %s with vrexregsvr\n", VREXLOG_LIBRARY);

    Check(CoInitializeEx(nullptr, COINIT_MULTITHREADED), "CoInitializeEx");
    {
        ComPtr<IVrexLog> vrexLog;
        Check(CoCreateInstance(CLSID_VrexLog, nullptr, CLSCTX_INPROC_SERVER, IID_IVrexLog,
                               reinterpret_cast<void**>(vrexLog.Put())),
              "CoCreateInstance(VrexLog)");

        const Dictionary german{"German", BStr(u"{3F2504E0-4F89-11D3-9A0C-0305E82C3301}")};
        const Dictionary french{"French", BStr(u"{A1B2C3D4-0000-4E5F-8A9B-112233445566}")};
        for (const Dictionary* d : {&german, &french})
            std::printf("  the %s dictionary is %s\n", d->name, Utf8(d->id.View()).c_str());

        // A viewer holds the German dictionary's log and hears every change to it.
        ComPtr<IVrexLogContent> germanLog;
        Check(vrexLog->get_DictionaryLog(1, german.id.Get(), germanLog.Put()), "DictionaryLog");
        ComPtr<IConnectionPointContainer> container;
        Check(germanLog->QueryInterface(IID_IConnectionPointContainer,
                                        reinterpret_cast<void**>(container.Put())),
              "IConnectionPointContainer");
        ComPtr<IConnectionPoint> point;
        Check(container->FindConnectionPoint(IID_IVrexLogContentEvents, point.Put()),
              "FindConnectionPoint");
        ComPtr<PrintingSink> sink(new PrintingSink(german.name));
        DWORD cookie = 0;
        Check(point->Advise(sink.Get(), &cookie), "Advise");
        std::printf("  a viewer holds the German log and listens to its events\n");

        // Two editors, each with the action manager of its user.
        ComPtr<IVrexLogAM> alice, bob;
        Check(vrexLog->get_ActionMan(BStr(u"alice").Get(), 1, alice.Put()), "ActionMan(alice)");
        Check(vrexLog->get_ActionMan(BStr(u"bob").Get(), 2, bob.Put()), "ActionMan(bob)");
        const vrex::Variant none;
        Add(alice.Get(), "alice", german, VLAT_CHANGE, u"Haus", u"plural corrected",
            Bytes({0x48, 0x00, 0xE4, 0xFF}));
        Add(bob.Get(), "bob", german, VLAT_DELETE, u"Maus", u"duplicate entry", none);
        Add(alice.Get(), "alice", french, VLAT_CHANGE, u"maison", u"gender added", none);
        Add(bob.Get(), "bob", french, VLAT_CHANGE, u"souris", u"example added", none);

        PrintRecords(germanLog.Get(), german);

        std::printf("  the viewer deletes record 0 of the German log\n");
        Check(germanLog->DeleteRecord(0), "DeleteRecord");
        PrintRecords(germanLog.Get(), german);

        const std::string frenchFile = root + "/VrexLog/" + Utf8(french.id.View()) + ".vdl";
        const bool before = Exists(frenchFile);
        Check(vrexLog->DestroyDictionaryLog(2, french.id.Get()), "DestroyDictionaryLog");
        std::printf("  destroyed the French log: its file %s\n",
                    before && !Exists(frenchFile) ? "is gone" : "IS STILL THERE");

        Check(point->Unadvise(cookie), "Unadvise");
    }
    // Nothing of the component is held any more, so its library can go.
    CoFreeUnusedLibraries();
    CoUninitialize();
    std::printf("  done; the German log stays in %s/VrexLog\n", root.c_str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 2 ||
        (argc == 2 && (!std::strcmp(argv[1], "--help") || !std::strcmp(argv[1], "-h")))) {
        std::printf(
            "usage: vrexlog_example [FOLDER]\n"
            "Registers VrexLog in a registry hive of its own under FOLDER (default: a\n"
            "new folder under $TMPDIR or /tmp), writes, reads and deletes log records\n"
            "there, and prints what it did.\n");
        return argc > 2 ? 2 : 0;
    }
    try {
        return Run(argc, argv);
    } catch (const Failure& f) {
        std::fprintf(stderr, "vrexlog_example: %s failed (0x%08X)\n", f.what.c_str(),
                     static_cast<unsigned>(f.hr));
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "vrexlog_example: %s\n", e.what());
        return 1;
    }
}
