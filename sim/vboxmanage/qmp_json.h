// The little JSON the engine writes to QEMU's monitor: a text as a JSON
// string, so that a tag, a path or a command line from a machine's settings
// can never leave its value.
#ifndef DRENNIK_SIM_QMP_JSON_H
#define DRENNIK_SIM_QMP_JSON_H

#include <string>

namespace sim {

// `v` quoted, with '"' and '\' escaped and control characters as \u00XX.
std::string qmp_json_string(const std::string& v);

}  // namespace sim

#endif  // DRENNIK_SIM_QMP_JSON_H
