// A sheet's first column and the shared texts, read from their parts as streams: time and memory
// grow with the cells of that column and the texts they use, never with the extent the sheet
// declares or with the cells of the other columns. What a cell's raw text means (its number, its
// date) is the reader's user's to decide.
#pragma once

#include "common/ref.hpp"
#include "xlsx/xml_reader.hpp"

#include <string>

namespace xlsx {

// The text of a shared or inline string as the workbook library reads it: the own text of its
// last <t> child, then, run by run, the own text of each <r> child's last <t>; phonetic runs and
// formatting left out. An element's own text is the one before its first child element.
class TextParts {
public:
    void begin(int depth);
    void start(int depth, std::string_view local);
    void text(int depth, const std::string& piece);
    void end(int depth);
    std::string content() const { return plain_ + runs_; }

private:
    void capture(std::string* into, int depth);

    int base_ = 0;
    std::string plain_, runs_, run_;
    std::string* capture_ = nullptr;
    int capture_depth_ = 0;
    bool in_run_ = false;
};

// A cell of the first column as the sheet holds it.
struct RawCell {
    std::string type;
    std::string style;
    bool has_style = false;
    std::string value;         // its first <v>'s own text
    bool value_seen = false;
    bool has_inline = false;   // a first <is> child
    TextParts inline_text;
};

// What the reading of a sheet's first column asks of its user. Each is false with an exception set.
class FirstColumnUser {
public:
    // The number of a row's "r" attribute.
    [[nodiscard]] virtual bool row_number(const std::string& text, long long& row) = 0;
    // The column of a cell's "r" attribute (a reference such as "A1").
    [[nodiscard]] virtual bool column_number(const std::string& reference, long long& column) = 0;
    // The first column's cell of the row being read has ended.
    [[nodiscard]] virtual bool cell(RawCell& cell) = 0;
    // The row has ended: `in_order` false for a row numbered below one read before, which the
    // library passes over.
    virtual void row_ended(bool in_order) = 0;

protected:
    ~FirstColumnUser() = default;
};

// Reads the sheet part `stream` (a binary file object) to its end, telling `user` of each cell of
// its first column, row by row. `part` names the part in error messages; a literal.
[[nodiscard]] bool read_first_column(PyObject* stream, const char* part, FirstColumnUser& user);

// What the reading of the shared texts asks of its user.
class SharedTextsUser {
public:
    // Whether the text at `index` is wanted; the others are passed over unread.
    virtual bool wanted(long long index) = 0;
    // The wanted text at `index`; false with an exception set.
    [[nodiscard]] virtual bool text(long long index, const TextParts& parts) = 0;

protected:
    ~SharedTextsUser() = default;
};

// Reads the shared texts' part `stream` to its end, handing `user` each text it wants, in order.
[[nodiscard]] bool read_shared_texts(PyObject* stream, const char* part, SharedTextsUser& user);

}  // namespace xlsx
