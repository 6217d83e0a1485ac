// KvFile: the stand-in's own file format for its registry and machine files.
// One "key=value" a line, in order; the value escapes "\\" as "\\\\" and a
// line feed as "\\n". Lists are written as numbered keys ("attach.0.port").
#ifndef DRENNIK_SIM_KVFILE_H
#define DRENNIK_SIM_KVFILE_H

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace sim {

class KvFile {
  public:
    // Reads `path`. Returns false when the file cannot be read (a missing
    // file is an empty KvFile and true when `missing_ok`). A line that was
    // cut (no final line feed) or garbled (no "=", an unknown escape) is
    // skipped; a key given twice keeps its last value.
    bool load(const std::string& path, bool missing_ok = false);
    // Writes to a temporary file beside `path`, fsyncs and renames it over
    // `path`, so that a reader or a killed writer never leaves a cut file.
    // The temporary name holds the process (and thread) id, so concurrent
    // writers never share one. False on any failure (the temporary is
    // removed, `path` untouched).
    bool save(const std::string& path) const;

    // Empty string when the key is absent.
    std::string get(const std::string& key, const std::string& def = "") const;
    long long get_int(const std::string& key, long long def = 0) const;
    double get_double(const std::string& key, double def = 0) const;
    bool get_bool(const std::string& key, bool def = false) const;  // "1"/"0"
    bool has(const std::string& key) const;

    // Replaces the value of an existing key in place, or appends the key.
    void set(const std::string& key, const std::string& value);
    void set_int(const std::string& key, long long v);
    void set_double(const std::string& key, double v);  // exact round trip ("%.17g")
    void set_bool(const std::string& key, bool v);

    const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }
    void clear() {
        entries_.clear();
        index_.clear();
    }

  private:
    const std::string* find(const std::string& key) const;

    std::vector<std::pair<std::string, std::string>> entries_;
    // Position of each key in entries_, so that a machine file of a few
    // hundred keys loads without quadratic look-ups.
    std::unordered_map<std::string, size_t> index_;
};

}  // namespace sim

#endif  // DRENNIK_SIM_KVFILE_H
