// Generic edits of an init data file's text, for --set: a field of
// <app_init_data> itself, or of its <global_preferences> or <host_info>.
#ifndef DRENNIK_SIM_CLIENT_XML_EDIT_H
#define DRENNIK_SIM_CLIENT_XML_EDIT_H

#include <string>

// < > & " ' as entities.
std::string xml_escape_text(const std::string& s);

// field is NAME (a child of <app_init_data>), global_preferences.NAME or
// host_info.NAME. The first child element NAME directly inside its parent
// (never one nested deeper, such as a <day_prefs> hour or a coprocessor's
// field) is replaced by <NAME>value</NAME>, value escaped; without one the
// element is added at the end of the parent, and a missing
// <global_preferences> or <host_info> is added first. Returns 0, or -112
// when the text has no <app_init_data> element or its tags do not nest.
int set_init_data_field(std::string& xml, const std::string& field, const std::string& value);

#endif  // DRENNIK_SIM_CLIENT_XML_EDIT_H
