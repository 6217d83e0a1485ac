/*
 * Feeds small XML snippets to COPROCS and to the records it gathers, then checks the fields,
 * derived values, log text and return codes that come out. Input goes from a string through
 * MIOFILE into an XML_PARSER, whose first tag is consumed before the record's own parse takes
 * over. Whole-set tests look both at the coprocs array, where entry 0 is "CPU" and parsed entries
 * follow from index 1, and at the per-kind members such as nvidia and ati. The last test also
 * sends a set through write_xml and back.
 */
#include "coproc.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "testutil.h"

namespace {

// Reads the first item of `text` (the record's start tag), then hands the
// parser to `parse`, as the record's parent does.
int parse_after_start(const std::string& text, const std::function<int(XML_PARSER&)>& parse) {
    // mf and xp live on this frame, so parse must finish with the parser before it returns. text
    // belongs to the caller and outlives the call, which keeps the c_str() pointer valid
    // throughout.
    MIOFILE mf;
    mf.init_buf_read(text.c_str());
    XML_PARSER xp(&mf);
    // get_tag returns false when it has read an item. EXPECT is used because gtest's ASSERT macros
    // need a void function; parse therefore still runs after a failure here.
    EXPECT_FALSE(xp.get_tag());
    return parse(xp);
}

int parse_coprocs(const std::string& text, COPROCS& cs) {
    return parse_after_start(text, [&](XML_PARSER& xp) { return cs.parse(xp); });
}

std::string write_coprocs(const COPROCS& cs) {
    // The vector starts out zeroed, and the returned string ends at the first NUL, so the output
    // must stay below 1048576 bytes. The bytes live on the heap rather than the stack.
    std::vector<char> buf(1 << 20);
    MIOFILE mf;
    mf.init_buf_write(buf.data(), static_cast<int>(buf.size()));
    cs.write_xml(mf);
    return buf.data();
}

std::string repeat(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++)
        r += s;
    return r;
}

// A <coproc> without a type costs only its own entry: the failure is logged, the set's parse still
// returns 0, and the set holds just "CPU" and the cuda record.
TEST(CoprocTest, CudaElementAndTypelessCoproc) {
    COPROCS cs;
    int retval = 0;
    // The lambda runs inside the capture, so the parse result comes out through retval by
    // reference while log receives what was written to stderr.
    std::string log = testutil::capture_stderr([&] {
        retval = parse_coprocs(
            "<coprocs>\n"
            "<coproc_cuda><count>2</count><name>GeForce GTX 1080</name></coproc_cuda>\n"
            "<coproc><count>3</count></coproc>\n"
            "</coprocs>\n",
            cs);
    });
    EXPECT_EQ(retval, 0);
    // The whole log is compared, so an additional message from the good cuda record would fail the
    // test too.
    EXPECT_EQ(log, "failed to parse <coproc>: -112\n");
    ASSERT_EQ(cs.ncoprocs, 2);
    EXPECT_STREQ(cs.coprocs[0].type, "CPU");
    EXPECT_STREQ(cs.coprocs[1].type, "NVIDIA");
    EXPECT_EQ(cs.coprocs[1].kind, COPROC_KIND::nvidia);
    EXPECT_EQ(cs.coprocs[1].count, 2);
    EXPECT_STREQ(cs.coprocs[1].name, "GeForce GTX 1080");
    EXPECT_EQ(cs.nvidia.count, 2);
}

// Peak flops and available RAM filled in at a GPU kind's end tag, with the
// unsigned 32-bit products where they wrap.
TEST(CoprocTest, DerivedPeakFlopsAndRam) {
    // A clockRate of 1000000 kHz is 10^9 Hz, and the 2 in the formula below is
    // multiProcessorCount. For compute capability 1.3 the expected 4.8e10 is thus 2 x 10^9 x 24,
    // and for 2.0 the expected 1.28e11 is 2 x 10^9 x 64.
    const std::string nv_cc =
        "<clockRate>1000000</clockRate><multiProcessorCount>2</multiProcessorCount>";
    struct Case {
        std::string xml;
        double peak;
        double ram;
    } cases[] = {
        // 2 x 10^9 x cores x operations per clock, by compute capability.
        {"<coproc_cuda>" + nv_cc + "<major>1</major><minor>3</minor></coproc_cuda>", 4.8e10, 0},
        {"<coproc_cuda>" + nv_cc + "<major>2</major><minor>0</minor></coproc_cuda>", 1.28e11, 0},
        {"<coproc_cuda>" + nv_cc + "<major>2</major><minor>1</minor></coproc_cuda>", 1.92e11, 0},
        {"<coproc_cuda>" + nv_cc + "<major>3</major><minor>5</minor></coproc_cuda>", 7.68e11, 0},
        {"<coproc_cuda>" + nv_cc + "<major>7</major><minor>5</minor></coproc_cuda>", 5.12e11, 0},
        // 2 GHz in kHz times 1000 does not fit an int: formed in floating point.
        {"<coproc_cuda><clockRate>2000000</clockRate><multiProcessorCount>80"
         "</multiProcessorCount><major>8</major><totalGlobalMem>25769803776</totalGlobalMem>"
         "</coproc_cuda>",
         4.096e13, 25769803776.0},
        // Without a clock, from OpenCL: 20 x 1733 x 16 x 10^6 wraps to 509218816.
        {"<coproc_cuda><coproc_opencl><max_compute_units>20</max_compute_units>"
         "<max_clock_frequency>1733</max_clock_frequency></coproc_opencl></coproc_cuda>",
         509218816.0, 0},
        {"<coproc_cuda><count>1</count></coproc_cuda>", 5e10, 0},
        {"<coproc_cuda><peak_flops>1e12</peak_flops><available_ram>5</available_ram>"
         "<totalGlobalMem>9</totalGlobalMem></coproc_cuda>",
         1e12, 5},
        // 36 x 64 x 1340 x 5 x 10^6 = 15436800000000 wraps to 687538176.
        {"<coproc_ati><numberOfSIMD>36</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>1340</engineClock><localRAM>8192</localRAM></coproc_ati>",
         687538176.0, 8589934592.0},
        {"<coproc_ati><numberOfSIMD>1</numberOfSIMD><wavefrontSize>16</wavefrontSize>"
         "<engineClock>50</engineClock></coproc_ati>",
         4e9, 0},
        // A product that wraps to exactly 0 counts as no estimate.
        {"<coproc_ati><numberOfSIMD>1024</numberOfSIMD><wavefrontSize>64</wavefrontSize>"
         "<engineClock>1024</engineClock></coproc_ati>",
         5e10, 0},
        {"<coproc_ati><coproc_opencl><max_compute_units>2</max_compute_units>"
         "<max_clock_frequency>10</max_clock_frequency></coproc_opencl></coproc_ati>",
         1.6e9, 0},
        {"<coproc_ati><count>1</count></coproc_ati>", 5e10, 0},
        // 24 x 1200 x 8 x 10^6 = 230400000000 wraps to 2766733312.
        {"<coproc_intel_gpu><coproc_opencl><max_compute_units>24</max_compute_units>"
         "<max_clock_frequency>1200</max_clock_frequency><global_mem_size>6683906048"
         "</global_mem_size></coproc_opencl></coproc_intel_gpu>",
         2766733312.0, 6683906048.0},
        {"<coproc_intel_gpu><coproc_opencl><max_compute_units>1</max_compute_units>"
         "<max_clock_frequency>100</max_clock_frequency></coproc_opencl></coproc_intel_gpu>",
         8e8, 0},
        {"<coproc_intel_gpu><count>1</count></coproc_intel_gpu>", 4.5e10, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.xml);
        COPROCS cs;
        // Each record is parsed as part of a fresh set, so no value carries over from the case
        // before. ASSERT ends the whole test at the first failure, which keeps coprocs[1] from
        // being read when no entry was added.
        ASSERT_EQ(parse_coprocs("<coprocs>" + c.xml + "</coprocs>", cs), 0);
        ASSERT_EQ(cs.ncoprocs, 2);
        // Exact comparison of doubles works here because the expected values are whole numbers
        // below 2^53, which a double holds without rounding. The check reads the array entry, so
        // the derived values must have reached it and not just the per-kind member.
        EXPECT_EQ(cs.coprocs[1].peak_flops, c.peak);
        EXPECT_EQ(cs.coprocs[1].available_ram, c.ram);
    }
}

// The version is major x 100 + minor, so "1.2" gives 102, and the revision is the bracketed number
// x 100, so 3188.4 gives 318840. The two are read independently: "Open CL 1.2 (12)" yields no
// version but still revision 1200. For "21474836.48" the sum would be 2147483648, one more than an
// int can hold, and the result is 0.
TEST(CoprocTest, OpenclVersionNumbers) {
    struct Case {
        const char* device_version;
        int version_int;
        int revision;
    } cases[] = {
        {"OpenCL 3.0 CUDA", 300, 0},
        {"OpenCL 2.0 AMD-APP (3188.4)", 200, 318840},
        {"OpenCL 1.2 (Build 7) (2.5)", 102, 250},  // the last "(" counts
        {"OpenCL1.1", 101, 0},
        {"OpenCL 3.0 (Build 0)", 300, 0},
        {"Open CL 1.2 (12)", 0, 1200},
        {"OpenCL x.1 (abc)", 0, 0},
        {"OpenCL 99999999999.1", 0, 0},  // out of range for an int
        {"OpenCL 21474836.48", 0, 0},    // major x 100 + minor beyond an int
        {"OpenCL 1.0 (1e300)", 100, 0},
        {"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.device_version);
        OPENCL_DEVICE_PROP p;
        std::string xml = std::string("<coproc_opencl><opencl_device_version>") + c.device_version +
                          "</opencl_device_version></coproc_opencl>";
        // This parse is told which end tag closes the record, unlike those of the COPROC types,
        // which take only the parser.
        ASSERT_EQ(
            parse_after_start(xml, [&](XML_PARSER& xp) { return p.parse(xp, "/coproc_opencl"); }),
            0);
        EXPECT_EQ(p.opencl_device_version_int, c.version_int);
        EXPECT_EQ(p.opencl_driver_revision, c.revision);
    }
}

// "2.4.1848" becomes 2 x 10^7 + 4 x 10^4 + 1848 = 20041848. Fewer than three numeric parts give 0,
// and so does a result too large for an int: 300 x 10^7 is 3000000000, above 2147483647.
TEST(CoprocTest, AtiCalVersionNumber) {
    struct Case {
        const char* cal_version;
        int version_num;
    } cases[] = {
        {"2.4.1848", 20041848}, {"1.4", 0}, {"1.4.x", 0}, {"300.0.0", 0}, {"", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cal_version);
        COPROC_ATI ati;
        std::string xml =
            std::string("<coproc_ati><CALVersion>") + c.cal_version + "</CALVersion></coproc_ati>";
        ASSERT_EQ(parse_after_start(xml, [&](XML_PARSER& xp) { return ati.parse(xp); }), 0);
        EXPECT_EQ(ati.version_num, c.version_num);
        // The text is kept as given even where no number could be formed from it.
        EXPECT_STREQ(ati.CALVersion, c.cal_version);
    }
}

TEST(CoprocTest, NvidiaFieldsAndVendorIdIn32Bits) {
    COPROC_NVIDIA nv;
    ASSERT_EQ(parse_after_start("<coproc_cuda>"
                                "<maxThreadsDim>1024 1024 64</maxThreadsDim>"
                                "<maxGridSize>7 8</maxGridSize>"
                                "<major>6</major><have_cuda/>"
                                "<coproc_opencl><vendor_id>0x100001002</vendor_id>"
                                "<name>GP104</name></coproc_opencl>"
                                "</coproc_cuda>",
                                [&](XML_PARSER& xp) { return nv.parse(xp); }),
              0);
    EXPECT_EQ(nv.maxThreadsDim[0], 1024);
    EXPECT_EQ(nv.maxThreadsDim[2], 64);
    EXPECT_EQ(nv.maxGridSize[0], 7);
    EXPECT_EQ(nv.maxGridSize[1], 8);
    EXPECT_EQ(nv.maxGridSize[2], 0);  // not given
    EXPECT_EQ(nv.major, 6);
    // The element was given as the empty tag <have_cuda/>, which counts as true.
    EXPECT_TRUE(nv.have_cuda);
    // 0x100001002 needs 33 bits; the low 32 bits that remain are 0x1002.
    EXPECT_EQ(nv.opencl_prop.vendor_id, 0x1002u);
    EXPECT_STREQ(nv.opencl_prop.name, "GP104");
}

// Limits of the layout: the excess is read and dropped, nothing written past
// the room (the ASan build checks the latter).
TEST(CoprocTest, ExcessEntriesAreDropped) {
    std::string xml = "<coprocs>";
    // Nine typed records and one cuda record compete for the seven places that "CPU" leaves free.
    // They are taken in input order, so G8, G9 and the cuda record find no room, and parse still
    // returns 0.
    for (int i = 1; i <= 9; i++) {
        xml += "<coproc><type>G" + std::to_string(i) + "</type><count>1</count></coproc>";
    }
    xml += "<coproc_cuda><count>1</count></coproc_cuda></coprocs>";
    COPROCS cs;
    ASSERT_EQ(parse_coprocs(xml, cs), 0);
    ASSERT_EQ(cs.ncoprocs, MAX_COPROC_ENTRIES);
    EXPECT_STREQ(cs.coprocs[0].type, "CPU");
    EXPECT_STREQ(cs.coprocs[1].type, "G1");
    EXPECT_STREQ(cs.coprocs[7].type, "G7");
}

TEST(CoprocTest, ExcessPciInfosAreDropped) {
    std::string xml = "<coproc_cuda>";
    for (int i = 0; i < 65; i++) {
        // The two ids differ by 100, so a mix-up of fields or of entries would show: entry 63 must
        // hold 63 and 163.
        xml += "<pci_info><bus_id>" + std::to_string(i) + "</bus_id><device_id>" +
               std::to_string(i + 100) + "</device_id></pci_info>";
    }
    xml += "<count>4</count></coproc_cuda>";
    COPROC_NVIDIA nv;
    ASSERT_EQ(parse_after_start(xml, [&](XML_PARSER& xp) { return nv.parse(xp); }), 0);
    ASSERT_EQ(nv.num_pci_infos, MAX_PCI_INFOS);
    EXPECT_EQ(nv.pci_infos[63].bus_id, 63);
    EXPECT_EQ(nv.pci_infos[63].device_id, 163);
    EXPECT_EQ(nv.count, 4);  // read after the excess
}

// The list overwrites device_nums from the front, and places it does not reach keep their own
// index as value. That is why "5 6 7" leaves 63 in the last place, while 70 numbers from 100 up
// put 100 + 63 = 163 there.
TEST(CoprocTest, DeviceNumsKeepsAtMost64) {
    struct Case {
        std::string list;
        int first;  // expected device_nums[0]
        int last;   // expected device_nums[63]
    } cases[] = {
        {"5 6 7", 5, 63},  // the rest keeps 0..63
        // 70 numbers: the first 64 are kept, the rest refused.
        {[] {
             std::string s;
             for (int i = 0; i < 70; i++)
                 s += std::to_string(100 + i) + " ";
             return s;
         }(),
         100, 163},
        {repeat("1 ", 600), 0, 63},  // longer than the element buffer: refused whole
        {"9 x 8", 9, 63},            // stops at what is not a number
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.list.substr(0, 40));
        COPROC co;
        std::string xml =
            "<coproc><type>gpu</type><device_nums>" + c.list + "</device_nums></coproc>";
        ASSERT_EQ(parse_after_start(xml, [&](XML_PARSER& xp) { return co.parse(xp); }), 0);
        EXPECT_EQ(co.device_nums[0], c.first);
        EXPECT_EQ(co.device_nums[63], c.last);
        // Only the "9 x 8" case starts with 9. Place 1 still holding its initial 1 shows that the
        // 8 after the "x" was not taken.
        if (c.first == 9) {
            EXPECT_EQ(co.device_nums[1], 1);
        }
    }
}

// The set starts with one entry, so the accepted "CPU" makes two and T0 to T5 fill it up to
// MAX_COPROC_ENTRIES.
TEST(CoprocTest, AddRefusesFullSetAndDuplicateType) {
    COPROCS cs;
    COPROC c;
    strcpy(c.type, "CPU");
    EXPECT_EQ(cs.add(c), 0);  // entry 0 is not compared
    EXPECT_EQ(cs.add(c), ERR_COPROC_DUPLICATE);
    for (int i = 0; i < 6; i++) {
        snprintf(c.type, sizeof(c.type), "T%d", i);
        EXPECT_EQ(cs.add(c), 0);
    }
    EXPECT_EQ(cs.ncoprocs, MAX_COPROC_ENTRIES);
    // A type not yet in the set, so that the refusal can come only from the lack of room and not
    // from the duplicate check.
    strcpy(c.type, "another");
    EXPECT_EQ(cs.add(c), -118);
    EXPECT_EQ(cs.ncoprocs, MAX_COPROC_ENTRIES);
}

TEST(CoprocTest, InputEndingInsideARecord) {
    struct Case {
        const char* what;
        std::string xml;
        std::function<int(XML_PARSER&)> parse;
    };
    // The lambdas in cases capture these records by reference, so the records must be declared
    // first and outlive the loop. cs is also inspected after it.
    PCI_INFO pci;
    OPENCL_DEVICE_PROP cl;
    COPROC co;
    COPROC_NVIDIA nv;
    COPROC_ATI ati;
    COPROC_INTEL intel;
    COPROCS cs;
    Case cases[] = {
        {"pci_info", "<pci_info><bus_id>1</bus_id>", [&](XML_PARSER& xp) { return pci.parse(xp); }},
        {"coproc_opencl", "<coproc_opencl><name>x</name>",
         [&](XML_PARSER& xp) { return cl.parse(xp, "/coproc_opencl"); }},
        {"coproc", "<coproc><type>x</type>", [&](XML_PARSER& xp) { return co.parse(xp); }},
        {"coproc_cuda", "<coproc_cuda><count>1</count><pci_info>",
         [&](XML_PARSER& xp) { return nv.parse(xp); }},
        {"coproc_ati", "<coproc_ati><coproc_opencl><name>x</name>",
         [&](XML_PARSER& xp) { return ati.parse(xp); }},
        {"coproc_intel_gpu", "<coproc_intel_gpu><version>1",
         [&](XML_PARSER& xp) { return intel.parse(xp); }},
        {"coprocs", "<coprocs><coproc_ati><count>3</count><coproc_opencl>",
         [&](XML_PARSER& xp) { return cs.parse(xp); }},
    };
    for (auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Running out of input gives -112 at whatever depth it happens: between elements, inside a
        // nested record, or in the middle of a value as with <version>1.
        EXPECT_EQ(parse_after_start(c.xml, c.parse), -112);
    }
    // The failed kind's record is cleared and not entered in the set.
    EXPECT_EQ(cs.ncoprocs, 1);
    // A count of 3 had already been read when the input ended, so 0 shows that the partial record
    // was reset, while its type name is still in place.
    EXPECT_EQ(cs.ati.count, 0);
    EXPECT_STREQ(cs.ati.type, "ATI");
}

// Unknown tags are passed over item by item: known elements inside them are
// still read. Values that do not fit are refused and the rest goes on.
TEST(CoprocTest, UnknownNestingAndRefusedValues) {
    COPROCS cs;
    ASSERT_EQ(parse_coprocs("<coprocs>"
                            "<coproc_cuda><count>1</count>"
                            "<cuda_extra><count>4</count><deep><major>3</major></deep></cuda_extra>"
                            "<name>" +
                                std::string(300, 'n') +
                                "</name>"
                                "<clockRate>99999999999</clockRate>"
                                "<multiProcessorCount>2</multiProcessorCount>"
                                "</coproc_cuda>"
                                "<wrapper><coproc><type>fpga</type></coproc></wrapper>"
                                "</coprocs>",
                            cs),
              0);
    // "CPU", the cuda record and the fpga record, which is found although it sits inside the
    // unknown <wrapper>.
    ASSERT_EQ(cs.ncoprocs, 3);
    // The count of 4 nested in <cuda_extra> comes after the direct count of 1 and replaces it.
    EXPECT_EQ(cs.nvidia.count, 4);
    EXPECT_EQ(cs.nvidia.major, 3);
    // The 300-character name is refused whole rather than cut short. The clockRate, too large for
    // an int, likewise leaves 0, and multiProcessorCount after both is still read.
    EXPECT_STREQ(cs.nvidia.name, "");
    EXPECT_EQ(cs.nvidia.clockRate, 0);
    EXPECT_EQ(cs.nvidia.multiProcessorCount, 2);
    EXPECT_STREQ(cs.coprocs[2].type, "fpga");
}

// Writes a parsed set, parses that text into a second set and writes it again; both texts must be
// equal.
TEST(CoprocTest, WriteParseRoundTrip) {
    COPROCS cs;
    ASSERT_EQ(parse_coprocs("<coprocs>"
                            "<coproc><type>fpga &amp; co</type><count>2</count>"
                            "<peak_flops>0.1</peak_flops><req_secs>3.5</req_secs>"
                            "<req_instances>1</req_instances><non_gpu>1</non_gpu>"
                            "<device_nums>4 2</device_nums></coproc>"
                            "<coproc_intel_gpu><count>1</count><version>27.20</version>"
                            "<have_opencl>1</have_opencl><coproc_opencl><name>HD</name>"
                            "<max_compute_units>-1</max_compute_units>"
                            "<global_mem_size>18446744073709551615</global_mem_size>"
                            "</coproc_opencl></coproc_intel_gpu>"
                            "<coproc_ati><count>1</count><peak_flops>-2</peak_flops></coproc_ati>"
                            "</coprocs>",
                            cs),
              0);
    ASSERT_EQ(cs.ncoprocs, 4);
    std::string first = write_coprocs(cs);
    COPROCS again;
    ASSERT_EQ(parse_coprocs(first, again), 0);
    // Equal texts alone would not reveal a field that the writer leaves out both times, so the
    // checks below look at values in the reread set.
    EXPECT_EQ(write_coprocs(again), first);
    // The entry is again at index 1, so the reread did not add a second "CPU" in front of it, and
    // the "&" survived being escaped and unescaped.
    EXPECT_STREQ(again.coprocs[1].type, "fpga & co");
    EXPECT_EQ(again.coprocs[1].device_nums[1], 2);
    // This is 2^64 - 1, the largest unsigned 64-bit value; a detour through a double would round
    // it.
    EXPECT_EQ(again.intel_gpu.opencl_prop.global_mem_size, 18446744073709551615ull);
    EXPECT_EQ(again.ati.peak_flops, -2);  // given, so not estimated
}

}  // namespace
