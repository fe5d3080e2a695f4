// A one-pass reader of XML replies: elements are entered, read as text or skipped in document
// order, straight from the reply's text, without building a tree.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cloud::aws::xml {

// Views into the document, valid as long as it is.
struct Element {
    std::string_view name;        // as written, with its prefix if any
    std::string_view localName;   // without it
    std::string_view attributes;  // the start tag's text after the name
};

// Malformed text is a base::ValueError "the reply is no XML document: ...".
class PullReader {
public:
    // Enters the root element.
    explicit PullReader(std::string_view document);

    const Element& root() const { return root_; }

    // Within the entered element: enters its next child element (true), or leaves the
    // element at its end tag (false).
    bool nextChild(Element& child);
    // The entered element's text, as XML parsers give it (its character data before its
    // first child element, references and line ends resolved), and leaves the element. The
    // view lives until the next call.
    std::string_view text();
    // Leaves the entered element, whatever it holds.
    void skip();
    // An attribute of an element of this document, by its name as written.
    static std::optional<std::string> attribute(const Element& element, std::string_view name);

private:
    void enter(Element& element);
    void leave();
    // The entered element is written <name/>: left at once (true).
    bool leftEmptyElement();
    // After a '<': an end tag leaves the entered element (true).
    bool leftAtEndTag();
    // The position of the next '<', noting whether the text before it holds a reference or
    // a carriage return.
    std::size_t nextMarkup(bool& needsDecoding) const;
    bool startsWith(std::string_view s) const { return doc_.substr(pos_).starts_with(s); }
    void skipPast(std::string_view end, const char* what);
    // After a '<': steps over a comment, CDATA section or processing instruction (true).
    bool skipMarkup();
    std::string_view cdata();
    void addText(std::string_view piece, bool needsDecoding, bool references);

    std::string_view doc_;
    std::size_t pos_ = 0;
    Element root_;
    std::vector<std::string_view> open_;  // names of the entered elements, innermost last
    bool emptyElement_ = false;           // the innermost one is written <name/>
    std::string_view text_;               // text() when it needed no decoding
    std::string decoded_;                 // text() otherwise
    bool textDecoded_ = false;
};

}  // namespace cloud::aws::xml
