// Formulas in every output: MathML kept as MathML where the output has it,
// else written as one line of text, marked as one formula; the text of an
// svg that has no name.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "engine_fixture.h"
#include "filter_html5.h"

namespace {

std::string view_body(const char *view, const std::string &body, doc_kind kind = DOC_HTML4) {
    EngineRun run;
    run.set_request_header("X-quendra-view", view);
    if (kind == DOC_XHTML) run.dconf->tag_close = XHTML_TAG_CLOSE;
    if (kind == DOC_HTML5) run.dconf->doctype = DOC_HTML5 + 1;
    return body_between(run.run("<html><head><title>T</title></head><body>" + body + "</body></html>"));
}

std::string formula(const std::string &text) {
    return "<span role=\"math\" aria-label=\"" + text + "\">" + text + "</span>";
}

struct Linear {
    const char *mathml;  // inside <math>
    const char *text;
};

// The line a formula is read as.
const Linear LINEAR[] = {
    {"<mi>x</mi><mo>=</mo><mn>1</mn>", "x = 1"},
    // The quadratic formula as the MathJax test page writes it, indented.
    {"\n  <mi>x</mi>\n  <mo>=</mo>\n  <mfrac>\n    <mrow>\n      <mo>&#x2212;</mo>\n      <mi>b</mi>\n"
     "      <mo>&#x00B1;</mo>\n      <msqrt>\n        <msup>\n          <mi>b</mi>\n          <mn>2</mn>\n"
     "        </msup>\n        <mo>&#x2212;</mo>\n        <mn>4</mn>\n        <mi>a</mi>\n        <mi>c</mi>\n"
     "      </msqrt>\n    </mrow>\n    <mrow>\n      <mn>2</mn>\n      <mi>a</mi>\n    </mrow>\n  </mfrac>\n",
     "x = (−b ± √(b² − 4ac)) / (2a)"},
    {"<msqrt><mi>x</mi></msqrt><mo>+</mo><mroot><mi>y</mi><mn>3</mn></mroot>", "√x + ³√y"},
    {"<msub><mi>a</mi><mrow><mi>i</mi><mo>+</mo><mn>1</mn></mrow></msub>"
     "<mo>=</mo><msup><mrow><mo>(</mo><mi>a</mi><mo>+</mo><mi>b</mi><mo>)</mo></mrow><mi>k</mi></msup>",
     "a_(i + 1) = (a + b)^k"},
    {"<msubsup><mo>&#x222B;</mo><mn>0</mn><mn>1</mn></msubsup><mi>f</mi><mo>&#x2061;</mo>"
     "<mo>(</mo><mi>x</mi><mo>)</mo>", "∫_0¹ f(x)"},
    {"<mover><mi>a</mi><mo>&#xAF;</mo></mover><mo>,</mo><msup><mi>A</mi><mrow><mo>&#x2212;</mo><mn>1</mn></mrow></msup>",
     "a¯, A⁻¹"},
    {"<mi>sin</mi><mi>x</mi><mtext>&nbsp;for all</mtext><mi>x</mi>", "sin x for all x"},
    {"<mtable><mtr><mtd><mn>1</mn></mtd><mtd><mn>0</mn></mtd></mtr>"
     "<mtr><mtd><mn>0</mn></mtd><mtd><mn>1</mn></mtd></mtr></mtable>", "[1, 0; 0, 1]"},
    // Only the first child of semantics; the annotations say it again.
    {"<semantics><mrow><mi>E</mi><mo>=</mo><mi>m</mi><msup><mi>c</mi><mn>2</mn></msup></mrow>"
     "<annotation encoding=\"application/x-tex\">E = mc^2</annotation></semantics>", "E = mc²"},
};

TEST(Math, ReadAsOneLine) {
    for (const Linear &c : LINEAR)
        EXPECT_EQ(view_body("Asis", std::string("<p><math>") + c.mathml + "</math></p>"),
                  "<p> " + formula(c.text) + " </p>") << c.mathml;
}

}  // namespace

namespace {

struct Case {
    const char *name;
    const char *view;
    doc_kind kind;
    const char *in;
    const char *out;  // the body's content
};

const Case CASES[] = {
    {"alttext, else aria-label, stands for the formula", "Medium", DOC_HTML4,
     "<math alttext=\"x^2\"><msup><mi>x</mi><mn>2</mn></msup></math>"
     "<math aria-label=\"one half\" alttext=\"\\frac12\"><mfrac><mn>1</mn><mn>2</mn></mfrac></math>",
     " <span role=\"math\" aria-label=\"x^2\">x^2</span>  "
     "<span role=\"math\" aria-label=\"one half\">one half</span> "},
    {"XHTML marks it alike", "Full", DOC_XHTML, "<p><math><mi>a</mi><mo>&lt;</mo><mi>b</mi></math></p>",
     "<p> <span role=\"math\" aria-label=\"a &lt; b\">a &lt; b</span> </p>"},
    // The HTML5 output keeps MathML as MathML: what its attributes say to
    // a browser, through the rules of the view, no links out of it.
    {"HTML5 keeps MathML", "Asis", DOC_HTML5,
     "<p><math display=\"block\" alttext=\"x\" href=\"http://e/x\" xmlns=\"http://www.w3.org/1998/Math/MathML\">"
     "<mi mathvariant=\"bold\" onclick=\"go()\" style=\"color:red\" bogus=\"1\">x</mi><mo>&lt;</mo>"
     "<mspace width=\"1em\"/><mn>2</mn></math></p>",
     "<p><math display=\"block\" alttext=\"x\"><mi mathvariant=\"bold\" onclick=\"go()\" style=\"color:red\">x</mi>"
     "<mo>&lt;</mo><mspace width=\"1em\"></mspace><mn>2</mn></math></p>"},
    {"HTML inside annotation-xml is filtered as any other", "Asis", DOC_HTML5,
     "<math><semantics><mi>x</mi><annotation-xml encoding=\"text/html\">"
     "<a href=\"/h\" onmouseover=\"x()\">h</a><blink>b</blink><svg><title>S</title></svg></annotation-xml>"
     "</semantics></math>",
     "<math><semantics><mi>x</mi><annotation-xml encoding=\"text/html\">"
     "<a href=\"/h\" onmouseover=\"x()\">h</a><div>b</div> S </annotation-xml></semantics></math>"},
    {"a math element inside another ends no MathML but its own", "Medium", DOC_HTML5,
     "<math><mi>a</mi><math><mi>b</mi></math><mi>c</mi></math><p>after</p>",
     "<math><mi>a</mi><math><mi>b</mi></math><mi>c</mi></math><p>after</p>"},
    {"a view without scripts reads a formula as text in HTML5 too", "Betsie", DOC_HTML5,
     "<p><math><mi>x</mi><mo>+</mo><mn>1</mn></math></p>",
     "<p> <span role=\"math\" aria-label=\"x + 1\">x + 1</span> </p>"},
    // Wikipedia: the MathML in a hidden span beside a fallback image that
    // hides itself from readers, whose alt is the alttext. Read once.
    {"a formula hidden beside its image is read once without scripts", "Betsie", DOC_HTML4,
     "<p>So <span class=\"mwe-math-element\"><span style=\"display: none;\"><math alttext=\"{\\displaystyle a}\">"
     "<semantics><mi>a</mi><annotation encoding=\"application/x-tex\">a</annotation></semantics></math></span>"
     "<img src=\"f.svg\" aria-hidden=\"true\" alt=\"{\\displaystyle a}\"></span>.</p>",
     "<p>So <span class=\"mwe-math-element\"> <span role=\"math\" aria-label=\"{\\displaystyle a}\">"
     "{\\displaystyle a}</span> </span>.</p>"},
    {"the same formula from its content, and one that hides itself", "Betsie", DOC_HTML4,
     "<p><span hidden>\n <math><mi>b</mi></math>\n</span><math aria-hidden=\"true\"><mi>c</mi></math></p>",
     "<p> <span role=\"math\" aria-label=\"b\">b</span>  <span role=\"math\" aria-label=\"c\">c</span> </p>"},
    {"hidden content with more than the formula stays hidden", "Betsie", DOC_HTML4,
     "<div hidden>Answer: <math><mi>d</mi></math></div><div hidden><math><mi>e</mi></math><math><mi>f</mi></math></div>"
     "<template><math><mi>g</mi></math></template>",
     ""},
    {"where the page's hiding is kept, the page shows its image", "Medium", DOC_HTML4,
     "<span style=\"display:none\"><math alttext=\"h\"></math></span><img src=\"h.png\" alt=\"h\">",
     "<span style=\"display:none\"> <span role=\"math\" aria-label=\"h\">h</span> </span>"
     "<img src=\"http://h:81/view=Asis/h.png\" alt=\"h\">"},
    // A chart's svg without a name is read by the text it shows.
    {"svg without a name: its text", "Asis", DOC_HTML4,
     "<svg viewBox=\"0 0 9 9\"><g><text x=\"1\">Sales\n 2024</text><text><tspan>Q1</tspan> <tspan>Q2</tspan></text>"
     "</g><rect/></svg><svg><title>Named</title><text>not this</text></svg>"
     "<svg aria-hidden=\"true\"><text>deco</text></svg>",
     " Sales 2024 Q1 Q2  Named "},
};

class MathCase : public testing::TestWithParam<Case> {};

TEST_P(MathCase, Body) {
    const Case &c = GetParam();
    EXPECT_EQ(view_body(c.view, c.in, c.kind), c.out) << c.name;
}

INSTANTIATE_TEST_SUITE_P(Table, MathCase, testing::ValuesIn(CASES));

// The Outline's list has a formula of a heading as its text alone.
TEST(Math, OutlineEntryHasTheText) {
    EngineRun run("/view=Medium-Outline/page.html");
    const std::string out = run.run("<html><head><title>T</title></head><body>"
                                    "<h2>Roots of <math><msqrt><mn>2</mn></msqrt></math></h2></body></html>");
    EXPECT_NE(out.find("Roots of  \xE2\x88\x9A" "2"), std::string::npos) << out;
    EXPECT_EQ(out.find("role=\"math\""), std::string::npos) << out;
}

// The MathJax test page indents its MathML: a formula far beyond the 256
// bytes a name once had is read whole.
TEST(Math, LongIndentedFormulaReadWhole) {
    std::string in = "<math>";
    std::string want;
    for (int i = 0; i < 200; ++i) {
        in += "\n            <mi>\n                x\n            </mi>\n            <mo>\n                +\n            </mo>";
        want += "x + ";
    }
    in += "<mn>1</mn></math>";
    want += "1";
    EXPECT_EQ(view_body("Betsie", "<p>" + in + "</p>"), "<p> " + formula(want) + " </p>");
}

// A formula beyond the bound is cut at a character, and the next one is
// read whole.
TEST(Math, BoundedAtACharacter) {
    std::string in = "<p><math><mtext>";
    for (int i = 0; i < 10000; ++i) in += "\xE2\x88\x9A";  // √
    in += "</mtext></math><math><mi>y</mi></math></p>";
    const std::string out = view_body("Asis", in);
    const std::size_t label = out.find("aria-label=\"") + 12;
    const std::size_t end = out.find('"', label);
    EXPECT_EQ((end - label) % 3, 0u);
    EXPECT_GT(end - label, 16000u);
    EXPECT_LE(end - label, 16384u);
    EXPECT_NE(out.find(formula("y")), std::string::npos);
}

}  // namespace
