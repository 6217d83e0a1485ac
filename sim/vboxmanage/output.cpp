/*
 * Builds messages in the tool's format and writes them to stderr through emit(), each as one
 * finished string. The specific errors mostly just fill in the text, result code and context for
 * error_block(), and return its exit status for the caller to pass on. The logo is the only state
 * kept between calls: set_logo() has to run before syntax_error() for it to appear.
 */
#include "output.h"

#include <cstdio>

namespace sim {
namespace {

const char kPrefix[] = "VBoxManage: error: ";

std::string& logo() {
    // Created on first use and returned by reference, so set_logo() can assign to it and
    // syntax_error() reads the same string.
    static std::string text;
    return text;
}

void emit(const std::string& text) {
    std::fflush(stdout);
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

std::string hex(unsigned code) {
    // The result needs 11 bytes: "0x", eight digits for a 32-bit code and the final NUL.
    char buf[16];
    std::snprintf(buf, sizeof(buf), "0x%08x", code);
    return buf;
}

bool looks_like_uuid(const std::string& s) {
    std::string u = s;
    // A UUID has 36 characters, or 38 in braces; the braces are cut off so that one loop serves
    // both forms.
    if (u.size() == 38 && u.front() == '{' && u.back() == '}') u = u.substr(1, 36);
    if (u.size() != 36) return false;
    for (size_t i = 0; i < u.size(); ++i) {
        // Groups of 8, 4, 4, 4 and 12 digits put the dashes at these indexes.
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        char c = u[i];
        bool is_hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (dash ? c != '-' : !is_hex) return false;
    }
    return true;
}

}  // namespace

int error_block(const std::string& message, const ResultCode& rc, const std::string& component,
                const std::string& interface, const std::string& context, int line,
                const std::string& file) {
    std::string text = kPrefix + message + "\n";
    // The prefix is a plain char array, and two of those cannot be joined with +, hence the
    // std::string around it.
    text += std::string(kPrefix) + "Details: code " + rc.symbol + " (" + hex(rc.code) +
            "), component " + component + ", interface " + interface + ", callee nsISupports\n";
    text += std::string(kPrefix) + "Context: \"" + context + "\" at line " + std::to_string(line) +
            " of file " + file + "\n";
    emit(text);
    return EXIT_RUNTIME_ERROR;
}

void error_line(const std::string& message) {
    emit(kPrefix + message + "\n");
}

int machine_not_found(const std::string& name_or_uuid, const std::string& file, int line) {
    std::string message;
    if (looks_like_uuid(name_or_uuid)) {
        // The message shows the UUID in braces however it was typed. Calling front() is fine here,
        // because looks_like_uuid() accepts no empty text.
        std::string u = name_or_uuid.front() == '{' ? name_or_uuid : "{" + name_or_uuid + "}";
        message = "Could not find a registered machine with UUID " + u;
    } else {
        message = "Could not find a registered machine named '" + name_or_uuid + "'";
    }
    // The context quotes the failing call, whose argument depends on the source file being
    // reported, so the text is chosen by that file name.
    const char* context = file == "VBoxManageInfo.cpp"
                              ? "FindMachine(Bstr(VMNameOrUuid).raw(), machine.asOutParam())"
                              : "FindMachine(Bstr(a->argv[0]).raw(), machine.asOutParam())";
    return error_block(message, VBOX_E_OBJECT_NOT_FOUND, "VirtualBoxWrap", "IVirtualBox", context,
                       line, file);
}

int session_locked(const std::string& machine_name, const std::string& file, int line) {
    return error_block(
        "The machine '" + machine_name + "' is already locked for a session (or being unlocked)",
        VBOX_E_INVALID_OBJECT_STATE, "MachineWrap", "IMachine",
        "LockMachine(a->session, LockType_Write)", line, file);
}

int not_running(const std::string& machine_name, const std::string& file, int line) {
    return error_block("Machine '" + machine_name + "' is not currently running",
                       VBOX_E_INVALID_VM_STATE, "MachineWrap", "IMachine",
                       "LockMachine(a->session, LockType_Shared)", line, file);
}

int not_currently_running(const std::string& machine_name) {
    error_line("Machine '" + machine_name + "' is not currently running.");
    return EXIT_RUNTIME_ERROR;
}

int server_unreachable() {
    std::string text = std::string(kPrefix) + "Failed to create the VirtualBox object!\n";
    text += std::string(kPrefix) + "Code " + CO_E_SERVER_EXEC_FAILURE.symbol + " (" +
            hex(CO_E_SERVER_EXEC_FAILURE.code) +
            ") - Server execution failed (extended info not available)\n";
    text += std::string(kPrefix) +
            "Most likely, the VirtualBox COM server is not running or failed to start.\n";
    emit(text);
    return EXIT_RUNTIME_ERROR;
}

void set_logo(const std::string& text) {
    logo() = text;
}

int syntax_error(const std::string& usage, const std::string& message) {
    std::string text = logo() + usage;
    // The error must start on its own line, but with neither logo nor usage no blank line is put
    // before it.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += kPrefix + message + "\n";
    emit(text);
    return EXIT_SYNTAX_ERROR;
}

int invalid_arg(const std::string& message, const std::string& context, int line,
                const std::string& file) {
    return error_block(message, E_INVALIDARG, "SessionMachine", "IMachine", context, line, file);
}

void progress(bool ok, int stop_percent, const ResultCode* rc) {
    std::string text;
    int last = ok ? 100 : stop_percent;
    if (last < 0) last = 0;
    if (last > 100) last = 100;
    // The bar moves in tens, so a stop at 95 prints up to "90%..." just as a stop at 90 does. Only
    // 100% goes without the dots.
    for (int p = 0; p <= last; p += 10) {
        text += std::to_string(p) + "%";
        if (p < 100) text += "...";
    }
    text += "\n";
    if (!ok) {
        text +=
            std::string("Progress state: ") + (rc ? rc->symbol : NS_ERROR_FAILURE.symbol) + "\n";
    }
    emit(text);
}

std::string mr_quote(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s) {
        // The escaping backslash goes in front of the character itself, so C:\vm becomes C:\\vm.
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    return out;
}

}  // namespace sim
