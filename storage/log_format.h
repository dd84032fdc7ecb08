// The log file format.
//
// A log file holds one dictionary's change log: its records back to back from offset 0, in the
// order in which they were added. There is no file header, magic number, version, index,
// checksum or trailer; a file of 0 bytes is a valid empty log. The layout is fixed, with nothing
// to say which writer made a file, so that logs pass between every program that keeps them;
// every field is exactly as below:
//
//   integers  32-bit two's complement, little-endian
//   dates     the automation date (days since 30 December 1899, local time) as an IEEE 754
//             double, little-endian
//   texts     a 32-bit byte count n, then n bytes in the writer's ANSI code page, with no
//             terminating zero (n may be 0; the code page is not recorded)
//   no padding or alignment anywhere: every field follows the previous one directly
//
// A record (u, s, f: byte counts of the three texts; d: number of data bytes):
//
//   offset          size  field
//   0               4     Length        whole record, these 4 bytes included: 33 + u + s + f + d
//   4               1     State         0xFF live; any other value deleted (written as 0x00)
//   5               4     Type          action type, any 32-bit value
//   9               8     Date          automation date
//   17              4     u             byte count of User
//   21              u     User
//   21+u            4     s             byte count of SDescription
//   25+u            s     SDescription
//   25+u+s          4     f             byte count of FDescription
//   29+u+s          f     FDescription
//   29+u+s+f        4     DataSize      d
//   33+u+s+f        d     data          the record's data bytes, as the client gave them
//
// The record of user "ab", short description "x", empty full description, Type 1, Date 36925.5
// (3 February 2001 12:00:00) and no data is 36 bytes:
//
//   24 00 00 00  FF  01 00 00 00  00 00 00 00 B0 07 E2 40  02 00 00 00 61 62  01 00 00 00 78
//   00 00 00 00  00 00 00 00
//
// Life of a record. An append writes the whole record with Length 0 at the end of the file,
// then writes the real Length over the first 4 bytes, then flushes: a record whose Length is
// still 0 was never finished. Appends that share a flush are written as one run of records in
// which only the first Length is 0; the scan stops at that 0, so none of the run is seen before
// its first Length is written last, and the flush makes the run whole. A delete writes State 0x00
// in place, or, when the record is the last of the file, cuts the file at its start. Nothing else
// is ever rewritten; the file grows only at its end. The component never compacts it; the
// operators' `vrexlog compact` rewrites a log without its deleted records while nobody holds it.
//
// Reading a log trusts nothing. A scan walks the Length fields from offset 0: fewer than 4 bytes
// for a Length, a Length below 33 (no record is shorter than three empty texts and no data), or
// a missing State byte mark the file as damaged at that record. Every field lies inside its
// record's Length: a count (a text's byte count, DataSize) that runs past the record's end, or
// past the end of the file, makes the record unreadable, and is checked before anything is
// allocated for it. A Length larger than 33 + u + s + f + d is not damage: the bytes behind the
// data belong to the record and are passed over.
//
// Limits. Positions, lengths and counts are signed 32-bit, so a log file holds at most
// 2^31 - 1 bytes; so does each text and each data block.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>

namespace vrexlog {

inline constexpr std::int64_t kMaxLogFileSize = 0x7FFFFFFF;

inline constexpr std::int32_t kLengthFieldSize = 4;
inline constexpr std::int32_t kStateOffset = 4;
inline constexpr std::int32_t kTypeOffset = 5;
inline constexpr std::int32_t kDateOffset = 9;
inline constexpr std::int32_t kUserCountOffset = 17;
// A record of three empty texts and no data; a Length below this is damage.
inline constexpr std::int32_t kSmallestRecord = 33;

inline constexpr unsigned char kStateLive = 0xFF;
inline constexpr unsigned char kStateDeleted = 0x00;

// Little-endian access to the fields. The host is little-endian (x86-64); memcpy keeps the
// accesses unaligned-safe and lets the compiler emit plain moves.
static_assert(std::endian::native == std::endian::little, "the log format is little-endian");

inline std::int32_t LoadInt32(const void* p) noexcept {
    std::int32_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline double LoadDouble(const void* p) noexcept {
    double v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
inline void StoreInt32(void* p, std::int32_t v) noexcept {
    std::memcpy(p, &v, sizeof v);
}
inline void AppendInt32(std::string& out, std::int32_t v) {
    char bytes[sizeof v];
    StoreInt32(bytes, v);
    out.append(bytes, sizeof bytes);
}
inline void AppendDouble(std::string& out, double v) {
    char bytes[sizeof v];
    std::memcpy(bytes, &v, sizeof v);
    out.append(bytes, sizeof bytes);
}

}  // namespace vrexlog
