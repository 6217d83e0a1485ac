/*
 * Edits single fields of init data text in place, leaving the rest of the text as it was. read_tag
 * classifies one tag, find_child uses it to locate an element directly inside a range, and
 * find_or_add makes sure that a parent exists with a body to insert into. set_init_data_field
 * chains these from the root down. Positions are plain offsets, so after an edit they must be
 * found again.
 */
#include "xml_edit.h"

#include <vector>

#include "simsup/errors.h"

using namespace simsup;

namespace {

// One element of the text: [start, stop) is the whole element, [body,
// body_end) its content (empty for a self-closing one).
struct ELEMENT {
    // For "<a>x</a>" these are 0, 3, 4 and 8. A self-closing element has body, body_end and stop
    // all equal, which find_or_add uses to recognise it.
    size_t start = 0;
    size_t body = 0;
    size_t body_end = 0;
    size_t stop = 0;
};

// "other" covers comments, declarations and processing instructions, which are skipped; "bad" is
// one that never ends.
enum class TAG { open, close, empty, other, bad };

// The tag starting at s[lt] == '<'; gt receives the position of its '>'.
TAG read_tag(const std::string& s, size_t lt, size_t& gt, std::string& name) {
    // Comments come first because they may contain '>', which would end the search below too
    // early.
    if (s.compare(lt, 4, "<!--") == 0) {
        size_t e = s.find("-->", lt + 4);
        if (e == std::string::npos) return TAG::bad;
        gt = e + 2;
        return TAG::other;
    }
    gt = s.find('>', lt);
    if (gt == std::string::npos) return TAG::bad;
    if (lt + 1 < s.size() && (s[lt + 1] == '?' || s[lt + 1] == '!')) return TAG::other;
    bool closing = s[lt + 1] == '/';
    size_t nb = lt + (closing ? 2 : 1);
    // Stopping at blanks and '/' keeps attributes and the slash of "<flag/>" out of the name.
    size_t ne = s.find_first_of(" \t\r\n/>", nb);
    name = s.substr(nb, ne - nb);
    if (closing) return TAG::close;
    return s[gt - 1] == '/' ? TAG::empty : TAG::open;
}

// Finds the first element `name` at depth 0 of s[begin, end). False when
// there is none or the tags do not nest (bad set then).
bool find_child(const std::string& s, size_t begin, size_t end, const std::string& name,
                ELEMENT& el, bool& bad) {
    bad = false;
    std::vector<std::string> open;  // names of the elements we are inside
    bool found = false;
    size_t pos = begin;
    while (true) {
        size_t lt = s.find('<', pos);
        if (lt == std::string::npos || lt >= end) {
            // Running out of tags is an ordinary miss only if every element has been closed.
            if (found || !open.empty()) bad = true;
            return false;
        }
        size_t gt = 0;
        std::string tag;
        TAG kind = read_tag(s, lt, gt, tag);
        if (kind == TAG::bad || gt >= end) {
            bad = true;
            return false;
        }
        pos = gt + 1;
        switch (kind) {
            case TAG::open:
                // Only an element met with the stack empty can match. It is then pushed like the
                // others, so a nested element of the same name cannot end it: in "<a><a></a></a>"
                // the stack is empty again only at the last tag.
                if (open.empty() && tag == name) {
                    el.start = lt;
                    el.body = gt + 1;
                    found = true;
                }
                open.push_back(tag);
                break;
            case TAG::close:
                if (open.empty() || open.back() != tag) {
                    bad = true;
                    return false;
                }
                open.pop_back();
                if (found && open.empty()) {
                    el.body_end = lt;
                    el.stop = gt + 1;
                    return true;
                }
                break;
            case TAG::empty:
                if (open.empty() && tag == name) {
                    el.start = lt;
                    el.body = el.body_end = el.stop = gt + 1;
                    return true;
                }
                break;
            default:
                break;
        }
    }
}

}  // namespace

std::string xml_escape_text(const std::string& s) {
    std::string out;
    // One pass over the input, so the '&' of an inserted entity is not escaped again.
    for (char c : s) {
        switch (c) {
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            case '&':
                out += "&amp;";
                break;
            case '"':
                out += "&quot;";
                break;
            case '\'':
                out += "&apos;";
                break;
            default:
                out += c;
        }
    }
    return out;
}

// Finds `name` inside the parent found by `outer`, opening a self-closing
// one and adding a missing one at the end of the parent first.
bool find_or_add(std::string& xml, const ELEMENT& outer, const std::string& name, ELEMENT& el) {
    bool bad = false;
    if (!find_child(xml, outer.body, outer.body_end, name, el, bad)) {
        if (bad) return false;
        std::string added = "<" + name + ">\n</" + name + ">\n";
        // The new pair goes just before the parent's closing tag. The caller's outer is not
        // updated, so its body_end is out of date after this call and must not be reused.
        xml.insert(outer.body_end, added);
        return find_child(xml, outer.body, outer.body_end + added.size(), name, el, bad);
    }
    if (el.body == el.stop) {
        std::string opened = "<" + name + ">\n</" + name + ">";
        // The parent's end moves by the growth: "<host_info/>" has 12 characters and its opened
        // form 24, so 12 are added.
        size_t end = outer.body_end - (el.stop - el.start) + opened.size();
        xml.replace(el.start, el.stop - el.start, opened);
        return find_child(xml, outer.body, end, name, el, bad);
    }
    return true;
}

int set_init_data_field(std::string& xml, const std::string& field, const std::string& value) {
    // The whole text stands in for the root's parent.
    ELEMENT doc;
    doc.body = 0;
    doc.body_end = xml.size();
    ELEMENT root;
    bool bad = false;
    // A missing root is refused here, because find_or_add would create one. The call after it is
    // left only with opening a self-closing root.
    if (!find_child(xml, 0, xml.size(), "app_init_data", root, bad)) return ERR_XML_PARSE;
    if (!find_or_add(xml, doc, "app_init_data", root)) return ERR_XML_PARSE;

    ELEMENT parent = root;
    std::string name = field;
    // Only the first dot splits the field: "host_info.p_model" edits p_model inside host_info.
    // Without a dot the parent is the root.
    size_t dot = field.find('.');
    if (dot != std::string::npos) {
        name = field.substr(dot + 1);
        if (!find_or_add(xml, root, field.substr(0, dot), parent)) return ERR_XML_PARSE;
    }

    std::string element = "<" + name + ">" + xml_escape_text(value) + "</" + name + ">";
    ELEMENT old;
    if (find_child(xml, parent.body, parent.body_end, name, old, bad)) {
        // The whole element is replaced, so a self-closing "<flag/>" becomes "<flag>1</flag>".
        // Only the first match changes.
        xml.replace(old.start, old.stop - old.start, element);
        return 0;
    }
    // A miss caused by broken nesting must not lead to an insertion.
    if (bad) return ERR_XML_PARSE;
    xml.insert(parent.body_end, element + "\n");
    return 0;
}
