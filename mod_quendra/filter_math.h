// MathML in the outputs: the elements and attributes the HTML5 output keeps
// as MathML, and, for the outputs that write a formula as text, the formula
// read out as one line ("x = (−b ± √(b² − 4ac)) / 2a").
#ifndef FILTER_MATH_H
#define FILTER_MATH_H

#include <cstddef>
#include <string_view>

#include "apr_pools.h"
#include "libxml/xmlstring.h"

// The whitelist entry ("|attr|...|") of a MathML element that the HTML5
// output writes, or null: not MathML (an HTML element inside annotation-xml
// goes the way of any other).
const char *mathml_entry(std::string_view name);

// The linear text of one formula at a time; made once per response (about
// 17 KB from p) and begun again for each formula. A formula longer than
// MATH_TEXT_MAX bytes is cut there.
inline constexpr unsigned MATH_TEXT_MAX = 16384;
struct math_text;
math_text *math_text_make(apr_pool_t *p);
void math_text_begin(math_text *m);
// Every element of the formula, the math element first, and its text.
void math_text_start(math_text *m, std::string_view name, const xmlChar **attrs);
void math_text_end(math_text *m);
void math_text_chars(math_text *m, const char *s, std::size_t n);
// The text so far, without blanks at either end; whole once the math
// element has ended. Cut at a character boundary.
std::string_view math_text_result(const math_text *m);

#endif  // FILTER_MATH_H
