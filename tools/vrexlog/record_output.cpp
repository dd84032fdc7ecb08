/*
 * Renders a record as a text line or a JSON object. ShowRecord ties the steps together: it has
 * ReadFields fetch the fields, picks the form by the options and prints the result to stdout. Both
 * forms send the stored texts through a TextDecoder and the date through DateText; they differ in
 * how they treat line breaks, missing data and deleted records.
 */
#include "record_output.h"

#include <cmath>
#include <cstdio>

#include "vrex/clock.h"
#include "vrex/codepage.h"

namespace vrexlog_tool {

TextDecoder::TextDecoder(unsigned codePage) : codePage_(codePage ? codePage : CP_ACP) {}

bool TextDecoder::Usable() const {
    // Asks only for the size of a one-letter conversion; the call gives 0 for a code page it does
    // not know.
    return MultiByteToWideChar(codePage_, 0, "a", 1, nullptr, 0) > 0;
}

std::string TextDecoder::operator()(const std::string& stored) const {
    if (stored.empty()) return {};
    const int length = static_cast<int>(stored.size());
    // The first call counts the UTF-16 units, the second fills a buffer of that size. The byte
    // count is passed along, so no terminator is needed or added.
    const int wide = MultiByteToWideChar(codePage_, 0, stored.data(), length, nullptr, 0);
    if (wide <= 0) return {};
    std::u16string text(static_cast<std::size_t>(wide), u'\0');
    MultiByteToWideChar(codePage_, 0, stored.data(), length, text.data(), wide);
    return vrex::WideToUtf8(text);
}

std::string DateText(DATE date) {
    SYSTEMTIME t;
    if (!std::isfinite(date) || !VariantTimeToSystemTime(date, &t)) {
        char text[32];
        // 17 significant digits are enough to give back the exact double.
        std::snprintf(text, sizeof text, "%.17g", date);
        return text;
    }
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u", t.wYear, t.wMonth, t.wDay,
                  t.wHour, t.wMinute, t.wSecond);
    return text;
}

std::string Base64(const std::string& bytes) {
    static const char kDigits[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    // Four digits for each started group of three: 5 bytes give (5 + 2) / 3 * 4 = 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
        const std::size_t n = std::min<std::size_t>(3, bytes.size() - i);
        std::uint32_t group = 0;
        for (std::size_t k = 0; k < 3; ++k) {
            // Shifted for missing bytes too, so that the first byte lands at the top of the 24
            // bits. The single byte 0x4D gives 0x4D0000 and the digits T and Q, then two '=' once
            // k exceeds n.
            group <<= 8;
            // The cast keeps a byte of 0x80 or more from being sign-extended over the bits already
            // in `group`.
            if (k < n) group |= static_cast<unsigned char>(bytes[i + k]);
        }
        for (std::size_t k = 0; k < 4; ++k) {
            out.push_back(k <= n ? kDigits[(group >> (18 - 6 * k)) & 0x3F] : '=');
        }
    }
    return out;
}

namespace {

// A text on one line: line breaks and tabs shown as \n, \r and \t.
std::string OneLine(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

}  // namespace

std::string RecordLine(const Entry& entry, const RecordFields& fields, const TextDecoder& decode) {
    char head[96];
    if (entry.deleted) {
        std::snprintf(head, sizeof head, "%6s  ", "del");
    } else {
        std::snprintf(head, sizeof head, "%6ld  ", entry.position);
    }
    std::string line = head;
    line += DateText(fields.date);
    line += "  " + OneLine(decode(fields.user));
    line += "  type " + std::to_string(fields.type);
    line += "  " + OneLine(decode(fields.shortText));
    line += "  | " + OneLine(decode(fields.fullText));
    // Missing data and data of no bytes both show as 0 here; RecordJson keeps them apart as null
    // and an empty string.
    line += "  [" + std::to_string(fields.data ? fields.data->size() : 0) + " bytes]";
    return line;
}

nlohmann::json RecordJson(const Entry& entry, const RecordFields& fields, const TextDecoder& decode,
                          const std::string& dictId, bool withDeleted) {
    // The default nlohmann object sorts its keys, so the order of these assignments does not show
    // in the output.
    nlohmann::json j;
    j["position"] = entry.deleted ? nlohmann::json(nullptr) : nlohmann::json(entry.position);
    j["offset"] = entry.offset;
    j["user"] = decode(fields.user);
    j["dict"] = dictId;
    j["date"] = DateText(fields.date);
    j["type"] = fields.type;
    j["short"] = decode(fields.shortText);
    j["full"] = decode(fields.fullText);
    j["data"] = fields.data ? nlohmann::json(Base64(*fields.data)) : nlohmann::json(nullptr);
    if (withDeleted) j["deleted"] = entry.deleted;
    return j;
}

std::string JsonLine(const nlohmann::json& value) {
    // An indent of -1 keeps the value on one line; `replace` puts U+FFFD for invalid bytes where
    // the default handler would throw.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vrexlog_tool

#include "cli.h"

namespace vrexlog_tool {

bool ShowRecord(vrexlog::LogFile& file, const Entry& entry, const Options& options,
                const TextDecoder& decode, const std::string& dictId, Damage* damage,
                std::string* error) {
    RecordFields fields;
    if (!ReadFields(file, entry, &fields, damage, error)) return false;
    const std::string line = options.json
                                 ? JsonLine(RecordJson(entry, fields, decode, dictId, options.all))
                                 : RecordLine(entry, fields, decode);
    std::printf("%s\n", line.c_str());
    return true;
}

}  // namespace vrexlog_tool
