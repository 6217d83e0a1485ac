// The text of init_data.xml as this client writes it: one <app_init_data>
// element with a child per field, the host as <host_info> and the user's
// preferences as <global_preferences>. Written by the client itself, so
// that a task's reader is checked against what a client sends and not
// against a writer of its own.
#ifndef DRENNIK_SIM_CLIENT_INIT_DATA_XML_H
#define DRENNIK_SIM_CLIENT_INIT_DATA_XML_H

#include <string>

#include "init_record.h"

// Every text value is XML-escaped; integers and booleans in decimal,
// other numbers with six decimals. Empty names and directories are left
// out, as a client leaves out what it does not know.
std::string init_data_xml(const CLIENT_INIT_DATA& a);

#endif  // DRENNIK_SIM_CLIENT_INIT_DATA_XML_H
