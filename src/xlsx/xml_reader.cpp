// The pull reader of XML: the bytes at hand in one buffer that drops what has been read each time
// more comes in, so a document of any length is read in the memory its largest tag needs.
#include "xlsx/xml_reader.hpp"
#include "common/text.hpp"

#include <cstdint>
#include <cstring>

namespace xlsx::xml {
namespace {

// Turns a stream of bytes into element, text and end events, one for each call of next(). That
// method looks at the bytes at at_, steps over comments, instructions and plain document types
// itself, and hands the rest to start_tag(), end_tag(), text_run() or cdata_run(). All of them ask
// fill() for more bytes, which moves what is in buffer_, so what has to outlive a call is copied
// into tag_, end_name_ or text_. The stack open_ checks that tags match and remembers how far
// bindings_ must be cut back when an element ends. A failure sets a Python exception and comes
// back as false or Event::Failed.
constexpr std::string_view kXmlNamespace = "http://www.w3.org/XML/1998/namespace";
// No tag in any spreadsheet comes near this; a longer one would only make the buffer grow.
constexpr std::size_t kMostTag = std::size_t{16} << 20;

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// True for an empty text as well.
bool all_space(std::string_view text)
{
    for (char c : text)
        if (!is_space(c)) return false;
    return true;
}

// The result is a view into the same bytes as `text`, so it lives no longer than they do.
std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// The code point of a character reference's digits ("#65" or "#x41" without the #), or 0.
std::uint32_t reference_value(std::string_view digits)
{
    const bool hex = !digits.empty() && digits.front() == 'x';
    if (hex) digits.remove_prefix(1);
    // Covers "&#;" and "&#x;", which have no digits. 0 can stand for failure because XML has no
    // character 0, so decode() needs only one check.
    if (digits.empty() || digits.size() > 8) return 0;
    std::uint32_t value = 0;
    for (char c : digits) {
        int digit = -1;
        if (c >= '0' && c <= '9') digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F') digit = c - 'A' + 10;
        if (digit < 0) return 0;
        // For "x41" this gives 4, then 4 * 16 + 1 = 65, the same as "65" read in decimal.
        value = value * (hex ? 16u : 10u) + static_cast<std::uint32_t>(digit);
        // Checked after each digit, so the value is at most 0x10FFFF before the next
        // multiplication and cannot overflow 32 bits.
        if (value > 0x10FFFF) return 0;
    }
    return value;
}

// Only `a` is lowered, and only its ASCII letters, so `b` must be given in lower case.
bool same_text_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? static_cast<char>(a[i] - 'A' + 'a') : a[i];
        if (x != b[i]) return false;
    }
    return true;
}

}  // namespace

// Returns false in every case, so that a bool method can set the exception and leave in one
// statement; failed() does the same for methods that return an Event. The position is where at_
// stands at that moment: the start of a tag that is not closed, but just past a tag whose
// attributes are at fault.
bool Reader::error(const char* what) const
{
    PyErr_Format(PyExc_ValueError, "%s is not XML this reader can read: %s (byte %zu)", part_, what,
                 consumed_ + at_);
    return false;
}

Event Reader::failed(const char* what) const
{
    error(what);
    return Event::Failed;
}

// Adds one piece of the source to buffer_. True also covers the end of the document, so callers
// look at ended_ before they ask again. It invalidates every pointer, view and absolute offset
// into buffer_; only distances from at_ still hold afterwards.
bool Reader::fill()
{
    if (ended_) return true;
    // Dropping what has been read is what keeps the memory small. consumed_ grows by the same
    // amount, so consumed_ + at_ stays the same position.
    if (at_ > 0) {
        consumed_ += at_;
        buffer_.erase(0, at_);
        at_ = 0;
    }
    std::string piece;
    if (!source_.read(piece)) return false;
    if (piece.empty()) {
        ended_ = true;
        return true;
    }
    // Line ends are read as XML reads them: CR LF and a lone CR as LF.
    if (!carriage_return_ && piece.find('\r') == std::string::npos) {
        buffer_ += piece;
    }
    else {
        for (char c : piece) {
            // The CR has already been written as LF, so an LF right after it belongs to the same
            // line end. The flag is a member because the two may come in different pieces: "a\r"
            // and then "\nb" give "a\n" and "b".
            if (carriage_return_) {
                carriage_return_ = false;
                if (c == '\n') continue;
            }
            if (c == '\r') {
                buffer_ += '\n';
                carriage_return_ = true;
                continue;
            }
            buffer_ += c;
        }
    }
    return true;
}

// True does not promise the bytes: at the end of the document there may be fewer, so callers still
// check sizes or compare through substr.
bool Reader::at_least(std::size_t bytes)
{
    while (buffer_.size() - at_ < bytes && !ended_)
        if (!fill()) return false;
    return true;
}

// Leaves at_ just behind the next `end`. What it passes over is thrown away as it goes, so a
// comment of any length takes little memory.
bool Reader::skip_past(std::string_view end)
{
    for (;;) {
        std::size_t found = buffer_.find(end, at_);
        if (found != std::string::npos) {
            at_ = found + end.size();
            return true;
        }
        if (ended_) return error("a comment, instruction or declaration is not closed");
        // What cannot hold the start of `end` is dropped before more is read.
        std::size_t keep = end.size() - 1;
        // For "-->" the last 2 bytes stay: if the buffer ends in "--", the ">" that opens the next
        // piece still completes the mark.
        if (buffer_.size() - at_ > keep) at_ = buffer_.size() - keep;
        if (!fill()) return false;
    }
}

// Writes `raw` into `out` with its references replaced. `out` is cleared first, so `raw` must not
// be a view into it. On failure an exception is set and `out` holds only the part before the bad
// reference.
bool Reader::decode(std::string_view raw, std::string& out, bool in_attribute) const
{
    out.clear();
    out.reserve(raw.size());
    std::size_t i = 0;
    while (i < raw.size()) {
        char c = raw[i];
        if (c != '&') {
            // An attribute's white space is read as blanks; a reference to one keeps it.
            out += in_attribute && (c == '\n' || c == '\t') ? ' ' : c;
            ++i;
            continue;
        }
        std::size_t semicolon = raw.find(';', i);
        if (semicolon == std::string_view::npos) return error("a reference is not closed");
        std::string_view name = raw.substr(i + 1, semicolon - i - 1);
        if (name == "lt") out += '<';
        else if (name == "gt") out += '>';
        else if (name == "amp") out += '&';
        else if (name == "quot") out += '"';
        else if (name == "apos") out += '\'';
        else if (!name.empty() && name.front() == '#') {
            std::uint32_t value = reference_value(name.substr(1));
            if (!text::in_xml(value)) return error("a reference to a character XML does not allow");
            text::append_utf8(out, value);
        }
        else {
            return error("a reference to an entity that is not defined");
        }
        // Goes on behind the semicolon, so what a reference produced is not read again: "&amp;lt;"
        // gives "&lt;", not "<".
        i = semicolon + 1;
    }
    return true;
}

// Values are decoded only when asked for, so a bad reference in an ordinary attribute goes
// unnoticed until then. False has two meanings, which the caller tells apart by `failed`. Names
// are compared as written, prefix included.
bool Reader::attribute(std::string_view name, std::string& value, bool& failed) const
{
    failed = false;
    for (const Attribute& attribute : attributes_) {
        if (attribute.name != name) continue;
        failed = !decode(attribute.raw, value, true);
        return !failed;
    }
    return false;
}

// Splits a name into local_ and, for an element, the namespace in uri_. local_ is a view into
// `name`, so the caller must pass text that stays put until the next event: tag_ for a start tag,
// end_name_ for a closing one.
bool Reader::resolve(std::string_view name, bool is_element)
{
    std::size_t colon = name.find(':');
    std::string_view prefix = colon == std::string_view::npos ? std::string_view() : name.substr(0, colon);
    local_ = colon == std::string_view::npos ? name : name.substr(colon + 1);
    if (!is_element) return true;
    // This prefix is bound by the XML standard itself and needs no declaration.
    if (prefix == "xml") {
        uri_ = kXmlNamespace;
        return true;
    }
    // Searched from the newest binding back, so an inner element's declaration hides an outer one
    // of the same prefix. The default namespace is kept under the empty prefix.
    for (auto binding = bindings_.rbegin(); binding != bindings_.rend(); ++binding) {
        if (binding->first == prefix) {
            uri_ = binding->second;
            return true;
        }
    }
    if (!prefix.empty()) return error("a prefix bound to no namespace");
    // An element without a prefix and with no default namespace in force is in no namespace, which
    // is not an error.
    uri_.clear();
    return true;
}

// The XML declaration's encoding, when it names one: UTF-8 (or its subset ASCII) is read.
bool Reader::declaration(std::string_view content)
{
    std::size_t at = content.find("encoding");
    // Without an encoding named, XML takes the document as UTF-8.
    if (at == std::string_view::npos) return true;
    std::string_view rest = trimmed(content.substr(at + 8));
    if (rest.empty() || rest.front() != '=') return error("an XML declaration that cannot be read");
    rest = trimmed(rest.substr(1));
    if (rest.empty() || (rest.front() != '"' && rest.front() != '\''))
        return error("an XML declaration that cannot be read");
    // The value must close with the same kind of quote that opened it.
    std::size_t close = rest.find(rest.front(), 1);
    if (close == std::string_view::npos) return error("an XML declaration that cannot be read");
    std::string_view encoding = rest.substr(1, close - 1);
    for (std::string_view readable : {"utf-8", "utf8", "us-ascii", "ascii"})
        if (same_text_ignoring_case(encoding, readable)) return true;
    return error("a document in an encoding other than UTF-8");
}

// Entered with at_ on the "<". It first finds the tag's end, then copies the tag and splits it
// into attributes, and last resolves the element's name.
Event Reader::start_tag()
{
    std::size_t scanned = at_ + 1;
    // A ">" inside quotes does not end the tag, as in <a b="x>y">. The open quote is remembered
    // across fills, so the scan goes on where it stopped instead of starting over.
    char quote = 0;
    for (;;) {
        std::size_t i = scanned;
        for (; i < buffer_.size(); ++i) {
            char c = buffer_[i];
            if (quote) {
                if (c == quote) quote = 0;
            }
            else if (c == '"' || c == '\'') {
                quote = c;
            }
            else if (c == '>') {
                break;
            }
        }
        if (i < buffer_.size()) {
            scanned = i;
            break;
        }
        if (ended_) return failed("a tag is not closed");
        if (buffer_.size() - at_ > kMostTag) return failed("a tag longer than 16 MiB");
        // fill() moves the bytes, so the place reached is kept as a distance from at_ and turned
        // back into an index afterwards.
        std::size_t offset = i - at_;
        if (!fill()) return Event::Failed;
        scanned = at_ + offset;
    }
    // The copy is needed because attributes_ and local_ are views into it that callers use after
    // this returns, while buffer_ changes with the next fill. For "<a/>" it holds "a/", and "a"
    // once the slash is taken off.
    tag_.assign(buffer_, at_ + 1, scanned - at_ - 1);
    at_ = scanned + 1;
    const bool empty = !tag_.empty() && tag_.back() == '/';
    if (empty) tag_.pop_back();

    std::string_view tag(tag_);
    std::size_t n = 0;
    while (n < tag.size() && !is_space(tag[n])) ++n;
    std::string_view name = tag.substr(0, n);
    if (name.empty()) return failed("a tag without a name");
    if (root_seen_ && open_.empty()) return failed("a second document element");

    // Noted before this element adds its own bindings: its end cuts bindings_ back to this size.
    const std::size_t bindings_before = bindings_.size();
    attributes_.clear();
    std::string decoded;
    for (std::size_t i = n;;) {
        while (i < tag.size() && is_space(tag[i])) ++i;
        if (i == tag.size()) break;
        std::size_t name_start = i;
        while (i < tag.size() && tag[i] != '=' && !is_space(tag[i])) ++i;
        std::string_view attribute_name = tag.substr(name_start, i - name_start);
        while (i < tag.size() && is_space(tag[i])) ++i;
        if (i == tag.size() || tag[i] != '=') return failed("an attribute without a value");
        ++i;
        while (i < tag.size() && is_space(tag[i])) ++i;
        if (i == tag.size() || (tag[i] != '"' && tag[i] != '\'')) return failed("an attribute without quotes");
        std::size_t close = tag.find(tag[i], i + 1);
        if (close == std::string_view::npos) return failed("an attribute without quotes");
        std::string_view raw = tag.substr(i + 1, close - i - 1);
        i = close + 1;
        attributes_.push_back({attribute_name, raw});
        // Namespace declarations are decoded at once, because names depend on them; "xmlns" alone
        // binds the empty prefix. They also stay in attributes_ like the others.
        if (attribute_name == "xmlns" || attribute_name.substr(0, 6) == "xmlns:") {
            if (!decode(raw, decoded, true)) return Event::Failed;
            std::string prefix(attribute_name.size() > 6 ? attribute_name.substr(6) : std::string_view());
            bindings_.emplace_back(std::move(prefix), decoded);
        }
    }
    open_.push_back({std::string(name), bindings_before});
    // Must come after the attributes, since an element's own xmlns declarations apply to its own
    // name: <x:a xmlns:x="..."> is valid.
    if (!resolve(name, true)) return Event::Failed;
    root_seen_ = true;
    depth_ = static_cast<int>(open_.size());
    empty_pending_ = empty;
    return Event::Start;
}

// Entered with at_ on "</". The name is compared as written, prefix included, with the innermost
// open element.
Event Reader::end_tag()
{
    for (;;) {
        if (buffer_.find('>', at_) != std::string::npos) break;
        if (ended_) return failed("a tag is not closed");
        if (buffer_.size() - at_ > kMostTag) return failed("a tag longer than 16 MiB");
        if (!fill()) return Event::Failed;
    }
    std::size_t close = buffer_.find('>', at_);
    std::string_view name = trimmed(std::string_view(buffer_).substr(at_ + 2, close - at_ - 2));
    if (open_.empty() || name != open_.back().name)
        return failed("a closing tag that matches no open element");
    at_ = close + 1;
    // Moved out before the entry is popped, because local_ will point into it.
    end_name_ = std::move(open_.back().name);
    // Resolved while the element's own bindings are still there; cutting them back first could
    // leave its prefix unbound.
    if (!resolve(end_name_, true)) return Event::Failed;
    // Taken before the pop, so that an End reports the same depth as its Start.
    depth_ = static_cast<int>(open_.size());
    bindings_.resize(open_.back().bindings);
    open_.pop_back();
    return Event::End;
}

// Character data up to the next markup, or up to the end of what has been read: a long text is
// handed on in pieces. An empty Text asks the caller to read on.
Event Reader::text_run()
{
    const char* begin = buffer_.data() + at_;
    const void* markup = std::memchr(begin, '<', buffer_.size() - at_);
    std::size_t end = markup ? static_cast<std::size_t>(static_cast<const char*>(markup) - buffer_.data())
                             : buffer_.size();
    if (!markup && !ended_) {
        // A reference cut off by the end of what has been read waits for the rest of it.
        std::size_t ampersand = buffer_.rfind('&', end - 1);
        // With "a &am" at hand, "a " is handed on and "&am" stays. The next call finds nothing in
        // front of the ampersand and reads more.
        if (ampersand != std::string::npos && ampersand >= at_ && buffer_.find(';', ampersand) == std::string::npos)
            end = ampersand;
        if (end == at_) {
            if (!fill()) return Event::Failed;
            text_.clear();
            return Event::Text;
        }
    }
    std::string_view raw(buffer_.data() + at_, end - at_);
    // The cut pays no heed to character boundaries, so a piece may end inside a UTF-8 character;
    // callers should join the pieces before they decode them.
    at_ = end;
    text_.clear();
    // Blanks around the document element are allowed but not reported: text_ stays empty, and
    // next() passes over it.
    if (open_.empty()) {
        if (!all_space(raw)) return failed("text outside the document element");
        return Event::Text;
    }
    if (!decode(raw, text_, false)) return Event::Failed;
    depth_ = static_cast<int>(open_.size());
    return Event::Text;
}

// Gives the section's bytes as they are, since "&" and "<" mean nothing special in it. in_cdata_
// stays set until the closing mark is found, so a long section takes several calls.
Event Reader::cdata_run()
{
    text_.clear();
    std::size_t close = buffer_.find("]]>", at_);
    if (close != std::string::npos) {
        text_.assign(buffer_, at_, close - at_);
        at_ = close + 3;
        in_cdata_ = false;
    }
    else if (ended_) {
        return failed("a CDATA section is not closed");
    }
    else if (buffer_.size() - at_ > 2) {
        // The last 2 bytes are held back because they may begin "]]>": from "abc]]" this hands on
        // "abc" and keeps "]]" for the next call.
        text_.assign(buffer_, at_, buffer_.size() - 2 - at_);
        at_ = buffer_.size() - 2;
    }
    else if (!fill()) {
        return Event::Failed;
    }
    depth_ = static_cast<int>(open_.size());
    return Event::Text;
}

Event Reader::next()
{
    // An empty element such as <a/> was reported as a Start only. Its End is made up here, before
    // more is read, with the same depth and the same bindings dropped.
    if (empty_pending_) {
        empty_pending_ = false;
        depth_ = static_cast<int>(open_.size());
        bindings_.resize(open_.back().bindings);
        open_.pop_back();
        return Event::End;  // uri_ and local_ still name it
    }
    // Goes round until there is something to report: comments, instructions, document types and
    // empty texts lead back to the top.
    for (;;) {
        if (!began_) {
            if (!at_least(4)) return Event::Failed;
            std::string_view head = std::string_view(buffer_).substr(at_);
            if (head.substr(0, 3) == "\xEF\xBB\xBF") at_ += 3;
            else if (head.size() >= 2 && (head[0] == '\0' || head[1] == '\0' || head.substr(0, 2) == "\xFE\xFF" ||
                                          head.substr(0, 2) == "\xFF\xFE"))
                return failed("a document in an encoding other than UTF-8");
            began_ = true;
            // The blank after "<?xml" matters: "<?xml-stylesheet" is an ordinary instruction and
            // is skipped further down.
            if (at_least(6) && std::string_view(buffer_).substr(at_, 5) == "<?xml" &&
                buffer_.size() - at_ > 5 && is_space(buffer_[at_ + 5])) {
                while (buffer_.find("?>", at_) == std::string::npos && !ended_)
                    if (!fill()) return Event::Failed;
                std::size_t close = buffer_.find("?>", at_);
                if (close == std::string::npos) return failed("an XML declaration is not closed");
                if (!declaration(std::string_view(buffer_).substr(at_ + 5, close - at_ - 5))) return Event::Failed;
                at_ = close + 2;
            }
        }
        Event event = Event::Text;
        if (in_cdata_) {
            event = cdata_run();
        }
        else {
            if (at_ == buffer_.size()) {
                if (!fill()) return Event::Failed;
                if (at_ == buffer_.size()) {
                    if (!root_seen_) return failed("no document element");
                    if (!open_.empty()) return failed("an element is not closed");
                    return Event::Done;
                }
                continue;
            }
            if (buffer_[at_] != '<') {
                event = text_run();
            }
            else {
                // 9 is the length of "<![CDATA[", the longest opening looked for. Near the end of
                // the document `rest` may be shorter, and the comparisons then simply do not
                // match.
                if (!at_least(9)) return Event::Failed;
                std::string_view rest = std::string_view(buffer_).substr(at_);
                // Comments and CDATA sections must be tested before the plain "<!" below, which
                // would match them too.
                if (rest.substr(0, 4) == "<!--") {
                    at_ += 4;
                    if (!skip_past("-->")) return Event::Failed;
                    continue;
                }
                if (rest.substr(0, 9) == "<![CDATA[") {
                    if (open_.empty()) return failed("a CDATA section outside the document element");
                    at_ += 9;
                    in_cdata_ = true;
                    continue;
                }
                if (rest.substr(0, 2) == "<!") {
                    // A document type: refused when it declares anything (entities among them).
                    for (;;) {
                        std::size_t close = buffer_.find('>', at_);
                        std::size_t bracket = buffer_.find('[', at_);
                        // A "[" before the first ">" opens a list of declarations; a document type
                        // that only names its element or an outside file has none and is skipped.
                        if (bracket != std::string::npos && (close == std::string::npos || bracket < close))
                            return failed("a document type that declares entities or elements");
                        if (close != std::string::npos) {
                            at_ = close + 1;
                            break;
                        }
                        if (ended_) return failed("a declaration is not closed");
                        if (!fill()) return Event::Failed;
                    }
                    continue;
                }
                if (rest.substr(0, 2) == "<?") {
                    at_ += 2;
                    if (!skip_past("?>")) return Event::Failed;
                    continue;
                }
                event = rest.substr(0, 2) == "</" ? end_tag() : start_tag();
            }
        }
        // An empty text only means that more had to be read or that there was nothing to tell, so
        // callers do not see one.
        if (event == Event::Text && text_.empty()) continue;
        return event;
    }
}

}  // namespace xlsx::xml
