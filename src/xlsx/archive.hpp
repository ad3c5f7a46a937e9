// The package of an .xlsx as a zip archive: parts deflated through the interpreter's own zlib, a
// sheet's rows kept as one deflate stream that grows row by row, and the archive around them
// written whole into a file at each save.
#pragma once

#include "common/ref.hpp"
#include "xlsx/step.hpp"

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>

namespace xlsx {

// A part of the package, compressed.
struct Part {
    std::string name;
    std::string deflated;
    std::uint32_t crc = 0;
    std::uint64_t size = 0;  // before compression
};

// `data` compressed as a part named `name`. False with an exception set.
[[nodiscard]] bool make_part(std::string_view name, std::string_view data, Part& out);

// The calendar fields of `moment`, in local time or in UTC.
std::tm calendar(std::time_t moment, bool in_local_time);

// A sheet's rows, encoded and compressed so far: the part of the sheet a save does not redo.
class SheetStream {
public:
    // Starts over with no rows.
    [[nodiscard]] bool restart();
    // Adds the encoded rows `xml` after those already in.
    [[nodiscard]] bool add(std::string_view xml);
    // The stream's end on a copy of its compressor, so that the kept one can go on: the
    // compressed end, with `closing` (the XML after the rows), into `end`; the CRC-32 and length
    // of the rows and `closing` together.
    [[nodiscard]] bool finish(std::string_view closing, std::string& end, std::uint32_t& crc,
                              std::uint64_t& length) const;

    bool started() const noexcept { return static_cast<bool>(compressor_); }
    const std::string& deflated() const noexcept { return deflated_; }
    std::uint64_t length() const noexcept { return length_; }

private:
    Ref compressor_;
    std::string deflated_;  // every byte the compressor has given so far
    std::uint32_t crc_ = 0;
    std::uint64_t length_ = 0;
};

// The package of one save: its parts in order, the sheet among them as a fresh prolog followed by
// the kept rows and their end, with the zip's headers and directory made fresh. Written in one go
// into a file the caller opened.
class Package {
public:
    void add(const Part& part);
    // The sheet: `prolog` (the XML before its first row, stored as it is), then the rows and
    // `end` as `rows` gives them (`crc` and `length` those of the rows and their end). `rows`
    // must outlive the package. Declined for a sheet that needs the zip's 64-bit extension.
    Step add_sheet(std::string_view name, std::string_view prolog, const SheetStream& rows, std::string_view end,
                   std::uint32_t crc, std::uint64_t length);
    // False with an exception set when the file could not be written.
    [[nodiscard]] bool write_to(int fd);

private:
    void entry(std::string_view name, std::uint32_t crc, std::uint64_t deflated, std::uint64_t size);

    std::string head_;       // the package up to the kept rows
    const SheetStream* rows_ = nullptr;
    std::string tail_;       // the package after them
    std::string directory_;  // the central directory's entries so far
    std::uint64_t offset_ = 0;
    std::uint16_t count_ = 0;
    std::uint32_t dos_time_ = 0;  // the moment of the save, local time, as the zip keeps it
    std::uint32_t dos_date_ = 0;
};

}  // namespace xlsx
