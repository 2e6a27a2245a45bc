// Today's HTML as the outputs write it: the elements of HTML5 and what each
// doctype makes of them, the implied ARIA roles that carry their meaning
// into HTML 4.01 and XHTML 1.0, the WAI-ARIA attributes with what the
// HTML+ARIA and XHTML+ARIA document types allow of them, on/off attributes,
// and the attributes of the HTML5 output beyond the HTML 4.01 whitelist.
// Constant tables only; no httpd, APR or libxml2 types.
#ifndef FILTER_HTML5_H
#define FILTER_HTML5_H

#include <cstddef>
#include <string_view>

// The output's document type.
enum doc_kind : unsigned char {
    DOC_HTML4 = 0,  // HTML 4.01 (+ARIA); the default
    DOC_XHTML = 1,  // XHTML 1.0 Strict markup (+ARIA)
    DOC_HTML5 = 2,
};

// The doctype line each output starts with.
std::string_view doctype_line(doc_kind kind);

// On/off attributes: a bare one is written in its full form (checked=
// "checked"); a bare attribute of any other kind has the empty value.
bool is_boolean_attr(std::string_view name);

// The value HTML 4.01 and XHTML 1.0 allow for an attribute of the element
// that takes one of a list of values (align, valign, frameborder,
// scrolling, method, button type), for the page's value as a browser reads
// it: the listed word itself (in lower case, a static string), the listed
// word of the same effect (frameborder="no" is "0", an iframe's
// align="absmiddle" is "middle"), null for a value a browser ignores (the
// attribute is left out: the default is what the reader gets anyway), or
// value as it stands where no list applies or the browser does something
// with it that no listed word does.
const char *listed_value(std::string_view element, std::string_view attr, const char *value);

// Event handler attributes (onclick, onload, ...).
inline bool is_event_attr(std::string_view name) {
    return name.size() > 2 && name[0] == 'o' && name[1] == 'n';
}

// URL schemes that run something when followed or loaded: javascript:,
// vbscript: and data: (a data: image excepted when image_ok). Leading
// blanks and controls, and tabs and line breaks anywhere, are skipped as
// browsers skip them; case is ignored.
bool is_active_url(const char *url, bool image_ok);
// A URL the fetch client can read (http: or https:, or no scheme at all).
bool is_fetchable_url(const char *url);

// --- WAI-ARIA attributes

enum aria_type : unsigned char {
    ARIA_TEXT,      // any text
    ARIA_TOKEN,     // one of values
    ARIA_IDREF,     // an id
    ARIA_IDREFS,    // ids separated by blanks
    ARIA_TOKENS,    // name tokens separated by blanks
};

// In which document types an attribute is declared.
enum : unsigned char {
    IN_HTML_ARIA = 0x01,   // "-//W3C//DTD HTML+ARIA 1.0//EN"
    IN_XHTML_ARIA = 0x02,  // "-//W3C//DTD XHTML+ARIA 1.0//EN"
};

struct aria_attr {
    std::string_view name;
    unsigned char in_dtd;      // IN_*
    aria_type type;            // as the document types declare it
    std::string_view values;   // ARIA_TOKEN: "|true|false|"
};

// The WAI-ARIA 1.2 attribute of that name, or null (not an ARIA attribute
// a browser knows: never written).
const aria_attr *find_aria(std::string_view name);

// The value to write for an ARIA attribute in the output kind, or null to
// leave the attribute out. In HTML5 every value of a known attribute is
// written as it stands. The other outputs write only what their +ARIA
// document type declares: a token of the list (in its listed lower case
// form, as a static string), a mapped token (aria-haspopup "menu" and the
// like are "true" there), or the text itself.
const char *aria_output_value(const aria_attr *a, const char *value, doc_kind kind);

// Whether the +ARIA document types declare the ARIA attributes on the
// element: not on iframe, frame, applet, font, bdo, br, param and the
// elements of the head. HTML5 has them everywhere.
bool aria_declared_on(std::string_view element, doc_kind kind);

// Whether a role attribute's value can be written in the output kind: an
// empty role is left out, and the +ARIA document types want name tokens.
bool role_value_ok(const char *value, doc_kind kind);

// --- elements of today's HTML

enum role_rule : unsigned char {
    ROLE_NONE,              // no implied role
    ROLE_FIXED,             // role
    ROLE_AT_TOP,            // role unless inside sectioning content or main
    ROLE_IF_NAMED,          // role when the element has an accessible name
    ROLE_AT_TOP_OR_NAMED,   // role outside sectioning content but main, or with a name
};

enum : unsigned char {
    EL_SCOPE = 0x01,    // scopes header and footer (article, aside, main, nav, section)
    EL_HIDES = 0x02,    // its content is never written (template)
    EL_FOREIGN = 0x04,  // svg and math: written as their accessible name
    EL_CLOSED = 0x08,   // hidden unless it has "open" (dialog)
    EL_VOID = 0x10,     // no content, no end tag
    EL_INLINE_OK = 0x20, // a span inside inline content (a figure in a link holds an image)
};

struct modern_element {
    std::string_view name;
    std::string_view old_as;   // what HTML 4.01 and XHTML write: div, span, ul; empty: no tags
    std::string_view role;     // the implied role written with old_as
    role_rule rule;
    unsigned char flags;       // EL_*
    const char *html5_entry;   // whitelist entry in HTML5 output ("|attr|...|"), null: no tags
};

// The row of an element that HTML 4.01 does not have, or null.
const modern_element *find_modern(std::string_view name);

// Attributes that the HTML5 output allows beyond an element's HTML 4.01
// whitelist entry, as a whitelist entry; "" for none. global_html5 applies
// to every element the HTML5 output writes.
const char *html5_extra_attrs(std::string_view element);
// sandbox, allow, integrity, crossorigin, nonce, referrerpolicy where the
// element takes them: written in every output.
bool is_security_attr(std::string_view element, const char *attr);
// The same in two steps, the element's once per tag: its list of those
// attributes (null: none), and whether attr is in it.
const char *security_attrs(std::string_view element);
bool in_security_attrs(const char *list, const char *attr);
inline constexpr const char HTML5_GLOBAL_ATTRS[] = "|tabindex|accesskey|translate|hidden|";

// Form fields keep autocomplete in every output (the purpose of a field is
// read from it); required is announced as aria-required="true" where the
// doctype has no required.
bool is_form_field(std::string_view element);

#endif  // FILTER_HTML5_H
