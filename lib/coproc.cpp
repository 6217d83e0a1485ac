/*
 * Reads and writes the XML records that describe a host's coprocessors, and derives the speed,
 * memory and version figures a record leaves out. Tables of tag and member drive both directions
 * for the numeric fields, while texts and lists are handled by hand. A record's parse() loops over
 * tags until its end tag and derives values only there, because elements may come in any order.
 * COPROCS keeps a list of entries plus one full record per GPU kind; its parse() fills both, and
 * its write_xml() walks the list but takes the GPU details from the kind's record.
 */
#include "coproc.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "error_numbers.h"
#include "parse.h"

// The clear() methods strcpy these into COPROC::type, so a name must fit that buffer with its NUL.
// COPROCS::add() compares them to find duplicates.
const char* const COPROC_TYPE_CPU = "CPU";
const char* const COPROC_TYPE_NVIDIA = "NVIDIA";
const char* const COPROC_TYPE_ATI = "ATI";
const char* const COPROC_TYPE_INTEL = "intel_gpu";

namespace {

// The numeric elements of a record as tables, one row per element, so that
// the reader and the writer of a record can never disagree on its fields.
template <class R, class T>
struct Row {
    const char* tag;
    // One table holds members of a single type T, which is why a record has separate tables for
    // its ints, doubles and bools.
    T R::*member;
};

// The row's member type picks the read_value and write_value overload at compile time. A field of
// a new type needs one of each before it can go into a table.
bool read_value(XML_PARSER& xp, const char* tag, int& v) {
    return xp.parse_int(tag, v);
}
bool read_value(XML_PARSER& xp, const char* tag, double& v) {
    return xp.parse_double(tag, v);
}
bool read_value(XML_PARSER& xp, const char* tag, bool& v) {
    return xp.parse_bool(tag, v);
}
bool read_value(XML_PARSER& xp, const char* tag, unsigned long long& v) {
    return xp.parse_ulonglong(tag, v);
}

void write_value(MIOFILE& out, const char* tag, int v) {
    out.printf("<%s>%d</%s>\n", tag, v, tag);
}
// 17 significant digits read back as the same double.
void write_value(MIOFILE& out, const char* tag, double v) {
    out.printf("<%s>%.17g</%s>\n", tag, v, tag);
}
void write_value(MIOFILE& out, const char* tag, bool v) {
    out.printf("<%s>%d</%s>\n", tag, v ? 1 : 0, tag);
}
void write_value(MIOFILE& out, const char* tag, unsigned long long v) {
    out.printf("<%s>%llu</%s>\n", tag, v, tag);
}

// True when one row's element was the current tag and its value was stored.
template <class R, class T, size_t N>
bool read_rows(XML_PARSER& xp, R& r, const Row<R, T> (&rows)[N]) {
    // Rows are tried until one takes the tag, so the order of a table does not matter to the
    // reader; it does set the order in which write_rows puts the elements out.
    for (const auto& row : rows) {
        if (read_value(xp, row.tag, r.*row.member)) return true;
    }
    return false;
}

template <class R, class T, size_t N>
void write_rows(MIOFILE& out, const R& r, const Row<R, T> (&rows)[N]) {
    for (const auto& row : rows)
        write_value(out, row.tag, r.*row.member);
}

// A decimal int as scanf's "%d" reads it (leading whitespace, a sign); p
// moves past it. False when there is none or it does not fit an int.
bool scan_int(const char*& p, int& v) {
    char* end;
    // strtol sets errno on overflow but never resets it, so an old error would otherwise make a
    // good number look bad.
    errno = 0;
    long x = strtol(p, &end, 10);
    // The range test matters where long is wider than int: 3000000000 converts without error there
    // but is refused here. On refusal neither v nor p has changed, so the caller keeps its old
    // value.
    if (end == p || errno || x < INT_MIN || x > INT_MAX) return false;
    v = static_cast<int>(x);
    p = end;
    return true;
}

// Reads up to n blank-separated ints from text into v; returns how many.
int scan_ints(const char* text, int* v, int n) {
    // Stops at the first piece that is not an int and leaves the rest of v alone: "1 2 x 4" stores
    // 1 and 2 and returns 2.
    int i = 0;
    while (i < n && scan_int(text, v[i]))
        i++;
    return i;
}

// Asked before a long long is narrowed, so that an oversized result is dropped and not cut to some
// other number.
bool fits_int(long long v) {
    return v >= INT_MIN && v <= INT_MAX;
}

// "OpenCL M.m" -> M * 100 + m; anything else 0.
int device_version_int(const char* s) {
    if (strncmp(s, "OpenCL", 6) != 0) return 0;
    // scan_int skips the blank after the word and stops at the dot. Text after the minor number is
    // ignored.
    const char* p = s + 6;
    int major_v, minor_v;
    if (!scan_int(p, major_v) || *p != '.') return 0;
    p++;
    if (!scan_int(p, minor_v)) return 0;
    long long v = static_cast<long long>(major_v) * 100 + minor_v;
    return fits_int(v) ? static_cast<int>(v) : 0;
}

// A number x after the last "(" -> floor(x * 100 + 0.5); anything else 0.
int driver_revision(const char* s) {
    // The last parenthesis counts, so earlier ones in the text do no harm. strtod stops at the
    // closing one by itself.
    const char* p = strrchr(s, '(');
    if (!p) return 0;
    char* end;
    double x = strtod(p + 1, &end);
    if (end == p + 1) return 0;
    // Adding 0.5 before floor rounds to the nearest whole number; a product that lands just under
    // it, as decimal fractions may in binary, would otherwise come out one too low.
    double r = floor(x * 100 + 0.5);
    // Also refuses NaN, which compares false; the cast would be undefined.
    if (!(r >= INT_MIN && r <= INT_MAX)) return 0;
    return static_cast<int>(r);
}

// A row added to one of these tables is read and written from then on, but clear() lists its
// fields by hand and needs the new member as well.
const Row<PCI_INFO, int> kPciInts[] = {
    {"bus_id", &PCI_INFO::bus_id},
    {"device_id", &PCI_INFO::device_id},
    {"domain_id", &PCI_INFO::domain_id},
};

const Row<OPENCL_DEVICE_PROP, int> kOpenclInts[] = {
    {"available", &OPENCL_DEVICE_PROP::available},
    {"endian_little", &OPENCL_DEVICE_PROP::endian_little},
    {"max_clock_frequency", &OPENCL_DEVICE_PROP::max_clock_frequency},
    {"max_compute_units", &OPENCL_DEVICE_PROP::max_compute_units},
    {"device_num", &OPENCL_DEVICE_PROP::device_num},
    {"opencl_device_index", &OPENCL_DEVICE_PROP::opencl_device_index},
};
// Kept apart from the doubles so that the full 64 bits survive the file; a double is exact only up
// to 2^53.
const Row<OPENCL_DEVICE_PROP, unsigned long long> kOpenclU64s[] = {
    {"half_fp_config", &OPENCL_DEVICE_PROP::half_fp_config},
    {"single_fp_config", &OPENCL_DEVICE_PROP::single_fp_config},
    {"double_fp_config", &OPENCL_DEVICE_PROP::double_fp_config},
    {"execution_capabilities", &OPENCL_DEVICE_PROP::execution_capabilities},
    {"global_mem_size", &OPENCL_DEVICE_PROP::global_mem_size},
    {"local_mem_size", &OPENCL_DEVICE_PROP::local_mem_size},
};
const Row<OPENCL_DEVICE_PROP, double> kOpenclDoubles[] = {
    {"peak_flops", &OPENCL_DEVICE_PROP::peak_flops},
    {"opencl_available_ram", &OPENCL_DEVICE_PROP::opencl_available_ram},
};
const Row<OPENCL_DEVICE_PROP, bool> kOpenclBools[] = {
    {"warn_bad_cuda", &OPENCL_DEVICE_PROP::warn_bad_cuda},
};

// The generic <coproc> element.
const Row<COPROC, int> kGenericInts[] = {{"count", &COPROC::count}};
const Row<COPROC, double> kGenericDoubles[] = {
    {"peak_flops", &COPROC::peak_flops},
    {"req_secs", &COPROC::req_secs},
    {"req_instances", &COPROC::req_instances},
};
const Row<COPROC, bool> kGenericBools[] = {{"non_gpu", &COPROC::non_gpu}};

// What the three GPU kinds' elements share (besides name and coproc_opencl).
const Row<COPROC, int> kGpuInts[] = {{"count", &COPROC::count}};
const Row<COPROC, double> kGpuDoubles[] = {
    {"peak_flops", &COPROC::peak_flops},
    {"available_ram", &COPROC::available_ram},
    {"req_secs", &COPROC::req_secs},
    {"req_instances", &COPROC::req_instances},
    {"estimated_delay", &COPROC::estimated_delay},
};
const Row<COPROC, bool> kGpuBools[] = {{"have_opencl", &COPROC::have_opencl}};

// Only the fields NVIDIA adds are listed here. The inherited ones go through the COPROC tables in
// read_gpu_common and write_gpu_common.
const Row<COPROC_NVIDIA, bool> kNvidiaBools[] = {{"have_cuda", &COPROC_NVIDIA::have_cuda}};
const Row<COPROC_NVIDIA, int> kNvidiaInts[] = {
    {"cudaVersion", &COPROC_NVIDIA::cudaVersion},
    {"drvVersion", &COPROC_NVIDIA::drvVersion},
    {"regsPerBlock", &COPROC_NVIDIA::regsPerBlock},
    {"warpSize", &COPROC_NVIDIA::warpSize},
    {"maxThreadsPerBlock", &COPROC_NVIDIA::maxThreadsPerBlock},
    {"clockRate", &COPROC_NVIDIA::clockRate},
    {"major", &COPROC_NVIDIA::major},
    {"minor", &COPROC_NVIDIA::minor},
    {"deviceOverlap", &COPROC_NVIDIA::deviceOverlap},
    {"multiProcessorCount", &COPROC_NVIDIA::multiProcessorCount},
};
const Row<COPROC_NVIDIA, double> kNvidiaDoubles[] = {
    {"totalGlobalMem", &COPROC_NVIDIA::totalGlobalMem},
    {"sharedMemPerBlock", &COPROC_NVIDIA::sharedMemPerBlock},
    {"memPitch", &COPROC_NVIDIA::memPitch},
    {"totalConstMem", &COPROC_NVIDIA::totalConstMem},
    {"textureAlignment", &COPROC_NVIDIA::textureAlignment},
};

const Row<COPROC_ATI, bool> kAtiBools[] = {
    {"have_cal", &COPROC_ATI::have_cal},
    {"amdrt_detected", &COPROC_ATI::amdrt_detected},
    {"atirt_detected", &COPROC_ATI::atirt_detected},
};
const Row<COPROC_ATI, int> kAtiInts[] = {
    {"target", &COPROC_ATI::target},
    {"localRAM", &COPROC_ATI::localRAM},
    {"uncachedRemoteRAM", &COPROC_ATI::uncachedRemoteRAM},
    {"cachedRemoteRAM", &COPROC_ATI::cachedRemoteRAM},
    {"engineClock", &COPROC_ATI::engineClock},
    {"memoryClock", &COPROC_ATI::memoryClock},
    {"wavefrontSize", &COPROC_ATI::wavefrontSize},
    {"numberOfSIMD", &COPROC_ATI::numberOfSIMD},
    {"pitch_alignment", &COPROC_ATI::pitch_alignment},
    {"surface_alignment", &COPROC_ATI::surface_alignment},
    {"maxResource1DWidth", &COPROC_ATI::maxResource1DWidth},
    {"maxResource2DWidth", &COPROC_ATI::maxResource2DWidth},
    {"maxResource2DHeight", &COPROC_ATI::maxResource2DHeight},
};

// Reads one element that all GPU kinds have. True when it took the current
// tag; `err` then holds the error of a failed <coproc_opencl>, else 0.
bool read_gpu_common(XML_PARSER& xp, COPROC& c, int& err) {
    // Set before the first return, so that a caller can test err whenever the result is true.
    err = 0;
    if (read_rows(xp, c, kGpuInts) || read_rows(xp, c, kGpuDoubles) ||
        read_rows(xp, c, kGpuBools) || parse_text_field(xp, "name", c.name)) {
        return true;
    }
    if (!strcmp(xp.parsed_tag, "coproc_opencl")) {
        // The nested parse() reads through its own end tag, so the caller's loop resumes right
        // after it. It fails only when the tags run out first, which is why the callers give up
        // the whole record on an error.
        err = c.opencl_prop.parse(xp, "/coproc_opencl");
        return true;
    }
    return false;
}

void write_gpu_common(MIOFILE& out, const COPROC& c) {
    write_rows(out, c, kGpuInts);
    write_text_element(out, "name", c.name);
    write_rows(out, c, kGpuDoubles);
    write_rows(out, c, kGpuBools);
}

// The OpenCL properties go out only for a device that has them in use.
void write_gpu_opencl(MIOFILE& out, const COPROC& c) {
    if (c.have_opencl) c.opencl_prop.write_xml(out, "coproc_opencl");
}

}  // namespace

void write_text_element(MIOFILE& out, const char* tag, const char* value) {
    // An entity is at most 6 characters.
    std::string buf(strlen(value) * 6 + 1, '\0');
    // The buffer is sized for the worst case, 19 bytes for a text of 3 characters. Printing
    // through c_str() ends at the escaped text's NUL and leaves out the unused tail.
    xml_escape(value, &buf[0], buf.size());
    out.printf("<%s>%s</%s>\n", tag, buf.c_str(), tag);
}

// Multiplies units, clock, per_unit_clock and a million, modulo 2^32. With 16 units, a clock of
// 1000 and a factor of 8 the product 128,000,000,000 comes out as 3,445,948,416. Without compute
// units the result is 0, which the set_peak_flops() methods replace with a fixed default.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& p, uint32_t per_unit_clock) {
    if (!p.max_compute_units) return 0;
    // Unsigned 32-bit on purpose: that is how the estimate is defined for
    // these records, wrap included, and both ends of the file must agree.
    uint32_t x = static_cast<uint32_t>(p.max_compute_units) *
                 static_cast<uint32_t>(p.max_clock_frequency) * per_unit_clock * 1000000u;
    return x;
}

// ---- PCI_INFO ----

void PCI_INFO::clear() {
    bus_id = device_id = domain_id = 0;
}

// Expects the start tag to have been read already. Fields whose elements are absent keep their
// former values, since nothing is cleared here, and running out of tags before the end tag is an
// error.
int PCI_INFO::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/pci_info")) return 0;
        // The result is not needed: an unknown tag matches no row and the loop simply moves on.
        read_rows(xp, *this, kPciInts);
    }
    return ERR_XML_PARSE;
}

void PCI_INFO::write_xml(MIOFILE& out) const {
    out.printf("<pci_info>\n");
    write_rows(out, *this, kPciInts);
    out.printf("</pci_info>\n");
}

// ---- OPENCL_DEVICE_PROP ----

void OPENCL_DEVICE_PROP::clear() {
    name[0] = vendor[0] = extensions[0] = '\0';
    opencl_platform_version[0] = opencl_device_version[0] = opencl_driver_version[0] = '\0';
    vendor_id = 0;
    available = endian_little = max_clock_frequency = max_compute_units = 0;
    device_num = opencl_device_index = 0;
    half_fp_config = single_fp_config = double_fp_config = 0;
    execution_capabilities = global_mem_size = local_mem_size = 0;
    peak_flops = opencl_available_ram = 0;
    warn_bad_cuda = false;
    opencl_device_version_int = opencl_driver_revision = 0;
}

// end_tag comes with its slash ("/coproc_opencl"), while write_xml() takes the bare name. The
// caller chooses both, and they have to match for a record to read back.
int OPENCL_DEVICE_PROP::parse(XML_PARSER& xp, const char* end_tag) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, end_tag)) {
            // Both figures come from the device version text, which may stand anywhere in the
            // record, so they wait for the end tag. "OpenCL 2.0 X (1800.8)" gives 200 and 180080.
            opencl_device_version_int = device_version_int(opencl_device_version);
            opencl_driver_revision = driver_revision(opencl_device_version);
            return 0;
        }
        // Read wide because an id may use the full unsigned 32 bits: 4294967295 does not fit an
        // int.
        unsigned long long id;
        if (xp.parse_ulonglong("vendor_id", id)) {
            vendor_id = static_cast<uint32_t>(id);
            continue;
        }
        if (parse_text_field(xp, "name", name) || parse_text_field(xp, "vendor", vendor) ||
            parse_text_field(xp, "extensions", extensions) ||
            parse_text_field(xp, "opencl_platform_version", opencl_platform_version) ||
            parse_text_field(xp, "opencl_device_version", opencl_device_version) ||
            parse_text_field(xp, "opencl_driver_version", opencl_driver_version)) {
            continue;
        }
        if (read_rows(xp, *this, kOpenclInts) || read_rows(xp, *this, kOpenclU64s) ||
            read_rows(xp, *this, kOpenclDoubles) || read_rows(xp, *this, kOpenclBools)) {
            continue;
        }
    }
    return ERR_XML_PARSE;
}

// The version integer and the driver revision are not written, since parse() works them out again
// from the device version text.
void OPENCL_DEVICE_PROP::write_xml(MIOFILE& out, const char* tag) const {
    out.printf("<%s>\n", tag);
    write_text_element(out, "name", name);
    write_text_element(out, "vendor", vendor);
    out.printf("<vendor_id>%u</vendor_id>\n", static_cast<unsigned>(vendor_id));
    write_rows(out, *this, kOpenclInts);
    write_rows(out, *this, kOpenclU64s);
    write_text_element(out, "extensions", extensions);
    write_text_element(out, "opencl_platform_version", opencl_platform_version);
    write_text_element(out, "opencl_device_version", opencl_device_version);
    write_text_element(out, "opencl_driver_version", opencl_driver_version);
    write_rows(out, *this, kOpenclDoubles);
    write_rows(out, *this, kOpenclBools);
    out.printf("</%s>\n", tag);
}

// ---- COPROC (generic) ----

void COPROC::clear() {
    type[0] = '\0';
    count = 0;
    peak_flops = req_secs = req_instances = 0;
    non_gpu = false;
    // Entry i starts as device i. A list in the file replaces only as many entries as it has
    // numbers: after a clear(), "5 7" leaves 5, 7, 2, 3 and so on.
    for (int i = 0; i < MAX_COPROC_DEVICES; i++)
        device_nums[i] = i;
    name[0] = '\0';
    available_ram = estimated_delay = 0;
    have_opencl = false;
    opencl_prop.clear();
    kind = COPROC_KIND::generic;
}

int COPROC::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // The type is the one required element; a record that ends without it is refused.
        if (!strcmp(xp.parsed_tag, "/coproc")) return type[0] ? 0 : ERR_XML_PARSE;
        if (parse_text_field(xp, "type", type)) continue;
        if (read_rows(xp, *this, kGenericInts) || read_rows(xp, *this, kGenericDoubles) ||
            read_rows(xp, *this, kGenericBools)) {
            continue;
        }
        // Room for 64 numbers of any size with their blanks; scan_ints stops
        // at the 64th, so a longer list cannot write past the table.
        char buf[1024];
        if (xp.parse_str("device_nums", buf, sizeof(buf))) {
            scan_ints(buf, device_nums, MAX_COPROC_DEVICES);
        }
    }
    return ERR_XML_PARSE;
}

void COPROC::write_xml(MIOFILE& out) const {
    out.printf("<coproc>\n");
    write_text_element(out, "type", type);
    write_rows(out, *this, kGenericInts);
    write_rows(out, *this, kGenericDoubles);
    write_rows(out, *this, kGenericBools);
    // count comes from the file and may be negative or larger than the table, so the loop runs on
    // a clamped copy. The <count> element itself still carries the original value, and a count of
    // 0 or less writes no list.
    int n = count < 0 ? 0 : (count > MAX_COPROC_DEVICES ? MAX_COPROC_DEVICES : count);
    if (n > 0) {
        out.printf("<device_nums>");
        for (int i = 0; i < n; i++)
            out.printf(i ? " %d" : "%d", device_nums[i]);
        out.printf("</device_nums>\n");
    }
    out.printf("</coproc>\n");
}

// ---- COPROC_NVIDIA ----

void COPROC_NVIDIA::clear() {
    // The base clear() has to come first: it empties the type and sets the generic kind, which the
    // next lines then overwrite. The other two GPU kinds follow the same order.
    COPROC::clear();
    strcpy(type, COPROC_TYPE_NVIDIA);
    kind = COPROC_KIND::nvidia;
    have_cuda = false;
    cudaVersion = drvVersion = regsPerBlock = warpSize = maxThreadsPerBlock = 0;
    clockRate = major = minor = deviceOverlap = multiProcessorCount = 0;
    totalGlobalMem = sharedMemPerBlock = memPitch = totalConstMem = textureAlignment = 0;
    for (int i = 0; i < 3; i++)
        maxThreadsDim[i] = maxGridSize[i] = 0;
    num_pci_infos = 0;
    for (auto& p : pci_infos)
        p.clear();
}

int COPROC_NVIDIA::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/coproc_cuda")) {
            // A speed or memory size given in the record wins; 0 stands for not given. Deriving
            // them earlier would use fields that are still to be read.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0) available_ram = totalGlobalMem;
            return 0;
        }
        int err;
        if (read_gpu_common(xp, *this, err)) {
            // A failed nested OpenCL element ends this record too, since no tags are left to read.
            if (err) return err;
            continue;
        }
        if (read_rows(xp, *this, kNvidiaBools) || read_rows(xp, *this, kNvidiaInts) ||
            read_rows(xp, *this, kNvidiaDoubles)) {
            continue;
        }
        char buf[256];
        if (xp.parse_str("maxThreadsDim", buf, sizeof(buf))) {
            // Missing numbers leave the later dimensions as they were; numbers after the third are
            // ignored.
            scan_ints(buf, maxThreadsDim, 3);
            continue;
        }
        if (xp.parse_str("maxGridSize", buf, sizeof(buf))) {
            scan_ints(buf, maxGridSize, 3);
            continue;
        }
        if (!strcmp(xp.parsed_tag, "pci_info")) {
            // Read into a scratch record so that an address beyond the 64
            // slots is consumed and dropped; only a complete one is kept.
            PCI_INFO p;
            if (p.parse(xp) == 0 && num_pci_infos < MAX_PCI_INFOS) pci_infos[num_pci_infos++] = p;
            continue;
        }
    }
    return ERR_XML_PARSE;
}

void COPROC_NVIDIA::write_xml(MIOFILE& out) const {
    out.printf("<coproc_cuda>\n");
    write_gpu_common(out, *this);
    write_rows(out, *this, kNvidiaBools);
    write_rows(out, *this, kNvidiaInts);
    write_rows(out, *this, kNvidiaDoubles);
    out.printf("<maxThreadsDim>%d %d %d</maxThreadsDim>\n", maxThreadsDim[0], maxThreadsDim[1],
               maxThreadsDim[2]);
    out.printf("<maxGridSize>%d %d %d</maxGridSize>\n", maxGridSize[0], maxGridSize[1],
               maxGridSize[2]);
    for (int i = 0; i < num_pci_infos && i < MAX_PCI_INFOS; i++)
        pci_infos[i].write_xml(out);
    // Comes last in the output but may stand anywhere on input, as the reader goes by tag.
    write_gpu_opencl(out, *this);
    out.printf("</coproc_cuda>\n");
}

void COPROC_NVIDIA::set_peak_flops() {
    double x;
    // Processors times clock times 1000 times cores times operations per clock. With 14
    // processors, a clockRate of 1150000, major 2 and minor 0 that is 14 * 1.15e9 * 32 * 2 =
    // 1.0304e12. With no clock rate the OpenCL estimate is used.
    if (clockRate) {
        int cores_per_proc, flops_per_clock;
        switch (major) {
            case 1:
                cores_per_proc = 8;
                flops_per_clock = 3;
                break;
            case 2:
                // Major 2 is the one case where the minor number counts: 0 means 32 cores, other
                // values 48.
                cores_per_proc = minor == 0 ? 32 : 48;
                flops_per_clock = 2;
                break;
            case 3:
                cores_per_proc = 192;
                flops_per_clock = 2;
                break;
            // Also covers major 0, the value clear() sets, and numbers above 3.
            default:
                cores_per_proc = 128;
                flops_per_clock = 2;
                break;
        }
        // In floating point: a fast clock times 1000 overflows an int.
        x = static_cast<double>(multiProcessorCount) * (static_cast<double>(clockRate) * 1000) *
            cores_per_proc * flops_per_clock;
    } else {
        x = opencl_peak_flops(opencl_prop, 16);
    }
    // Zero or negative products, which odd counts in the file can give, become a fixed 5e10, so
    // the speed set here is positive.
    peak_flops = x > 0 ? x : 5e10;
}

// ---- COPROC_ATI ----

void COPROC_ATI::clear() {
    COPROC::clear();
    strcpy(type, COPROC_TYPE_ATI);
    kind = COPROC_KIND::ati;
    have_cal = amdrt_detected = atirt_detected = false;
    CALVersion[0] = '\0';
    target = localRAM = uncachedRemoteRAM = cachedRemoteRAM = engineClock = memoryClock = 0;
    wavefrontSize = numberOfSIMD = pitch_alignment = surface_alignment = 0;
    maxResource1DWidth = maxResource2DWidth = maxResource2DHeight = 0;
    doublePrecision = false;
    version_num = 0;
}

int COPROC_ATI::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/coproc_ati")) {
            const char* p = CALVersion;
            int a, b, c;
            // The steps depend on their order: a successful scan_int leaves p on the character
            // after the number, and *p++ tests the dot and steps over it. If a part is missing,
            // the chain stops and version_num keeps its value.
            if (scan_int(p, a) && *p++ == '.' && scan_int(p, b) && *p++ == '.' && scan_int(p, c)) {
                // "1.4.1720" becomes 10000000 + 40000 + 1720 = 10041720. The sum is made in long
                // long, so that "300.0.0", which is 3000000000, is seen not to fit and is left
                // out.
                long long v = a * 10000000LL + b * 10000LL + c;
                if (fits_int(v)) version_num = static_cast<int>(v);
            }
            if (peak_flops == 0) set_peak_flops();
            // Multiplied as a double, because a localRAM of 2048 already gives 2147483648, one
            // more than an int holds.
            if (available_ram == 0) available_ram = localRAM * 1048576.0;
            return 0;
        }
        int err;
        if (read_gpu_common(xp, *this, err)) {
            if (err) return err;
            continue;
        }
        if (read_rows(xp, *this, kAtiBools) || read_rows(xp, *this, kAtiInts) ||
            parse_text_field(xp, "CALVersion", CALVersion)) {
            continue;
        }
        // Read as an int, so that a nonzero number other than 1 counts as true as well;
        // write_xml() puts out 1 or 0.
        int dp;
        if (xp.parse_int("doublePrecision", dp)) doublePrecision = (dp != 0);
    }
    return ERR_XML_PARSE;
}

void COPROC_ATI::write_xml(MIOFILE& out) const {
    out.printf("<coproc_ati>\n");
    write_gpu_common(out, *this);
    write_rows(out, *this, kAtiBools);
    write_text_element(out, "CALVersion", CALVersion);
    write_rows(out, *this, kAtiInts);
    out.printf("<doublePrecision>%d</doublePrecision>\n", doublePrecision ? 1 : 0);
    write_gpu_opencl(out, *this);
    out.printf("</coproc_ati>\n");
}

void COPROC_ATI::set_peak_flops() {
    double x;
    // With 10 SIMD units, a wavefront of 64 and an engine clock of 725 the product
    // 2,320,000,000,000 wraps to 717,660,160. The OpenCL estimate is used only when numberOfSIMD
    // is 0.
    if (numberOfSIMD) {
        // Unsigned 32-bit, like the OpenCL estimate: the product wraps.
        uint32_t v = static_cast<uint32_t>(numberOfSIMD) * static_cast<uint32_t>(wavefrontSize) *
                     static_cast<uint32_t>(engineClock) * 5u * 1000000u;
        x = v;
    } else {
        x = opencl_peak_flops(opencl_prop, 80);
    }
    peak_flops = x > 0 ? x : 5e10;
}

// ---- COPROC_INTEL ----

void COPROC_INTEL::clear() {
    COPROC::clear();
    strcpy(type, COPROC_TYPE_INTEL);
    kind = COPROC_KIND::intel_gpu;
    version[0] = '\0';
}

int COPROC_INTEL::parse(XML_PARSER& xp) {
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        if (!strcmp(xp.parsed_tag, "/coproc_intel_gpu")) {
            // This kind has no clock or memory fields of its own, so both figures fall back on the
            // OpenCL properties, which have to be read by now.
            if (peak_flops == 0) set_peak_flops();
            if (available_ram == 0)
                available_ram = static_cast<double>(opencl_prop.global_mem_size);
            return 0;
        }
        int err;
        if (read_gpu_common(xp, *this, err)) {
            if (err) return err;
            continue;
        }
        // Last in the loop, so its result is not needed: a tag it does not take is passed over.
        parse_text_field(xp, "version", version);
    }
    return ERR_XML_PARSE;
}

void COPROC_INTEL::write_xml(MIOFILE& out) const {
    out.printf("<coproc_intel_gpu>\n");
    write_gpu_common(out, *this);
    write_text_element(out, "version", version);
    write_gpu_opencl(out, *this);
    out.printf("</coproc_intel_gpu>\n");
}

// The OpenCL estimate is the only source here. Without compute units it is 0, and the speed
// becomes 4.5e10.
void COPROC_INTEL::set_peak_flops() {
    double x = opencl_peak_flops(opencl_prop, 8);
    peak_flops = x > 0 ? x : 4.5e10;
}

// ---- COPROCS ----

namespace {

// Entries beyond the room are dropped: the element was read all the same,
// so the rest of the set and of the file stays in step.
void append(COPROCS& cs, const COPROC& c) {
    // Copies only the COPROC part of a GPU record. The kind copied with it later tells write_xml()
    // which full record to write.
    if (cs.ncoprocs < MAX_COPROC_ENTRIES) cs.coprocs[cs.ncoprocs++] = c;
}

}  // namespace

void COPROCS::clear() {
    for (auto& c : coprocs)
        c.clear();
    // Slot 0 is reserved for the CPU, so ncoprocs is at least 1 after a clear(). The loops in
    // add() and write_xml() start at 1, and the CPU entry never goes into the file.
    strcpy(coprocs[0].type, COPROC_TYPE_CPU);
    ncoprocs = 1;
    nvidia.clear();
    ati.clear();
    intel_gpu.clear();
}

int COPROCS::parse(XML_PARSER& xp) {
    // Starts from an empty set, so reading into a used object does not add to its old entries.
    clear();
    while (!xp.get_tag()) {
        if (!xp.is_tag) continue;
        // Used only to choose the branch: the nested parse() calls move the parser on to other
        // tags, so it must not be compared after one of them.
        const char* tag = xp.parsed_tag;
        if (!strcmp(tag, "/coprocs")) return 0;
        // Each kind's element is read into a fresh record that replaces the
        // kind's record only when read whole: a broken second element of a
        // kind must not empty the record an earlier entry is written from.
        if (!strcmp(tag, "coproc_cuda")) {
            COPROC_NVIDIA c;
            if (c.parse(xp) == 0) {
                nvidia = c;
                append(*this, nvidia);
            }
        } else if (!strcmp(tag, "coproc_ati")) {
            COPROC_ATI c;
            if (c.parse(xp) == 0) {
                ati = c;
                append(*this, ati);
            }
        } else if (!strcmp(tag, "coproc_intel_gpu")) {
            COPROC_INTEL c;
            if (c.parse(xp) == 0) {
                intel_gpu = c;
                append(*this, intel_gpu);
            }
        } else if (!strcmp(tag, "coproc")) {
            COPROC c;
            int retval = c.parse(xp);
            // A refused element, such as one without a type, is reported and left out, and the set
            // goes on. If the tags ran out inside it, the loop ends next and the whole parse
            // fails.
            if (retval) {
                fprintf(stderr, "failed to parse <coproc>: %d\n", retval);
            } else {
                append(*this, c);
            }
        }
    }
    return ERR_XML_PARSE;
}

// Unlike append(), this tells the caller when the table is full and refuses a type already listed
// after the CPU slot. It stores only the list entry: for a GPU kind the caller has to fill nvidia,
// ati or intel_gpu as well, because write_xml() writes from there.
int COPROCS::add(const COPROC& c) {
    if (ncoprocs >= MAX_COPROC_ENTRIES) return ERR_BUFFER_OVERFLOW;
    for (int i = 1; i < ncoprocs; i++) {
        if (!strcmp(c.type, coprocs[i].type)) return ERR_COPROC_DUPLICATE;
    }
    coprocs[ncoprocs++] = c;
    return 0;
}

void COPROCS::write_xml(MIOFILE& out) const {
    out.printf("<coprocs>\n");
    // The list sets the order of the elements, so the kinds come out in the sequence in which they
    // were read or added.
    for (int i = 1; i < ncoprocs && i < MAX_COPROC_ENTRIES; i++) {
        switch (coprocs[i].kind) {
            case COPROC_KIND::nvidia:
                nvidia.write_xml(out);
                break;
            case COPROC_KIND::ati:
                ati.write_xml(out);
                break;
            case COPROC_KIND::intel_gpu:
                intel_gpu.write_xml(out);
                break;
            case COPROC_KIND::generic:
                coprocs[i].write_xml(out);
                break;
        }
    }
    out.printf("</coprocs>\n");
}
