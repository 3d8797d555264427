// Stands in for stowd or burrowd (by the name it was started under) in the
// supervision tests. It writes what it was given to its output, notes its
// pid in <control>/<name>.pids and then does what <control>/<name>.mode
// says: "exit0", "exit3" or "run" (until killed; the default). The control
// folder is the value of -disk for stowd and of -tunnel-discovery-addr for
// burrowd, both of which the tests choose.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

int main(int argc, char** argv) {
  std::string name = argv[0];
  name = name.substr(name.rfind('/') + 1);
  std::map<std::string, std::string> options;
  for (int i = 1; i + 1 < argc; i += 2) options[argv[i]] = argv[i + 1];
  std::string control = options[name == "stowd" ? "-disk" : "-tunnel-discovery-addr"];

  std::printf("start pid=%d args=%d\n", int(getpid()), argc - 1);
  for (const auto& [k, v] : options) std::printf("option %s=%s\n", k.c_str(), v.c_str());
  for (const char* var : {"BOX_TOKEN", "DISK_PASSWORD"}) {
    const char* v = std::getenv(var);
    if (v)
      std::printf("env %s=%s\n", var, v);
    else
      std::printf("env %s unset\n", var);
  }
  std::fflush(stdout);
  std::ofstream(control + "/" + name + ".pids", std::ios::app) << getpid() << "\n";

  std::string mode = "run";
  std::ifstream(control + "/" + name + ".mode") >> mode;
  if (mode == "exit0") return 0;
  if (mode == "exit3") return 3;
  for (;;) pause();
}
