// How a record is shown: a line of readable columns, or a JSON object with every field.
#pragma once

#include <nlohmann/json.hpp>

#include <string>

#include "log_reading.h"

namespace vrexlog_tool {

// Texts of the log in `codePage` (0: the ANSI code page) as UTF-8.
class TextDecoder {
  public:
    explicit TextDecoder(unsigned codePage);
    // False when the code page is not one the platform knows.
    bool Usable() const;
    std::string operator()(const std::string& stored) const;

  private:
    unsigned codePage_;
};

// The automation date as local ISO-8601 ("2001-02-03T12:00:00"); the number itself when it is
// no calendar date.
std::string DateText(DATE date);
std::string Base64(const std::string& bytes);

// position, local date-time, user, type, short and full description, data size.
std::string RecordLine(const Entry& entry, const RecordFields& fields, const TextDecoder& decode);
nlohmann::json RecordJson(const Entry& entry, const RecordFields& fields, const TextDecoder& decode,
                          const std::string& dictId, bool withDeleted);
// One JSON Lines line; texts that are no UTF-8 are replaced, never a broken line.
std::string JsonLine(const nlohmann::json& value);

}  // namespace vrexlog_tool

namespace vrexlog_tool {

struct Options;

// Reads the record and prints it in the form the options ask for (a line, or JSON with the
// `deleted` flag under --all). False, with `damage` or `error` set, when it cannot be read.
bool ShowRecord(vrexlog::LogFile& file, const Entry& entry, const Options& options,
                const TextDecoder& decode, const std::string& dictId, Damage* damage,
                std::string* error);

}  // namespace vrexlog_tool
