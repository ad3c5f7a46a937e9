// The zip archive of an .xlsx: deflate through the interpreter's zlib module, CRC-32 with the
// combination zlib's module lacks, and the archive's headers and directory written as the workbook
// library's archive writes them.
#include "xlsx/archive.hpp"

#include <array>
#include <cerrno>

#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

namespace xlsx {
namespace {

// ---- zlib --------------------------------------------------------------------------------------

// The interpreter's own zlib module rather than the system's library found at build time: it adds
// no build dependency (a fresh machine's `pip install .` needs no zlib headers), and the
// workbook library's own save compresses through this very module, so wherever that save works
// this writer does too. Its calls cost microseconds a save; the deflating itself is zlib's C.
// zlib's crc32_combine, which the module lacks, is a few lines below.
struct Zlib {
    Ref compressobj;
    Ref crc32;
};

const Zlib* zlib()
{
    static Zlib& functions = *new Zlib();  // never destroyed: see common/state.cpp
    if (functions.crc32) return &functions;
    Ref module = Ref::steal(PyImport_ImportModule("zlib"));
    if (!module) return nullptr;
    Ref compressobj = py::attr(module.get(), "compressobj");
    Ref crc32 = py::attr(module.get(), "crc32");
    if (!compressobj || !crc32) return nullptr;
    functions.compressobj = std::move(compressobj);
    functions.crc32 = std::move(crc32);
    return &functions;
}

// Our own bytes lent to a zlib call without a copy; the view is dropped before they change.
Ref view(std::string_view data)
{
    return Ref::steal(PyMemoryView_FromMemory(const_cast<char*>(data.data()), static_cast<Py_ssize_t>(data.size()),
                                              PyBUF_READ));
}

bool append_bytes(std::string& out, PyObject* bytes)
{
    char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyBytes_AsStringAndSize(bytes, &data, &size) < 0) return false;
    out.append(data, static_cast<std::size_t>(size));
    return true;
}

// The library's archive deflates at zlib's default level, as a raw stream inside the zip entry.
Ref new_compressor()
{
    const Zlib* z = zlib();
    if (!z) return {};
    Ref level = Ref::steal(PyLong_FromLong(6));
    Ref method = Ref::steal(PyLong_FromLong(8));  // DEFLATED
    Ref bits = Ref::steal(PyLong_FromLong(-15));  // no zlib header: a zip entry's raw stream
    if (!level || !method || !bits) return {};
    return py::call(z->compressobj.get(), level.get(), method.get(), bits.get());
}

bool compress(PyObject* compressor, std::string_view data, std::string& out)
{
    Ref input = view(data);
    if (!input) return false;
    Ref given = py::call_method(compressor, "compress", input.get());
    return given && append_bytes(out, given.get());
}

bool end_stream(PyObject* compressor, std::string& out)
{
    Ref given = py::call_method(compressor, "flush");
    return given && append_bytes(out, given.get());
}

bool crc32(std::string_view data, std::uint32_t& crc)
{
    const Zlib* z = zlib();
    if (!z) return false;
    Ref input = view(data);
    Ref start = Ref::steal(PyLong_FromUnsignedLong(crc));
    if (!input || !start) return false;
    Ref result = py::call(z->crc32.get(), input.get(), start.get());
    if (!result) return false;
    unsigned long value = PyLong_AsUnsignedLong(result.get());
    if (value == static_cast<unsigned long>(-1) && PyErr_Occurred()) return false;
    crc = static_cast<std::uint32_t>(value);
    return true;
}

// CRC-32 arithmetic: polynomials over GF(2) modulo the CRC's, bit-reversed as the CRC keeps them.
constexpr std::uint32_t kPolynomial = 0xEDB88320u;

constexpr std::uint32_t multiply_mod_p(std::uint32_t a, std::uint32_t b)
{
    std::uint32_t product = 0;
    for (std::uint32_t m = 1u << 31; m; m >>= 1) {
        if (a & m) product ^= b;
        b = (b & 1) ? (b >> 1) ^ kPolynomial : b >> 1;
    }
    return product;
}

// x^(2^k) modulo the polynomial, for k from 0 to 63.
constexpr std::array<std::uint32_t, 64> kPowers = [] {
    std::array<std::uint32_t, 64> table{};
    std::uint32_t p = 1u << 30;  // x^1
    for (auto& entry : table) {
        entry = p;
        p = multiply_mod_p(p, p);
    }
    return table;
}();

// The CRC-32 of A followed by B, from the CRC-32s of A and of B and the length of B, as zlib's
// crc32_combine gives it: A's CRC moved past B's length in bytes (x^(8 * length)), then B's added.
std::uint32_t crc32_combine(std::uint32_t crc_a, std::uint32_t crc_b, std::uint64_t length_b)
{
    std::uint32_t shift = 1u << 31;  // x^0
    for (unsigned k = 3; length_b; length_b >>= 1, ++k)
        if (length_b & 1) shift = multiply_mod_p(kPowers[k & 63], shift);
    return multiply_mod_p(shift, crc_a) ^ crc_b;
}

// ---- zip ---------------------------------------------------------------------------------------

void put16(std::string& out, std::uint32_t value)
{
    out += static_cast<char>(value & 0xFF);
    out += static_cast<char>((value >> 8) & 0xFF);
}

void put32(std::string& out, std::uint64_t value)
{
    put16(out, static_cast<std::uint32_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint32_t>((value >> 16) & 0xFFFF));
}

// The zip's largest size and offset without its 64-bit extension, which this writer leaves to
// the library.
constexpr std::uint64_t kLargest = 0xFFFFFFFFull;

// The moment of the save in the zip's own form (local time, as the library's archive writes it).
struct DosTime {
    std::uint32_t time;
    std::uint32_t date;
};

DosTime dos_now()
{
    const std::tm local = calendar(std::time(nullptr), true);
    int year = local.tm_year + 1900 < 1980 ? 1980 : local.tm_year + 1900;
    return {static_cast<std::uint32_t>((local.tm_hour << 11) | (local.tm_min << 5) | (local.tm_sec / 2)),
            static_cast<std::uint32_t>(((year - 1980) << 9) | ((local.tm_mon + 1) << 5) | local.tm_mday)};
}

bool write_all(int fd, const char* data, std::size_t size)
{
    while (size) {
        std::size_t chunk = size < (1u << 30) ? size : (1u << 30);
#ifdef _WIN32
        int written = _write(fd, data, static_cast<unsigned>(chunk));
#else
        ssize_t written = ::write(fd, data, chunk);
        if (written < 0 && errno == EINTR) continue;
#endif
        if (written < 0) return false;
        data += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

}  // namespace

std::tm calendar(std::time_t moment, bool in_local_time)
{
    std::tm fields{};
#ifdef _WIN32
    in_local_time ? localtime_s(&fields, &moment) : gmtime_s(&fields, &moment);
#else
    in_local_time ? localtime_r(&moment, &fields) : gmtime_r(&moment, &fields);
#endif
    return fields;
}

bool make_part(std::string_view name, std::string_view data, Part& out)
{
    Ref compressor = new_compressor();
    if (!compressor) return false;
    out.name = name;
    out.deflated.clear();
    out.size = data.size();
    out.crc = 0;
    return compress(compressor.get(), data, out.deflated) && end_stream(compressor.get(), out.deflated) &&
           crc32(data, out.crc);
}

bool SheetStream::restart()
{
    Ref compressor = new_compressor();
    if (!compressor) return false;
    compressor_ = std::move(compressor);
    deflated_.clear();
    crc_ = 0;
    length_ = 0;
    return true;
}

bool SheetStream::add(std::string_view xml)
{
    if (xml.empty()) return true;
    if (!compress(compressor_.get(), xml, deflated_) || !crc32(xml, crc_)) return false;
    length_ += xml.size();
    return true;
}

bool SheetStream::finish(std::string_view closing, std::string& end, std::uint32_t& crc,
                         std::uint64_t& length) const
{
    // zlib's deflateCopy: the copy ends the stream while the kept one can take more rows later.
    Ref copy = py::call_method(compressor_.get(), "copy");
    if (!copy || !compress(copy.get(), closing, end) || !end_stream(copy.get(), end)) return false;
    crc = crc_;
    if (!crc32(closing, crc)) return false;
    length = length_ + closing.size();
    return true;
}

void Package::entry(std::string_view name, std::uint32_t crc, std::uint64_t deflated, std::uint64_t size)
{
    if (!count_) {
        DosTime now = dos_now();
        dos_time_ = now.time;
        dos_date_ = now.date;
    }
    std::string& out = rows_ ? tail_ : head_;
    const std::uint64_t offset = offset_;
    auto header = [&](std::string& to, bool central) {
        put32(to, central ? 0x02014b50u : 0x04034b50u);
        if (central) put16(to, (3u << 8) | 20u);  // made on a Unix-like system, zip 2.0
        put16(to, 20);                           // needed to extract: 2.0, deflate
        put16(to, 0);                            // no flags: sizes known, ASCII names
        put16(to, 8);                            // deflate
        put16(to, dos_time_);
        put16(to, dos_date_);
        put32(to, crc);
        put32(to, deflated);
        put32(to, size);
        put16(to, static_cast<std::uint32_t>(name.size()));
        put16(to, 0);  // no extra field
        if (central) {
            put16(to, 0);                // no comment
            put16(to, 0);                // disk 0
            put16(to, 0);                // no internal attributes
            put32(to, 0600u << 16);      // a regular file readable and writable by its owner
            put32(to, offset);
        }
        to += name;
    };
    header(directory_, true);
    std::size_t before = out.size();
    header(out, false);
    offset_ += out.size() - before + deflated;
    ++count_;
}

void Package::add(const Part& part)
{
    entry(part.name, part.crc, part.deflated.size(), part.size);
    (rows_ ? tail_ : head_) += part.deflated;
}

Step Package::add_sheet(std::string_view name, std::string_view prolog, const SheetStream& rows, std::string_view end,
                        std::uint32_t crc, std::uint64_t length)
{
    // The prolog goes in as a stored deflate block, not final, so that the kept rows' own deflate
    // stream can follow it in the same entry: a stream is any sequence of blocks.
    if (prolog.size() > 0xFFFF) return Step::declined("a sheet prolog longer than one stored block");
    const std::uint64_t deflated = 5 + prolog.size() + rows.deflated().size() + end.size();
    const std::uint64_t size = prolog.size() + length;
    std::uint32_t prolog_crc = 0;
    if (!crc32(prolog, prolog_crc)) return Step::failed();
    // Room left for the parts after the sheet and the directory, a few kilobytes.
    if (size > kLargest || offset_ + deflated > kLargest - (1u << 20))
        return Step::declined("a sheet too large for a zip without its 64-bit extension");
    entry(name, crc32_combine(prolog_crc, crc, length), deflated, size);
    head_ += '\0';  // BFINAL 0, BTYPE 00: stored
    put16(head_, static_cast<std::uint32_t>(prolog.size()));
    put16(head_, static_cast<std::uint32_t>(~prolog.size() & 0xFFFF));
    head_ += prolog;
    rows_ = &rows;
    tail_ += end;
    return Step::done();
}

bool Package::write_to(int fd)
{
    std::string& out = rows_ ? tail_ : head_;
    const std::uint64_t directory_offset = offset_;
    out += directory_;
    put32(out, 0x06054b50u);  // the end of the central directory
    put16(out, 0);
    put16(out, 0);
    put16(out, count_);
    put16(out, count_);
    put32(out, directory_.size());
    put32(out, directory_offset);
    put16(out, 0);  // no comment

    // The rows are the kept stream's own bytes: no other save of this workbook runs meanwhile (the
    // caller makes sure), so the interpreter can serve other threads while the disk works.
    bool written = true;
    int error = 0;
    const std::string* kept = rows_ ? &rows_->deflated() : nullptr;
    Py_BEGIN_ALLOW_THREADS
    written = write_all(fd, head_.data(), head_.size()) && (!kept || write_all(fd, kept->data(), kept->size())) &&
              write_all(fd, tail_.data(), tail_.size());
    error = errno;
    Py_END_ALLOW_THREADS
    if (!written) {
        errno = error;
        PyErr_SetFromErrno(PyExc_OSError);
    }
    return written;
}

}  // namespace xlsx
