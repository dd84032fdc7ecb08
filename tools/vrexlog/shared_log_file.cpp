#include "shared_log_file.h"

namespace vrexlog_tool {

DWORD SharedLogFile::Open(const char* path) {
    // A link is not followed, as the store follows none.
    return file_.Open(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT);
}

}  // namespace vrexlog_tool
