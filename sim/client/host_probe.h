// Fills a HOST_FACTS from the machine the client runs on, as the client
// describes its host to a task.
#ifndef DRENNIK_SIM_CLIENT_HOST_PROBE_H
#define DRENNIK_SIM_CLIENT_HOST_PROBE_H

#include <string>

#include "init_record.h"

// Processor count, vendor, model, flags and cache from /proc/cpuinfo, memory
// and swap from /proc/meminfo, OS name and version from uname and
// /etc/os-release, disk space of `disk_dir`, time zone and host name.
// Facts that cannot be read stay as they are. Never fails.
void probe_host(HOST_FACTS& h, const std::string& disk_dir);

// Reads a whole file by reading until its end, for /proc files, whose size
// says nothing. False when it cannot be opened.
bool read_proc_file(const std::string& path, std::string& out);

// The pieces of probe_host that read text, for tests. parse_cpuinfo takes
// the first processor's vendor and model (x86 "vendor_id"/"model name", or
// the ARM "CPU implementer"/"Processor" lines) and its flags ("flags" or
// "Features"), cut at a word so that they fit p_features.
void parse_cpuinfo(const std::string& text, HOST_FACTS& h);
// MemTotal and SwapTotal, in bytes.
void parse_meminfo(const std::string& text, HOST_FACTS& h);
// The value of KEY=VALUE in os-release text, quotes removed; "" if absent.
std::string os_release_value(const std::string& text, const std::string& key);

#endif  // DRENNIK_SIM_CLIENT_HOST_PROBE_H
