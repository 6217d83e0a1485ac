// The host's coprocessors as the client describes them in <coprocs>: a set of
// up to 8 entries (entry 0 always the CPU) plus one detailed record for each
// GPU kind, with the PCI addresses and OpenCL properties of the devices.
//
// Every parse function is called with the XML_PARSER standing just after the
// element's start tag and reads up to its own end tag. It returns 0, or -112
// (ERR_XML_PARSE) when the input ends first (or a required value is missing,
// where noted). Values are stored as read; a value that its typed reader
// refuses (too long for its buffer, out of range, not a number) leaves the
// field as it was. Tags a record does not know are passed over one item at a
// time: their text and end tags are met as further items and ignored, so the
// known elements nested inside an unknown one are still read.
//
// The writers emit elements that these parsers read back into an equal
// record. Texts are XML-escaped; a text whose escaped form no longer fits its
// field's buffer (e.g. 255 "&" characters) cannot be read back.
#ifndef DRENNIK_LIB_COPROC_H
#define DRENNIK_LIB_COPROC_H

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "miofile.h"
#include "xml_parser.h"

// Room of COPROCS::coprocs.
constexpr int MAX_COPROC_ENTRIES = 8;
// Room of COPROC::device_nums.
constexpr int MAX_COPROC_DEVICES = 64;
// Room of COPROC_NVIDIA::pci_infos.
constexpr int MAX_PCI_INFOS = 64;
// COPROCS::add: an entry of that type is in the set already.
constexpr int ERR_COPROC_DUPLICATE = -220;

// The type texts of the GPU kinds' records (and of their entries).
extern const char* const COPROC_TYPE_CPU;     // "CPU"
extern const char* const COPROC_TYPE_NVIDIA;  // "NVIDIA"
extern const char* const COPROC_TYPE_ATI;     // "ATI"
extern const char* const COPROC_TYPE_INTEL;   // "intel_gpu"

// A device's PCI address, from <pci_info>.
struct PCI_INFO {
    int bus_id;
    int device_id;
    int domain_id;

    PCI_INFO() { clear(); }
    void clear();
    // Reads to "/pci_info". 0 or -112.
    int parse(XML_PARSER& xp);
    // Writes <pci_info>...</pci_info>.
    void write_xml(MIOFILE& out) const;
};

// What OpenCL reports about one device (a GPU, or a CPU platform).
struct OPENCL_DEVICE_PROP {
    char name[256];
    char vendor[256];
    uint32_t vendor_id;  // read as an unsigned 64-bit number, kept modulo 2^32
    int available;
    int endian_little;
    int max_clock_frequency;  // MHz
    int max_compute_units;
    int device_num;
    int opencl_device_index;
    unsigned long long half_fp_config;
    unsigned long long single_fp_config;
    unsigned long long double_fp_config;
    unsigned long long execution_capabilities;
    unsigned long long global_mem_size;
    unsigned long long local_mem_size;
    char extensions[1024];
    char opencl_platform_version[64];
    char opencl_device_version[64];
    char opencl_driver_version[32];
    double peak_flops;
    double opencl_available_ram;
    bool warn_bad_cuda;

    // Derived from opencl_device_version at the end tag (never read or
    // written as elements): major * 100 + minor when it reads "OpenCL M.m",
    // else 0; and floor(x * 100 + 0.5) for a number x after its last "(",
    // else 0 (also when the result would not fit an int).
    int opencl_device_version_int;
    int opencl_driver_revision;

    OPENCL_DEVICE_PROP() { clear(); }
    void clear();
    // Reads up to `end_tag`, the full end tag text, e.g. "/coproc_opencl".
    // 0 or -112.
    int parse(XML_PARSER& xp, const char* end_tag);
    // Writes <tag>...</tag>, `tag` being the bare element name.
    void write_xml(MIOFILE& out, const char* tag) const;
};

// Which record an entry of COPROCS was made from.
enum class COPROC_KIND { generic, nvidia, ati, intel_gpu };

// The fields every coprocessor kind has; also the type of the set's entries.
struct COPROC {
    char type[256];
    int count;
    double peak_flops;
    double req_secs;
    double req_instances;
    bool non_gpu;
    // Before a parse: 0, 1, ..., 63.
    int device_nums[MAX_COPROC_DEVICES];

    // Elements common to the GPU kinds (the generic parse does not read them).
    char name[256];
    double available_ram;
    double estimated_delay;
    bool have_opencl;
    OPENCL_DEVICE_PROP opencl_prop;

    // The record this entry copies: COPROCS writes an entry as that kind's
    // element. The kinds' clear() sets it; generic entries keep `generic`.
    COPROC_KIND kind;

    COPROC() { clear(); }
    void clear();
    // The generic form: reads to "/coproc" (type, count, req_secs,
    // req_instances, peak_flops, device_nums, non_gpu). Returns -112 also
    // when the type is empty at the end tag. device_nums takes up to 64
    // blank-separated numbers in range of int; numbers beyond the 64th, and
    // everything from the first token that is not such a number, are left out.
    int parse(XML_PARSER& xp);
    // Writes the generic <coproc>...</coproc>, with device_nums holding the
    // first `count` numbers (at most 64).
    void write_xml(MIOFILE& out) const;
};

// The NVIDIA GPU record, from <coproc_cuda>.
struct COPROC_NVIDIA : COPROC {
    bool have_cuda;
    int cudaVersion;
    int drvVersion;
    int regsPerBlock;
    int warpSize;
    int maxThreadsPerBlock;
    int clockRate;  // kHz
    int major;      // compute capability
    int minor;
    int deviceOverlap;
    int multiProcessorCount;
    double totalGlobalMem;
    double sharedMemPerBlock;
    double memPitch;
    double totalConstMem;
    double textureAlignment;
    // Read from "X Y Z"; as many as are read are stored, from the first on.
    int maxThreadsDim[3];
    int maxGridSize[3];
    // One per <pci_info> read successfully; a 65th and later are read and
    // dropped.
    int num_pci_infos;
    PCI_INFO pci_infos[MAX_PCI_INFOS];

    COPROC_NVIDIA() { clear(); }
    // Clears the common part too; type "NVIDIA".
    void clear();
    // Reads to "/coproc_cuda", then fills in peak_flops (when 0) and
    // available_ram (when 0, from totalGlobalMem). 0, -112, or the error of
    // the <coproc_opencl> element.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
    // The estimate used when no peak_flops was given: from the compute
    // capability and clock, else from OpenCL, else 5e10.
    void set_peak_flops();
};

// The AMD/ATI GPU record, from <coproc_ati>.
struct COPROC_ATI : COPROC {
    bool have_cal;
    bool amdrt_detected;
    bool atirt_detected;
    char CALVersion[50];
    int target;
    int localRAM;  // MiB
    int uncachedRemoteRAM;
    int cachedRemoteRAM;
    int engineClock;  // MHz
    int memoryClock;
    int wavefrontSize;
    int numberOfSIMD;
    int pitch_alignment;
    int surface_alignment;
    int maxResource1DWidth;
    int maxResource2DWidth;
    int maxResource2DHeight;
    bool doublePrecision;  // read as an int
    // a * 10000000 + b * 10000 + c from a CALVersion "a.b.c" at the end tag;
    // left as it was when the text has another form or the sum is not an int.
    int version_num;

    COPROC_ATI() { clear(); }
    // Clears the common part too; type "ATI".
    void clear();
    // Reads to "/coproc_ati", then derives version_num, peak_flops (when 0)
    // and available_ram (when 0, from localRAM). 0, -112, or the error of
    // the <coproc_opencl> element.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
    // From the SIMD count, wavefront size and clock, else from OpenCL, else
    // 5e10. The integer factors are multiplied as unsigned 32-bit numbers, so
    // a large product wraps.
    void set_peak_flops();
};

// The Intel GPU record, from <coproc_intel_gpu>.
struct COPROC_INTEL : COPROC {
    char version[50];

    COPROC_INTEL() { clear(); }
    // Clears the common part too; type "intel_gpu".
    void clear();
    // Reads to "/coproc_intel_gpu", then fills in peak_flops (when 0) and
    // available_ram (when 0, from the OpenCL global_mem_size). 0, -112, or
    // the error of the <coproc_opencl> element.
    int parse(XML_PARSER& xp);
    void write_xml(MIOFILE& out) const;
    // From OpenCL (unsigned 32-bit product), else 4.5e10.
    void set_peak_flops();
};

// The host's coprocessors.
struct COPROCS {
    int ncoprocs;  // entries in use
    COPROC coprocs[MAX_COPROC_ENTRIES];
    COPROC_NVIDIA nvidia;
    COPROC_ATI ati;
    COPROC_INTEL intel_gpu;

    COPROCS() { clear(); }
    // Empties the set to its one "CPU" entry and clears the kinds' records.
    void clear();
    // Reads to "/coprocs", starting with clear().
    // A GPU kind read successfully appends a copy of its common part; one
    // that fails is cleared. A generic <coproc> read successfully is
    // appended; one that fails logs "failed to parse <coproc>: <code>" to
    // stderr. When the 8 entries are full, further coprocessors are read
    // (so that their elements are consumed) and not appended. 0 or -112.
    int parse(XML_PARSER& xp);
    // Appends a copy: -118 when the set is full, -220 when an entry after
    // entry 0 has the same type, else 0.
    int add(const COPROC& c);
    // Writes <coprocs>...</coprocs>: entry 0 (the CPU, which parse makes
    // itself) is not written; every other entry is written in order, as its
    // kind's record or as a generic <coproc>.
    void write_xml(MIOFILE& out) const;
};

// The OpenCL estimate of the GPU kinds: compute units x clock (MHz) x
// per_unit_clock x 1000000, multiplied as unsigned 32-bit numbers (so a
// large product wraps); 0 without compute units.
double opencl_peak_flops(const OPENCL_DEVICE_PROP& p, uint32_t per_unit_clock);

// Text fields, for the record parsers and writers of the host's records.
// Reads the text element `tag` when it is the current tag (false otherwise,
// without reading). The value is stored only when read whole and when its
// decoded text fits: a refused value (too long, malformed) leaves the field
// as it was rather than holding a cut piece.
template <size_t N>
bool parse_text_field(XML_PARSER& xp, const char* tag, char (&field)[N]) {
    return xp.parse_field(tag, field, static_cast<int>(N));
}
// Writes <tag>value</tag> and a newline, the value XML-escaped.
void write_text_element(MIOFILE& out, const char* tag, const char* value);

#endif  // DRENNIK_LIB_COPROC_H
