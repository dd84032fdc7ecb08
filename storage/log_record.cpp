#include "storage/log_record.h"

#include "vrex/clock.h"

namespace vrexlog {

CLogRecord::CLogRecord() : Date(vrex::LocalNowAsDate()) {}

CLogRecord::~CLogRecord() = default;

}  // namespace vrexlog
