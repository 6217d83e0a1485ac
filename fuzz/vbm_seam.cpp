#include "vbm_seam.h"

#include "error_numbers.h"

namespace {

std::string next_output;
int next_status = 0;
bool pending = false;

}  // namespace

// The runner's symbol, wrapped at link time. A member function takes its
// object as the first argument, so this free function has the same calling
// sequence. The real runner is named too, only so that the link fails when
// the wrap no longer applies (the runner's signature changed): the targets
// would otherwise quietly start VBoxManage.
extern "C" int
__real__ZN9VBOX_BASE9vbm_popenERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_PKcbbjb(
    VBOX_BASE*, std::string&, std::string&, const char*, bool, bool, unsigned int, bool);
__attribute__((used)) const void* const real_runner = reinterpret_cast<const void*>(
    &__real__ZN9VBOX_BASE9vbm_popenERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_PKcbbjb);

extern "C" int
__wrap__ZN9VBOX_BASE9vbm_popenERNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEES6_PKcbbjb(
    VBOX_BASE* /*self*/, std::string& command, std::string& output, const char* /*item*/,
    bool /*report_errors*/, bool /*retry_any*/, unsigned int /*timeout*/, bool /*trace*/) {
    command = "VBoxManage -q " + command;
    if (!pending) {
        output.clear();
        return 0;
    }
    pending = false;
    output = next_output;
    return next_status;
}

namespace fuzz {

void set_runner_output(const std::string& output, int status) {
    next_output = output;
    next_status = status;
    pending = true;
}

int status_from_byte(uint8_t b) {
    switch (b % 8) {
        case 5:
            return VBOX_E_INVALID_OBJECT_STATE_CODE;
        case 6:
            return ERR_TIMEOUT;
        case 7:
            return 1;
        default:
            return 0;
    }
}

void reset_vm(vboxmanage::VBOX_VM& vm) {
    vm.vm_task_name = "orvik_fuzz";
    vm.vm_name = "orvik_fuzz";
    vm.disk_image_file = "vm_image.vdi";
    vm.cache_disk_file = "vm_cache.vdi";
    vm.iso_image_file = "vm_isocontext.iso";
    vm.floppy_image_file = "vm_floppy.img";
    vm.vbox_version = "7.0.10";
    vm.vm_log.clear();
    vm.last_guest_log_time = VBOX_TIMESTAMP();
    vm.online = vm.suspended = vm.saving = vm.restoring = vm.crashed = false;
    vm.vm_pid_valid = false;
    vm.vm_pid = 0;
    vm.enable_isocontextualization = vm.enable_cache_disk = vm.enable_floppyio = false;
}

std::string runner_text(const uint8_t* data, size_t size) {
    return std::string(reinterpret_cast<const char*>(data) + 1, size - 1);
}

vboxmanage::VBOX_VM& vm_answering(const uint8_t* data, size_t size) {
    static vboxmanage::VBOX_VM vm;
    reset_vm(vm);
    set_runner_output(runner_text(data, size), status_from_byte(data[0]));
    return vm;
}

}  // namespace fuzz
