// One VBoxManage command: what the runner spawns and what people read.
//
// A command carries names and paths from outside (the job file, the init
// data, the slot path, names VirtualBox printed), so it never reaches a
// shell: the runner spawns the tool with the argument vector given here. The
// text form is kept beside it for the trace, the replay list and the error
// reports, since people read those and replay them by hand; both come from
// the one text, so they cannot disagree.
#ifndef DRENNIK_HARNESS_VBOX_COMMAND_H
#define DRENNIK_HARNESS_VBOX_COMMAND_H

#include <string>
#include <utility>
#include <vector>

// A value (a name, a path, a text from outside) as one quoted argument of a
// command text: in double quotes, with " \\ $ and ` escaped by a backslash,
// so that the command's split (and a shell, reading the trace) takes it as
// exactly one argument whatever it holds.
std::string vbm_quote(const std::string& value);

class VBM_COMMAND {
  public:
    VBM_COMMAND() = default;
    // The arguments written out, as the replay list shows them after
    // "VBoxManage -q ": words separated by blanks, values quoted as
    // vbm_quote writes them.
    explicit VBM_COMMAND(std::string written) : text_(std::move(written)) {}

    // Appends plain words (option names, fixed values, the blanks between
    // them) as they stand.
    VBM_COMMAND& operator<<(const std::string& words) {
        text_ += words;
        return *this;
    }
    // Appends a value as one argument whatever it holds (vbm_quote).
    VBM_COMMAND& quote(const std::string& value) {
        text_ += vbm_quote(value);
        return *this;
    }

    // The arguments as written, without the tool's name.
    const std::string& text() const { return text_; }
    // The whole command as the trace, the replay list and the reports show
    // it: "VBoxManage -q " and the arguments as written.
    std::string line() const;
    // The argument vector the tool is spawned with: "VBoxManage", "-q" and
    // the words of the text. Blanks separate words, a double-quoted run
    // belongs to its word without the quotes (so "" is an empty word), and
    // inside quotes a backslash takes the next character literally when that
    // is one of " \\ $ ` (as a POSIX shell reads double quotes; vbm_quote
    // writes them so). No expansion of any kind happens, which is the point.
    std::vector<std::string> arguments() const;

  private:
    std::string text_;
};

#endif  // DRENNIK_HARNESS_VBOX_COMMAND_H
