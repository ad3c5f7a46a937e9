// A reader of XML that pulls one event at a time from a stream of bytes it gets piece by piece,
// holding no more than the markup at hand: what the parts of an .xlsx input need, read in
// memory that does not grow with the part.
#pragma once

#include "common/ref.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace xlsx::xml {

// Where the bytes of a document come from.
class Source {
public:
    // The next piece of the document in `out` (replacing what it held), left empty at the end.
    // False with an exception set.
    [[nodiscard]] virtual bool read(std::string& out) = 0;

protected:
    ~Source() = default;
};

enum class [[nodiscard]] Event {
    Start,   // an element begins (an empty element gives a Start, then its End)
    End,     // an element ends
    Text,    // a piece of character data: one run of text may come in several pieces
    Done,    // the document has ended, well formed as far as this reader looks
    Failed,  // an exception is set: ValueError for a document this reader cannot read
};

// UTF-8 documents (as every part of an .xlsx is), with namespaces; line ends, character and
// entity references and CDATA sections as XML 1.0 defines them. A document type declaration
// with declarations of its own is refused, as the spreadsheet library's parser refuses the
// entities such declarations make. Checks what matters to what is read (tags that match, names
// bound to namespaces, references that are defined), not every rule of well-formedness.
class Reader {
public:
    // `part` names the document in error messages; a literal.
    Reader(Source& source, const char* part) : source_(source), part_(part) {}

    Event next();

    // Of the element the last Start or End is about.
    std::string_view uri() const { return uri_; }
    std::string_view local() const { return local_; }
    // Elements open, counting the one the last Start or End is about; for Text, the elements
    // around it.
    int depth() const { return depth_; }
    // The value of the last Start's attribute `name` (one without a prefix), decoded; false when
    // it has none, or with an exception set when its value cannot be decoded (`failed`).
    [[nodiscard]] bool attribute(std::string_view name, std::string& value, bool& failed) const;
    // The last Text's piece, decoded.
    const std::string& text() const { return text_; }

private:
    struct Open {
        std::string name;      // as written, with its prefix
        std::size_t bindings;  // namespace bindings made before it opened
    };
    struct Attribute {
        std::string_view name;
        std::string_view raw;  // as written, between the quotes
    };

    [[nodiscard]] bool fill();
    [[nodiscard]] bool at_least(std::size_t bytes);
    [[nodiscard]] bool skip_past(std::string_view end);
    bool error(const char* what) const;
    Event failed(const char* what) const;
    [[nodiscard]] bool decode(std::string_view raw, std::string& out, bool in_attribute) const;
    [[nodiscard]] bool resolve(std::string_view name, bool is_element);
    [[nodiscard]] bool declaration(std::string_view content);
    Event start_tag();
    Event end_tag();
    Event text_run();
    Event cdata_run();

    Source& source_;
    const char* part_;
    std::string buffer_;
    std::size_t at_ = 0;           // the next byte to read in buffer_
    std::size_t consumed_ = 0;     // bytes of the document before buffer_ begins, for messages
    bool ended_ = false;           // the source has nothing more
    bool carriage_return_ = false; // the last piece ended in a CR, whose LF may come next
    bool began_ = false;           // a byte-order mark and the encoding have been looked at
    bool root_seen_ = false;
    bool in_cdata_ = false;
    bool empty_pending_ = false;   // the last Start was an empty element: its End comes next

    std::vector<Open> open_;
    std::vector<std::pair<std::string, std::string>> bindings_;  // prefix, namespace
    std::string tag_;              // the last start tag, between its angle brackets
    std::vector<Attribute> attributes_;
    std::string uri_;
    std::string_view local_;
    std::string end_name_;         // the name of the element the last End closed
    int depth_ = 0;
    std::string text_;
};

}  // namespace xlsx::xml
