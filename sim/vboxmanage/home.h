// The user home of the stand-in: $VBOX_USER_HOME when set, else
// $HOME/.VirtualBox. It holds the registry "VirtualBox.xml", its lock,
// "VBoxSVC.log" and the optional settings file "sim.conf".
#ifndef DRENNIK_SIM_HOME_H
#define DRENNIK_SIM_HOME_H

#include <string>

namespace sim {

// The user home directory, created (mode 0700) when missing.
std::string user_home();
// user_home() + "/" + name
std::string home_file(const std::string& name);

// Appends one line, "YYYY-MM-DD HH:MM:SS.mmm pid: text", to VBoxSVC.log.
void svc_log(const std::string& text);

// An exclusive lock on the registry (flock of "VirtualBox.xml.lock" in the
// user home), held for the life of the object. Every command takes it while
// it reads or changes the registry or a machine's settings; nobody holds it
// while waiting for a VM process. Blocks until it is free.
class RegistryLock {
  public:
    RegistryLock();
    ~RegistryLock();
    RegistryLock(const RegistryLock&) = delete;
    RegistryLock& operator=(const RegistryLock&) = delete;

  private:
    int fd_;
};

// A new random identifier, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx".
std::string new_uuid();

// The local time as VirtualBox writes it in VMStateChangeTime:
// "YYYY-MM-DDTHH:MM:SS.fffffffff" (nine fraction digits, no zone).
std::string state_time_text(double t);

// An absolute path: relative paths are taken from the working directory;
// "." and ".." parts and doubled slashes are folded. Does not follow links.
std::string absolute_path(const std::string& path);

}  // namespace sim

#endif  // DRENNIK_SIM_HOME_H
