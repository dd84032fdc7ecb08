// The table of libraries loaded by activation, and their unloading.
//
// The table's lock is held only to read or change the table, never across a call into a
// library: loading one runs its static constructors, and DllGetClassObject and DllCanUnloadNow
// are the library's own code, any of which may come back here to activate another class.
//
// That leaves one race to close: a thread may be getting a class object from a library while
// another asks that library whether it can be unloaded. Every entry therefore counts the calls
// under way into it (`pins`) and the calls ever started (`uses`). The unloader notes `uses`,
// asks DllCanUnloadNow with the lock released, and unloads only if, back under the lock, no call
// is under way and none was started meanwhile; otherwise the answer is stale and the library
// stays. The same counts tell CoFreeUnusedLibrariesEx whether a library that agreed to be
// unloaded was used again before its delay ran out. A library that left the table may still be
// loaded again by a later activation: the loader's counting makes the reload and our FreeLibrary
// independent of each other.
#include "activation_libraries.h"

#include <chrono>
#include <list>
#include <mutex>
#include <utility>
#include <vector>

#include "vrex/com_error.h"
#include "vrex/module.h"

namespace vrex::activation {
namespace {

using CanUnloadNowFunction = HRESULT (*)();

struct Library {
    std::string path;
    HMODULE module = nullptr;
    GetClassObjectFunction getClassObject = nullptr;
    CanUnloadNowFunction canUnloadNow = nullptr;  // null: never unloaded
    unsigned pins = 0;
    unsigned long long uses = 0;
    bool beingAsked = false;  // an unloader is calling DllCanUnloadNow
    // Agreed to be unloaded and unused since then: a candidate for a delayed unload.
    bool candidate = false;
    std::chrono::steady_clock::time_point candidateSince;
    unsigned long long candidateUses = 0;
};

class Table {
  public:
    // Finds the library for `path`, loading it if needed, and pins it for one call.
    HRESULT Pin(const std::string& path, Library** pinned) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Library& library : libraries_) {
                if (library.path == path) {
                    PinLocked(library);
                    *pinned = &library;
                    return S_OK;
                }
            }
        }
        HMODULE module = LoadLibraryA(path.c_str());
        if (!module) return CO_E_DLLNOTFOUND;
        auto getClassObject =
            reinterpret_cast<GetClassObjectFunction>(GetProcAddress(module, "DllGetClassObject"));
        if (!getClassObject) {
            FreeLibrary(module);
            return CO_E_ERRORINDLL;
        }
        auto canUnloadNow =
            reinterpret_cast<CanUnloadNowFunction>(GetProcAddress(module, "DllCanUnloadNow"));

        bool duplicate = false;
        HRESULT hr = Guard(
            [&] {
                std::lock_guard<std::mutex> lock(mutex_);
                // Another thread may have loaded it meanwhile, or another path may name the same
                // file.
                for (Library& library : libraries_) {
                    if (library.path == path || library.module == module) {
                        PinLocked(library);
                        *pinned = &library;
                        duplicate = true;
                        return;
                    }
                }
                Library& library = libraries_.emplace_back();
                library.path = path;
                library.module = module;
                library.getClassObject = getClassObject;
                library.canUnloadNow = canUnloadNow;
                PinLocked(library);
                *pinned = &library;
            },
            E_OUTOFMEMORY);
        // The table keeps exactly one load of each library.
        if (duplicate || FAILED(hr)) FreeLibrary(module);
        return hr;
    }

    void Unpin(Library* library) {
        std::lock_guard<std::mutex> lock(mutex_);
        --library->pins;
    }

    void FreeUnused(std::chrono::milliseconds delay) {
        struct Candidate {
            Library* library;
            unsigned long long uses;
        };
        std::vector<Candidate> asked;
        try {
            std::lock_guard<std::mutex> lock(mutex_);
            for (Library& library : libraries_) {
                if (library.pins == 0 && library.canUnloadNow && !library.beingAsked) {
                    asked.push_back({&library, library.uses});
                    library.beingAsked = true;
                }
            }
        } catch (...) {
            // Out of memory: what was gathered is asked, the rest another time.
        }
        for (const Candidate& c : asked) {
            // Only the thread that marked an entry removes it, so `c.library` stays valid.
            HRESULT answer = c.library->canUnloadNow();
            HMODULE unload = nullptr;
            {
                std::lock_guard<std::mutex> lock(mutex_);
                Library& library = *c.library;
                library.beingAsked = false;
                auto now = std::chrono::steady_clock::now();
                if (answer != S_OK || library.pins != 0 || library.uses != c.uses) {
                    library.candidate = false;
                } else if (delay.count() == 0 ||
                           (library.candidate && library.candidateUses == c.uses &&
                            now - library.candidateSince >= delay)) {
                    unload = library.module;
                    libraries_.remove_if([&](const Library& l) { return &l == &library; });
                } else if (!library.candidate || library.candidateUses != c.uses) {
                    // Used since it last agreed, or never agreed: the delay starts now.
                    library.candidate = true;
                    library.candidateSince = now;
                    library.candidateUses = c.uses;
                }
            }
            if (unload) FreeLibrary(unload);
        }
    }

  private:
    static void PinLocked(Library& library) {
        ++library.pins;
        ++library.uses;
    }

    std::mutex mutex_;
    std::list<Library> libraries_;
};

Table& TheTable() {
    // Never destroyed: a library's static destructors may still activate at process exit.
    static Table* table = new Table;
    return *table;
}

}  // namespace

HRESULT GetClassObjectFrom(const std::string& path, REFCLSID clsid, REFIID riid, LPVOID* object) {
    Table& table = TheTable();
    Library* library = nullptr;
    HRESULT hr = table.Pin(path, &library);
    if (FAILED(hr)) return hr;
    hr = Guard([&] { return library->getClassObject(clsid, riid, object); });
    table.Unpin(library);
    return hr;
}

void FreeUnusedLibraries(std::chrono::milliseconds delay) {
    TheTable().FreeUnused(delay);
}

}  // namespace vrex::activation
