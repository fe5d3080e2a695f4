/*
 * Feeds short XML strings to PullReader and checks what it hands out and what it refuses. A reader
 * starts inside the root element; text() gives the character data there, nextChild() enters the
 * next child or reports that the current element has no more, and skip() leaves the current
 * element unread. These calls move one shared position, so their order in the second test is part
 * of what it checks.
 */
#include "cloud/aws/xmlpull.hpp"

#include <gtest/gtest.h>

#include "base/error.hpp"

namespace cloud::aws::xml {
namespace {

TEST(XmlPull, TextIsTheCharacterDataBeforeTheFirstChild) {
    struct Case {
        const char* xml;
        const char* text;
    };
    // Comments and processing instructions vanish without splitting the text, so one, two and
    // three join up. Both \r\n and a lone \r come out as \n, and references stay undecoded inside
    // CDATA.
    const std::vector<Case> cases{
        {"<a>plain</a>", "plain"},
        {"<a>x &amp; y &lt;&gt;&quot;&apos; &#65;&#x42;&#x20AC;</a>", "x & y <>\"' AB\u20AC"},
        {"<a><![CDATA[<b>&amp;</b>]]></a>", "<b>&amp;</b>"},
        {"<a>one<!-- c -->two<?pi?>three</a>", "onetwothree"},
        {"<a>line\r\nnext\rlast</a>", "line\nnext\nlast"},
        {"<a>  </a>", "  "},
        {"<a/>", ""},
        {"<a></a>", ""},
        {"<a>head<b>inner<c/></b>tail</a>", "head"},
        {"\xEF\xBB\xBF<?xml version=\"1.0\"?>\n<!-- x -->\n<!DOCTYPE a [<!ELEMENT a ANY>]>\n<a>t</a>", "t"},
        {"<a>t</a >", "t"},
        // longer than the 16-byte blocks the reader scans
        {"<a>0123456789abcdef0123456789 &amp; tail &lt;</a>", "0123456789abcdef0123456789 & tail <"},
        {"<a>0123456789abcdef0123456789abcdef<b/>after</a>", "0123456789abcdef0123456789abcdef"},
    };
    for (const auto& c : cases) {
        PullReader in(c.xml);
        EXPECT_EQ(in.text(), c.text) << c.xml;
    }
}

TEST(XmlPull, ChildrenComeInDocumentOrderWithTheirLocalNamesAndAttributes) {
    PullReader in(
        "<r:root xmlns:r='u'>\n  <r:first a=\"1 > 0\" b='x&amp;y\tz'/>\n  <second><deep><deeper/></deep>"
        "</second><third>3</third>\n</r:root>");
    EXPECT_EQ(in.root().localName, "root");
    // The prefix is 20 bytes long, so the colon lies beyond the first 16-byte block.
    EXPECT_EQ(PullReader("<a-rather-long-prefix:and-a-rather-long-name/>").root().localName,
              "and-a-rather-long-name");
    Element child;
    ASSERT_TRUE(in.nextChild(child));
    EXPECT_EQ(child.name, "r:first");
    EXPECT_EQ(child.localName, "first");
    // A > inside quotes does not end the tag.
    EXPECT_EQ(PullReader::attribute(child, "a"), "1 > 0");
    // The reference is decoded and the literal tab becomes a space.
    EXPECT_EQ(PullReader::attribute(child, "b"), "x&y z");
    EXPECT_EQ(PullReader::attribute(child, "c"), std::nullopt);
    EXPECT_FALSE(in.nextChild(child));  // <r:first/> holds nothing
    // The false above also left r:first, so this call looks in the root again.
    ASSERT_TRUE(in.nextChild(child));
    EXPECT_EQ(child.localName, "second");
    // Without this the next nextChild() would enter deep; skip() passes it and deeper, and third
    // follows.
    in.skip();
    ASSERT_TRUE(in.nextChild(child));
    EXPECT_EQ(in.text(), "3");
    EXPECT_FALSE(in.nextChild(child));
}

TEST(XmlPull, MalformedDocumentsAreValueErrors) {
    for (const char* xml :
         {"", "  \n", "text", "<a>", "<a></b>", "<a><b></a>", "<a>&bogus;</a>", "<a>&#xD800;</a>",
          "<a>& </a>", "<a x=\"1></a>", "<a><!-- open</a>", "<a><![CDATA[x</a>", "</a>", "<!DOCTYPE a",
          "<a><!ELEMENT b></a>", "<a>&nbsp;</a>"}) {
        // The constructor and text() share the try block, so a document may be refused by either.
        try {
            PullReader in(xml);
            in.text();
            ADD_FAILURE() << "accepted: " << xml;
        } catch (const base::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("the reply is no XML document"), std::string::npos) << xml;
        }
    }
}

}  // namespace
}  // namespace cloud::aws::xml
