// The first column of a sheet, and the shared texts, read element by element: which element is a
// row, a cell, its value or its inline text follows the format; the rest is passed over.
#include "xlsx/sheet_reader.hpp"

namespace xlsx {
namespace {

constexpr std::string_view kMain = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr long kPiece = 1 << 20;  // bytes asked of an archive member at a time

// An archive member read piece by piece.
class Member final : public xml::Source {
public:
    explicit Member(PyObject* stream) : stream_(stream) {}
    bool read(std::string& out) override
    {
        Ref size = Ref::steal(PyLong_FromLong(kPiece));
        Ref piece = size ? py::call_method(stream_, "read", size.get()) : Ref();
        if (!piece) return false;
        if (!PyBytes_Check(piece.get())) {
            PyErr_SetString(PyExc_TypeError, "an archive member gave no bytes");
            return false;
        }
        out.assign(PyBytes_AS_STRING(piece.get()), static_cast<std::size_t>(PyBytes_GET_SIZE(piece.get())));
        return true;
    }

private:
    PyObject* stream_;
};

// Reads `stream` as XML to its end, handing each element's start and end and each piece of text
// to `handler` (its `start` and `end` false with an exception set).
template <class Handler>
bool walk(PyObject* stream, const char* part, Handler& handler)
{
    Member member(stream);
    xml::Reader reader(member, part);
    for (;;) {
        switch (reader.next()) {
        case xml::Event::Failed:
            return false;
        case xml::Event::Done:
            return true;
        case xml::Event::Start:
            if (!handler.start(reader)) return false;
            break;
        case xml::Event::Text:
            handler.text(reader);
            break;
        case xml::Event::End:
            if (!handler.end(reader)) return false;
            break;
        }
    }
}

bool is_main(const xml::Reader& reader, std::string_view local)
{
    return reader.local() == local && reader.uri() == kMain;
}

// The first column of the sheet, rows in the order the library gives them: a row numbered below
// one read before is passed over, as the library passes it over.
class FirstColumn {
public:
    explicit FirstColumn(FirstColumnUser& user) : user_(user) {}

    bool start(const xml::Reader& reader)
    {
        const int depth = reader.depth();
        bool failed = false;
        if (!row_depth_) {
            if (!is_main(reader, "row")) return true;
            row_depth_ = depth;
            if (reader.attribute("r", attribute_, failed)) {
                if (!user_.row_number(attribute_, row_)) return false;
            }
            else if (failed) {
                return false;
            }
            else {
                ++row_;
            }
            column_ = 0;
        }
        else if (depth == row_depth_ + 1) {
            // Any child of a row is a cell to the library.
            if (reader.attribute("r", attribute_, failed) && !attribute_.empty()) {
                if (!user_.column_number(attribute_, column_)) return false;
            }
            else if (failed) {
                return false;
            }
            else {
                ++column_;
            }
            if (column_ != 1) return true;
            cell_depth_ = depth;
            cell_.type = reader.attribute("t", attribute_, failed) ? attribute_ : std::string("n");
            cell_.has_style = reader.attribute("s", cell_.style, failed);
            if (failed) return false;
            cell_.value.clear();
            cell_.value_seen = cell_.has_inline = false;
        }
        else if (cell_depth_) {
            if (value_depth_ && depth > value_depth_) value_depth_ = 0;  // its own text has ended
            if (inline_depth_) cell_.inline_text.start(depth, reader.local());
            if (depth != cell_depth_ + 1) return true;
            if (!cell_.value_seen && is_main(reader, "v")) {
                cell_.value_seen = true;
                value_depth_ = depth;
            }
            else if (!cell_.has_inline && is_main(reader, "is")) {
                cell_.has_inline = true;
                inline_depth_ = depth;
                cell_.inline_text.begin(depth);
            }
        }
        return true;
    }

    void text(const xml::Reader& reader)
    {
        if (value_depth_ && reader.depth() == value_depth_) cell_.value += reader.text();
        if (inline_depth_) cell_.inline_text.text(reader.depth(), reader.text());
    }

    bool end(const xml::Reader& reader)
    {
        const int depth = reader.depth();
        if (inline_depth_) cell_.inline_text.end(depth);
        if (depth == value_depth_) value_depth_ = 0;
        if (depth == inline_depth_) inline_depth_ = 0;
        if (cell_depth_ && depth == cell_depth_) {
            cell_depth_ = 0;
            return user_.cell(cell_);
        }
        if (row_depth_ && depth == row_depth_) {
            row_depth_ = 0;
            const bool in_order = row_ >= next_row_;
            if (in_order) next_row_ = row_ + 1;
            user_.row_ended(in_order);
        }
        return true;
    }

private:
    FirstColumnUser& user_;
    int row_depth_ = 0;     // of the row being read, 0 outside rows
    int cell_depth_ = 0;    // of the first column's cell being read, 0 outside it
    int value_depth_ = 0;   // of its <v> while its own text is being read
    int inline_depth_ = 0;  // of its <is>
    long long row_ = 0, next_row_ = 1, column_ = 0;
    RawCell cell_;
    std::string attribute_;
};

// Hands the user every shared text of the table it wants, in order; the others are passed over.
class SharedTexts {
public:
    explicit SharedTexts(SharedTextsUser& user) : user_(user) {}

    bool start(const xml::Reader& reader)
    {
        if (!item_depth_ && is_main(reader, "si")) {
            item_depth_ = reader.depth();
            reading_ = user_.wanted(index_);
            if (reading_) parts_.begin(item_depth_);
        }
        else if (reading_) {
            parts_.start(reader.depth(), reader.local());
        }
        return true;
    }

    void text(const xml::Reader& reader)
    {
        if (reading_) parts_.text(reader.depth(), reader.text());
    }

    bool end(const xml::Reader& reader)
    {
        if (reading_) parts_.end(reader.depth());
        if (!item_depth_ || reader.depth() != item_depth_) return true;
        if (reading_ && !user_.text(index_, parts_)) return false;
        item_depth_ = 0;
        reading_ = false;
        ++index_;
        return true;
    }

private:
    SharedTextsUser& user_;
    long long index_ = 0;
    int item_depth_ = 0;
    bool reading_ = false;
    TextParts parts_;
};

}  // namespace

void TextParts::begin(int depth)
{
    base_ = depth;
    plain_.clear();
    runs_.clear();
    capture_ = nullptr;
    in_run_ = false;
}

void TextParts::start(int depth, std::string_view local)
{
    if (capture_ && depth > capture_depth_) capture_ = nullptr;
    if (depth == base_ + 1 && local == "t") {
        plain_.clear();
        capture(&plain_, depth);
    }
    else if (depth == base_ + 1 && local == "r") {
        in_run_ = true;
        run_.clear();
    }
    else if (depth == base_ + 2 && in_run_ && local == "t") {
        run_.clear();
        capture(&run_, depth);
    }
}

void TextParts::text(int depth, const std::string& piece)
{
    if (capture_ && depth == capture_depth_) *capture_ += piece;
}

void TextParts::end(int depth)
{
    if (capture_ && depth == capture_depth_) capture_ = nullptr;
    if (in_run_ && depth == base_ + 1) {
        runs_ += run_;
        in_run_ = false;
    }
}

void TextParts::capture(std::string* into, int depth)
{
    capture_ = into;
    capture_depth_ = depth;
}

bool read_first_column(PyObject* stream, const char* part, FirstColumnUser& user)
{
    FirstColumn column(user);
    return walk(stream, part, column);
}

bool read_shared_texts(PyObject* stream, const char* part, SharedTextsUser& user)
{
    SharedTexts texts(user);
    return walk(stream, part, texts);
}

}  // namespace xlsx
