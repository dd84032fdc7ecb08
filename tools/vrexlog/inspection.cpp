#include "inspection.h"

#include "vrex/file_holders.h"

namespace vrexlog_tool {

Inspection Inspect(const std::string& path) {
    Inspection result;
    SharedLogFile file;
    result.openError = file.Open(path.c_str());
    if (result.openError != 0) return result;
    bool held = false;
    if (vrex::OthersHoldFile(*file.PlatformFile(), GENERIC_WRITE, &held) == ERROR_SUCCESS)
        result.held = held;
    if (!ScanWhole(file, &result.scan, &result.readError)) return result;
    // Deleted records too: a record that does not fit its Length is a fault of the file
    // whether or not anyone still reads it.
    for (const Entry& entry : result.scan.entries) {
        RecordFields fields;
        if (!ReadFields(file, entry, &fields, &result.damage, &result.readError)) {
            return result;
        }
        ++result.soundBefore;
    }
    result.damage = result.scan.damage;
    return result;
}

}  // namespace vrexlog_tool
