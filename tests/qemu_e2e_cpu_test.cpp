// The user's CPU preference reaches a real guest: drennik turns it into the
// VM's execution cap, and the QEMU engine makes that a real limit on QEMU.
// Two runs of one job side by side, at 100 % and at a low cap, under the
// same load; the VM log tells what share of a CPU QEMU used over its life.
// Skipped where QEMU or the kit is not there.
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "drennik_e2e_util.h"
#include "qemu_e2e_util.h"
#include "testutil.h"

namespace {

using drennik_e2e::ClientResult;
using drennik_e2e::World;

// QEMU's CPU seconds over its wall seconds, from the last "QEMU: C s of CPU
// time in W s" line; -1 when there is none.
double cpu_share(const std::string& logs) {
    const std::string tag = "QEMU: ";
    double share = -1;
    size_t pos = 0;
    while ((pos = logs.find(" s of CPU time in ", pos)) != std::string::npos) {
        size_t begin = logs.rfind(tag, pos);
        size_t line = logs.rfind('\n', pos);
        pos += 1;
        if (begin == std::string::npos || (line != std::string::npos && line > begin)) continue;
        double cpu = 0, wall = 0;
        if (std::sscanf(logs.c_str() + begin, "QEMU: %lf s of CPU time in %lf s", &cpu, &wall) ==
                2 &&
            wall > 0)
            share = cpu / wall;
    }
    return share;
}

struct JobRun {
    World world;
    ClientResult result;
    std::string logs;
    std::string info;
};

void run_job(JobRun& r, const std::string& cpu_usage_limit) {
    World& w = r.world;
    w.sim_conf(qemu_e2e::engine_line());
    w.job_description(drennik_e2e::job_xml());
    // The guest's whole life is CPU work: the boot under emulation, then
    // a computation.
    w.guest("boot 0.5\ncompute 8\nwrite done 0\\n0\\n\nsleep 600\n");
    drennik_e2e::Strings opts = {"--timeout", "600"};
    if (!cpu_usage_limit.empty()) {
        opts.push_back("--set");
        opts.push_back("global_preferences.cpu_usage_limit=" + cpu_usage_limit);
    }
    r.result = w.run(opts);
    r.logs = e2e::vm_logs(w.job().slot_dir());
    r.info = drennik_e2e::describe(r.result, w.replay());
}

TEST(QemuE2ECpu, ALowCpuPreferenceHoldsTheRealGuestBack) {
    std::string why = qemu_e2e::missing();
    if (!why.empty()) GTEST_SKIP() << why;
    JobRun full, low;
    std::thread a([&] { run_job(full, ""); });
    std::thread b([&] { run_job(low, "25"); });
    a.join();
    b.join();

    for (JobRun* r : {&full, &low}) {
        ASSERT_TRUE(r->result.report.valid()) << r->info;
        EXPECT_EQ(r->result.report["outcome"].str(), "finished") << r->info;
    }
    EXPECT_NE(low.info.find("cpuexecutioncap 25"), std::string::npos) << low.info;
    EXPECT_NE(low.logs.find("QEMU: CPU cap 25 % by "), std::string::npos) << low.logs;
    double f = cpu_share(full.logs), l = cpu_share(low.logs);
    std::printf("QEMU used %.2f of a CPU at 100 %%, %.2f at 25 %%\n", f, l);
    ASSERT_GT(f, 0.2) << full.logs;
    ASSERT_GT(l, 0) << low.logs;
    EXPECT_LT(l, f * 0.6) << low.logs;
}

}  // namespace
