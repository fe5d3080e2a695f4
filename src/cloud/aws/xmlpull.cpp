// A one-pass reader of XML replies: elements are entered, read as text or skipped in document
// order, straight from the reply's text, without building a tree.
#include "cloud/aws/xmlpull.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "base/error.hpp"

namespace cloud::aws::xml {
namespace {

// Walks an XML reply forward with one position, pos_, and a stack of open element names, open_.
// The constructor passes what precedes the root and enters it; from there nextChild enters a
// child, while text, skip or a nextChild that gives false leaves the innermost element. These
// calls act on the innermost element, so a caller must leave a child before asking for its
// parent's next one, and must stop once the root is left. Names and attributes are views into the
// document; text is copied only when it has to be decoded or joined. Malformed markup ends in a
// base::ValueError.
[[noreturn]] void malformed(std::string_view what) {
    throw base::ValueError(fmt::format("the reply is no XML document: {}", what));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trimmedEnd(std::string_view s) {
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

// The thresholds pick one to four bytes: the lead byte holds the top bits and each later byte six
// more. U+20AC takes the three-byte branch: 0x20AC >> 12 is 2, giving E2, the middle six bits give
// 82 and the low six give AC. The caller must have ruled out surrogates and values above 0x10FFFF.
void appendUtf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// "amp", "#38", "#x26": the character a reference stands for.
void appendReference(std::string& out, std::string_view name) {
    if (name == "amp") return void(out += '&');
    if (name == "lt") return void(out += '<');
    if (name == "gt") return void(out += '>');
    if (name == "quot") return void(out += '"');
    if (name == "apos") return void(out += '\'');
    if (name.size() > 1 && name[0] == '#') {
        bool hex = name[1] == 'x';
        auto digits = name.substr(hex ? 2 : 1);
        std::uint32_t cp = 0;
        // Eight digits at most keep cp from wrapping in 32 bits: FFFFFFFF just fits, and so does
        // 99999999. Longer input still runs through the loop, but its wrapped value is never used.
        bool valid = !digits.empty() && digits.size() <= 8;
        for (char c : digits) {
            int d = c >= '0' && c <= '9'          ? c - '0'
                    : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
                    : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                  : -1;
            valid = valid && d >= 0;
            cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(d < 0 ? 0 : d);
        }
        // Zero, surrogates and values past the last code point fall through to the error below.
        // "#x26" gives 2 * 16 + 6 = 38, which is appended as '&'.
        if (valid && cp > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) return appendUtf8(out, cp);
    }
    malformed(fmt::format("an unknown reference &{};", name));
}

// Character data as parsers hand it over: references resolved when asked, line ends (CR LF,
// CR) made LF, and in attribute values every white-space character a space.
void decodeInto(std::string& out, std::string_view in, bool references, bool attribute) {
    for (std::size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c == '&' && references) {
            auto end = in.find(';', i);
            if (end == std::string_view::npos) malformed("a '&' that starts no reference");
            // The resolved character goes straight to the output and is not looked at again, so
            // "&#13;" stays a carriage return and "&amp;lt;" becomes "&lt;", not '<'.
            appendReference(out, in.substr(i + 1, end - i - 1));
            i = end;
        } else if (c == '\r') {
            out += attribute ? ' ' : '\n';
            // The LF of a CR LF pair is stepped over, so "a\r\nb" gives one line end, or one space
            // in an attribute value.
            if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        } else if (attribute && (c == '\n' || c == '\t')) {
            out += ' ';
        } else {
            out += c;
        }
    }
}

// What ends an element name: white space (and other control characters), '/', '>', and
// ':' (its prefix).
constexpr auto kNameStops = [] {
    std::array<bool, 256> stops{};
    for (int c = 0; c <= ' '; ++c) stops[static_cast<std::size_t>(c)] = true;
    for (unsigned char c : std::string_view("/>:")) stops[c] = true;
    return stops;
}();

// The cast matters where char is signed: a UTF-8 byte of 0x80 or more would otherwise be a
// negative index.
bool endsName(char c) { return kNameStops[static_cast<unsigned char>(c)]; }

// Replies are large: bytes are scanned sixteen at a time where the processor allows.
#if defined(__SSE2__)
__m128i block(std::string_view s, std::size_t at) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + at));
}

unsigned bytesEqual(__m128i b, char c) {
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(b, _mm_set1_epi8(c))));
}
#endif

// The first byte from `from` on that ends a name, or the end.
std::size_t nameEnd(std::string_view s, std::size_t from) {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    for (; from + 16 <= s.size(); from += 16) {
        auto b = block(s, from);
        // The unsigned minimum of a byte and 0x20 equals the byte just when it is 0x20 or less.
        // Bytes from 0x80 up therefore count as part of a name, as they do in kNameStops; both
        // paths must agree on the stops.
        auto controlOrSpace =
            static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(b, space), b)));
        auto stops = controlOrSpace | bytesEqual(b, '/') | bytesEqual(b, '>') | bytesEqual(b, ':');
        if (stops) return from + static_cast<std::size_t>(__builtin_ctz(stops));
    }
#endif
    while (from < s.size() && !endsName(s[from])) ++from;
    return from;
}

// The first '<' from `from` on, or the end; special tells whether a '&' or a carriage
// return comes before it.
std::size_t markupStart(std::string_view s, std::size_t from, bool& special) {
    special = false;
#if defined(__SSE2__)
    for (; from + 16 <= s.size(); from += 16) {
        auto b = block(s, from);
        auto lt = bytesEqual(b, '<'), decode = bytesEqual(b, '&') | bytesEqual(b, '\r');
        if (lt) {
            auto at = static_cast<unsigned>(__builtin_ctz(lt));
            // Only bytes before the '<' count. With '<' at offset 5 the mask is 0b11111, so a '&'
            // at offset 9 belongs to later text and is ignored; at offset 0 the mask is empty.
            special = special || (decode & ((1U << at) - 1)) != 0;
            return from + at;
        }
        special = special || decode != 0;
    }
#endif
    for (; from < s.size() && s[from] != '<'; ++from) special = special || s[from] == '&' || s[from] == '\r';
    return from;
}

}  // namespace

PullReader::PullReader(std::string_view document) : doc_(document) {
    if (doc_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    for (;;) {
        while (pos_ < doc_.size() && isSpace(doc_[pos_])) ++pos_;
        if (pos_ >= doc_.size()) malformed("no root element");
        if (doc_[pos_] != '<') malformed("text before the root element");
        ++pos_;
        // This test has to come before skipMarkup, which rejects declarations other than comments
        // and CDATA sections.
        if (startsWith("!DOCTYPE")) {
            // An internal subset in brackets may hold '>'.
            auto close = doc_.find_first_of("[>", pos_);
            if (close != std::string_view::npos && doc_[close] == '[') close = doc_.find("]", close);
            // close may be npos here; skipPast takes that as the end of the document and raises
            // the error.
            pos_ = close;
            skipPast(">", "a document type");
        } else if (!skipMarkup()) {
            break;
        }
    }
    enter(root_);
}

void PullReader::skipPast(std::string_view end, const char* what) {
    auto at = pos_ == std::string_view::npos ? pos_ : doc_.find(end, pos_);
    if (at == std::string_view::npos) malformed(fmt::format("the document ends inside {}", what));
    pos_ = at + end.size();
}

bool PullReader::skipMarkup() {
    // At the end of the document this also answers false, and enter then reports an element
    // without a name.
    if (pos_ >= doc_.size() || (doc_[pos_] != '!' && doc_[pos_] != '?')) return false;  // an element
    if (startsWith("!--")) {
        skipPast("-->", "a comment");
    } else if (startsWith("![CDATA[")) {
        skipPast("]]>", "a CDATA section");
    } else if (startsWith("?")) {
        skipPast("?>", "a processing instruction");
    } else if (startsWith("!")) {
        malformed("a declaration inside the document");
    } else {
        return false;
    }
    return true;
}

// At the character after '<' of a start tag.
void PullReader::enter(Element& element) {
    const auto start = pos_, size = doc_.size();
    auto localStart = start;  // after the prefix's colon, if any
    for (;;) {
        pos_ = nameEnd(doc_, pos_);
        if (pos_ >= size || doc_[pos_] != ':') break;
        // Each colon moves the start of the local name: for "s3:Bucket" the name stays whole and
        // localName is "Bucket".
        localStart = ++pos_;
    }
    if (pos_ == start) malformed("an element without a name");
    const char* data = doc_.data();
    element.name = {data + start, pos_ - start};
    element.localName = {data + localStart, pos_ - localStart};
    const auto attributesStart = pos_;
    // The tag ends at the first '>' outside a quoted attribute value.
    char quote = 0;
    for (; pos_ < size; ++pos_) {
        char c = data[pos_];
        if (quote) {
            if (c == quote) quote = 0;
        } else if (c == '>') {
            break;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '<') {
            malformed(fmt::format("the start tag of <{}> is not closed", element.name));
        }
    }
    if (pos_ >= size) malformed(fmt::format("the document ends in the start tag of <{}>", element.name));
    // For "<a/>" the name ends at the slash, so the character before '>' is '/' and the attribute
    // text comes out empty. A slash inside a quoted value does not count, because the closing
    // quote then stands before '>'.
    emptyElement_ = pos_ > attributesStart && data[pos_ - 1] == '/';
    element.attributes = {data + attributesStart, pos_ - attributesStart - (emptyElement_ ? 1 : 0)};
    ++pos_;
    // Pushed even for <name/>, so that leaving it pops one entry like any other element;
    // emptyElement_ records that no end tag will follow.
    open_.push_back(element.name);
}

// At the character after "</".
void PullReader::leave() {
    const auto name = open_.back();
    // The usual end tag is the name followed at once by '>', which needs no search. The size test
    // comes first so that neither the '>' check nor memcmp reads past the document.
    if (pos_ + name.size() < doc_.size() && doc_[pos_ + name.size()] == '>' &&
        std::memcmp(doc_.data() + pos_, name.data(), name.size()) == 0) {
        pos_ += name.size() + 1;
    } else {
        // Takes the remaining forms, such as "</Key >", where white space follows the name, and
        // reports a name that does not match.
        auto close = doc_.find('>', pos_);
        if (close == std::string_view::npos) malformed("the document ends in an end tag");
        auto closing = trimmedEnd(doc_.substr(pos_, close - pos_));
        if (closing != name) malformed(fmt::format("<{}> is closed by </{}>", name, closing));
        pos_ = close + 1;
    }
    open_.pop_back();
}

std::size_t PullReader::nextMarkup(bool& needsDecoding) const {
    auto at = markupStart(doc_, pos_, needsDecoding);
    if (at >= doc_.size()) malformed(fmt::format("the document ends inside <{}>", open_.back()));
    return at;
}

bool PullReader::leftEmptyElement() {
    if (!emptyElement_) return false;
    // The flag describes the innermost element only. Left set, it would make the next call leave
    // the parent as well.
    emptyElement_ = false;
    open_.pop_back();
    return true;
}

bool PullReader::leftAtEndTag() {
    if (pos_ >= doc_.size() || doc_[pos_] != '/') return false;
    ++pos_;
    leave();
    return true;
}

bool PullReader::nextChild(Element& child) {
    if (leftEmptyElement()) return false;
    for (;;) {
        bool unused = false;
        // Text between children is passed over undecoded, so a bad reference in it raises no error
        // here.
        pos_ = nextMarkup(unused) + 1;
        if (leftAtEndTag()) return false;
        if (!skipMarkup()) {
            enter(child);
            return true;
        }
    }
}

void PullReader::skip() {
    // The depth includes the element being skipped. From depth 2, entering a child makes it 3 and
    // leaving that child 2 again; the loop ends when the element itself is popped and the depth is
    // 1.
    const auto depth = open_.size();
    Element child;
    while (open_.size() >= depth) nextChild(child);
}

std::string_view PullReader::cdata() {
    auto start = pos_ + 8;  // after "![CDATA["
    pos_ = start;
    skipPast("]]>", "a CDATA section");
    // skipPast has left pos_ behind the three characters of "]]>", so they are taken off again.
    return doc_.substr(start, pos_ - 3 - start);
}

void PullReader::addText(std::string_view piece, bool needsDecoding, bool references) {
    if (piece.empty()) return;
    // A first plain piece is kept as a view. In "ab<!-- x -->cd" the view "ab" is held until "cd"
    // arrives; both are then joined in decoded_.
    if (!textDecoded_ && text_.empty() && !needsDecoding) {
        text_ = piece;
        return;
    }
    if (!textDecoded_) {
        // Assigning rather than appending also drops what an earlier text() call left in decoded_.
        decoded_.assign(text_);
        textDecoded_ = true;
    }
    decodeInto(decoded_, piece, references, false);
}

std::string_view PullReader::text() {
    text_ = {};
    textDecoded_ = false;
    if (leftEmptyElement()) return text_;
    for (;;) {
        bool needsDecoding = false;
        auto lt = nextMarkup(needsDecoding);
        const std::string_view piece{doc_.data() + pos_, lt - pos_};
        // Needs the end tag right after the piece and nothing collected before it; a comment, a
        // CDATA section or a child goes the long way below.
        if (!needsDecoding && text_.empty() && !textDecoded_ && lt + 1 < doc_.size() && doc_[lt + 1] == '/') {
            // Most elements hold one plain piece of text: it is the view itself.
            pos_ = lt + 2;
            leave();
            return piece;
        }
        addText(piece, needsDecoding, true);
        pos_ = lt + 1;
        if (leftAtEndTag()) break;
        if (startsWith("![CDATA[")) {
            auto section = cdata();
            // A '&' in a CDATA section is literal, so references stay off and only carriage
            // returns call for decoding.
            addText(section, section.find('\r') != std::string_view::npos, false);
        } else if (!skipMarkup()) {
            // The text ends at the first child; the rest of the element is skipped.
            Element child;
            enter(child);
            skip();  // the child
            // The first call popped the child, which makes this element the innermost again. Both
            // are needed for text() to leave exactly the element it was called on.
            skip();  // and what follows it in this element
            break;
        }
    }
    return textDecoded_ ? std::string_view(decoded_) : text_;
}

std::optional<std::string> PullReader::attribute(const Element& element, std::string_view name) {
    std::string_view rest = element.attributes;
    for (;;) {
        auto start = rest.find_first_not_of(" \t\r\n");
        if (start == std::string_view::npos) return std::nullopt;
        rest.remove_prefix(start);
        auto eq = rest.find('=');
        // Text that does not read as name, '=' and quoted value ends the search with nullopt
        // rather than an error; a bad reference in the matching value does throw.
        if (eq == std::string_view::npos) return std::nullopt;
        auto attrName = trimmedEnd(rest.substr(0, eq));
        auto open = rest.find_first_of("\"'", eq);
        if (open == std::string_view::npos) return std::nullopt;
        auto close = rest.find(rest[open], open + 1);
        if (close == std::string_view::npos) return std::nullopt;
        if (attrName == name) {
            std::string value;
            decodeInto(value, rest.substr(open + 1, close - open - 1), true, true);
            return value;
        }
        // Going on behind the closing quote keeps a '=' or a name inside a value from being taken
        // for an attribute.
        rest.remove_prefix(close + 1);
    }
}

}  // namespace cloud::aws::xml
