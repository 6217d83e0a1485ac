// The shapes of the real tool's output: error blocks, progress bars, usage
// errors and the exit codes that go with them.
#ifndef DRENNIK_SIM_OUTPUT_H
#define DRENNIK_SIM_OUTPUT_H

#include <string>

namespace sim {

// Exit codes of the tool.
constexpr int EXIT_OK = 0;
constexpr int EXIT_RUNTIME_ERROR = 1;
constexpr int EXIT_SYNTAX_ERROR = 2;

// Result codes and their symbols.
struct ResultCode {
    const char* symbol;
    unsigned code;
};
constexpr ResultCode VBOX_E_OBJECT_NOT_FOUND{"VBOX_E_OBJECT_NOT_FOUND", 0x80bb0001};
constexpr ResultCode VBOX_E_INVALID_VM_STATE{"VBOX_E_INVALID_VM_STATE", 0x80bb0002};
constexpr ResultCode VBOX_E_FILE_ERROR{"VBOX_E_FILE_ERROR", 0x80bb0004};
constexpr ResultCode VBOX_E_IPRT_ERROR{"VBOX_E_IPRT_ERROR", 0x80bb0005};
constexpr ResultCode VBOX_E_INVALID_OBJECT_STATE{"VBOX_E_INVALID_OBJECT_STATE", 0x80bb0007};
constexpr ResultCode NS_ERROR_FAILURE{"NS_ERROR_FAILURE", 0x80004005};
constexpr ResultCode E_INVALIDARG{"E_INVALIDARG", 0x80070057};
constexpr ResultCode E_ACCESSDENIED{"E_ACCESSDENIED", 0x80070005};
constexpr ResultCode CO_E_SERVER_EXEC_FAILURE{"CO_E_SERVER_EXEC_FAILURE", 0x80080005};
constexpr ResultCode RPC_S_SERVER_UNAVAILABLE{"RPC_S_SERVER_UNAVAILABLE", 0x800706ba};

// Every function here flushes stdout before it writes to stderr, so that
// the two streams keep their order when a caller merges them.

// Writes the three-line error block to stderr:
//   VBoxManage: error: <message>
//   VBoxManage: error: Details: code <SYMBOL> (0x<hex>), component <component>, interface
//   <interface>, callee nsISupports VBoxManage: error: Context: "<context>" at line <line> of file
//   <file>
// Returns EXIT_RUNTIME_ERROR, so callers can `return error_block(...)`.
int error_block(const std::string& message, const ResultCode& rc, const std::string& component,
                const std::string& interface, const std::string& context, int line,
                const std::string& file);

// "VBoxManage: error: " + message, one line on stderr.
void error_line(const std::string& message);

// The machine not found block (VBOX_E_OBJECT_NOT_FOUND, VirtualBoxWrap).
int machine_not_found(const std::string& name_or_uuid, const std::string& file, int line);
// The session-lock block (0x80bb0007, MachineWrap, LockMachine ... Write).
int session_locked(const std::string& machine_name, const std::string& file, int line);
// "Machine 'x' is not currently running" with VBOX_E_INVALID_VM_STATE.
int not_running(const std::string& machine_name, const std::string& file, int line);
// What controlvm and debugvm say of a machine whose VM process is not
// running: the one line "Machine 'x' is not currently running." with no
// result code, and the runtime-error exit status.
int not_currently_running(const std::string& machine_name);

// The service cannot be reached (exit 1):
//   VBoxManage: error: Failed to create the VirtualBox object!
//   VBoxManage: error: Code CO_E_SERVER_EXEC_FAILURE (0x80080005) - Server execution failed
//   (extended info not available) VBoxManage: error: Most likely, the VirtualBox COM server is not
//   running or failed to start.
int server_unreachable();

// The logo that goes before a usage text; empty (the default) when the
// caller asked for none with -q.
void set_logo(const std::string& logo);

// A syntax error: the logo (see set_logo), the sub-command's usage line, then
// "VBoxManage: error: <message>" (e.g. "Unknown option: --foo"); no result
// code. Returns EXIT_SYNTAX_ERROR.
int syntax_error(const std::string& usage, const std::string& message);

// A value out of range: "<message>" with E_INVALIDARG, component
// SessionMachine, interface IMachine. Returns EXIT_RUNTIME_ERROR.
int invalid_arg(const std::string& message, const std::string& context, int line,
                const std::string& file);

// The progress bar on stderr: "0%...10%...20%...30%...40%...50%...60%...70%...80%...90%...100%\n"
// when `ok`; when not, it stops at `stop_percent` ("0%...10%...90%...") and
// a line "Progress state: <SYMBOL>" follows.
void progress(bool ok = true, int stop_percent = 90, const ResultCode* rc = nullptr);

// The text with backslashes and double quotes escaped as the machine-
// readable output writes strings; the enclosing quotes are not added
// (name="<mr_quote(name)>").
std::string mr_quote(const std::string& s);

}  // namespace sim

#endif  // DRENNIK_SIM_OUTPUT_H
