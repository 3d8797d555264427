// linkem: a wide-area link between two network namespaces. It attaches to one
// TUN device in each namespace and relays the IP packets between them, each
// direction shaped on its own:
//   delay=<duration>   fixed one-way delay
//   jitter=<duration>  plus or minus this much, uniformly; packets never
//                      overtake each other, so a packet waits at least as long
//                      as the one before it
//   loss=<percent>%    random loss of arriving packets
//   rate=<n>[k|m|g]bit packets leave at this rate (0: unlimited), one after
//                      another like on a wire
//   queue=<n>[k|m]     bytes that may wait for the rate before new packets are
//                      dropped (tail drop); default 100 ms at the rate, at
//                      least 64k
// and a cut that drops everything, packets already on their way included.
// Packets due within half a millisecond leave together (one wake-up each
// would cost more CPU than the relaying at 100 Mbit/s).
//
// Usage: linkem [--ab SETTINGS] [--ba SETTINGS] [--control FIFO] [--seed N]
//              NETNS_A:TUN_A NETNS_B:TUN_B
// The TUN devices must exist (ip tuntap add dev TUN mode tun) in the named
// namespaces (/var/run/netns/NETNS; an empty name is linkem's own). --ab shapes
// what goes from A to B, --ba the way back. The control FIFO takes lines
//   ab SETTINGS | ba SETTINGS | both SETTINGS | cut | restore | stats
// and SIGUSR1 cuts the link, SIGUSR2 restores it. SIGINT or SIGTERM end it;
// it then prints what it passed and dropped on standard error.
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/signalfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int64_t kSecond = 1'000'000'000;
constexpr size_t kMaxPacket = 65536;
// Packets due this close to now leave together: one wake-up per packet at
// 100 Mbit/s would cost more CPU than the relaying itself.
constexpr int64_t kSlack = 500'000;

int64_t Now() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * kSecond + ts.tv_nsec;
}

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "linkem: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

struct Settings {
  int64_t delay = 0;   // ns
  int64_t jitter = 0;  // ns
  double loss = 0;     // 0..1
  uint64_t rate = 0;   // bits per second, 0: unlimited
  uint64_t queue = 0;  // bytes, 0: the default for the rate
};

// A number with a unit from the table, e.g. "20ms" with {{"ms", 1e6}, ...}.
std::optional<double> Scaled(const std::string& text, std::initializer_list<std::pair<const char*, double>> units) {
  char* end = nullptr;
  double v = std::strtod(text.c_str(), &end);
  if (end == text.c_str() || v < 0) return std::nullopt;
  std::string unit(end);
  for (const auto& [name, scale] : units)
    if (unit == name) return v * scale;
  return std::nullopt;
}

// Applies "key=value ..." to s; false (and s untouched) on a bad word.
bool Parse(const std::string& text, Settings& s) {
  Settings next = s;
  std::istringstream words(text);
  for (std::string word; words >> word;) {
    auto eq = word.find('=');
    if (eq == std::string::npos) return false;
    std::string key = word.substr(0, eq), value = word.substr(eq + 1);
    std::optional<double> v;
    if (key == "delay" || key == "jitter") {
      v = Scaled(value, {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}});
      if (v) (key == "delay" ? next.delay : next.jitter) = int64_t(*v);
    } else if (key == "loss") {
      v = Scaled(value, {{"%", 0.01}, {"", 1}});
      if (v && *v > 1) v.reset();
      if (v) next.loss = *v;
    } else if (key == "rate") {
      v = Scaled(value, {{"bit", 1}, {"kbit", 1e3}, {"mbit", 1e6}, {"gbit", 1e9}, {"", 1}});
      if (v) next.rate = uint64_t(*v);
    } else if (key == "queue") {
      v = Scaled(value, {{"", 1}, {"k", 1024}, {"m", 1 << 20}});
      if (v) next.queue = uint64_t(*v);
    }
    if (!v) return false;
  }
  s = next;
  return true;
}

struct Packet {
  int64_t due;
  std::vector<char> data;
};

// One way through the link: what arrives on `in` leaves on `out`.
struct Direction {
  explicit Direction(const char* n) : name(n) {}
  const char* name;
  int in = -1, out = -1;
  Settings s;
  std::deque<Packet> line;  // in order of leaving, which is the order of arriving
  int64_t wireFree = 0;     // when the rate limiter has sent what it accepted
  int64_t lastDue = 0;
  uint64_t passed = 0, bytes = 0, lost = 0, queueDrops = 0, cutDrops = 0, refused = 0;

  uint64_t QueueLimit() const {
    if (s.queue) return s.queue;
    return std::max<uint64_t>(64 * 1024, s.rate / 8 / 10);
  }
};

struct Link {
  Direction ab{"a->b"};
  Direction ba{"b->a"};
  bool cut = false;
  std::mt19937_64 rng{std::random_device{}()};

  // Takes one packet that arrived at d.in at `now`.
  void Arrive(Direction& d, const char* data, size_t len, int64_t now) {
    if (cut) {
      d.cutDrops++;
      return;
    }
    if (d.s.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < d.s.loss) {
      d.lost++;
      return;
    }
    int64_t sent = now;
    if (d.s.rate) {
      int64_t start = std::max(now, d.wireFree);
      auto waiting = uint64_t(double(start - now) * double(d.s.rate) / 8 / kSecond);
      if (waiting + len > d.QueueLimit()) {
        d.queueDrops++;
        return;
      }
      d.wireFree = start + int64_t(double(len) * 8 * kSecond / double(d.s.rate));
      sent = d.wireFree;
    }
    int64_t due = sent + d.s.delay;
    if (d.s.jitter) due += std::uniform_int_distribution<int64_t>(-d.s.jitter, d.s.jitter)(rng);
    due = std::max({due, d.lastDue, now});
    d.lastDue = due;
    d.line.push_back({due, std::vector<char>(data, data + len)});
  }

  // Writes out every packet whose time has come.
  void Leave(Direction& d, int64_t now) {
    while (!d.line.empty() && d.line.front().due <= now + kSlack) {
      const auto& p = d.line.front();
      // What the far side's kernel does not take is lost, as on a wire.
      if (write(d.out, p.data.data(), p.data.size()) == ssize_t(p.data.size())) {
        d.passed++;
        d.bytes += p.data.size();
      } else {
        d.refused++;
      }
      d.line.pop_front();
    }
  }

  void Cut(bool on) {
    cut = on;
    if (!on) return;
    for (auto* d : {&ab, &ba}) {
      d->cutDrops += d->line.size();
      d->line.clear();
      d->wireFree = d->lastDue = 0;
    }
  }

  void PrintStats() const {
    for (const auto* d : {&ab, &ba}) {
      std::fprintf(stderr,
                   "linkem %s: %llu packets (%llu bytes) passed, %llu lost, %llu dropped by the queue, %llu by "
                   "cuts, %llu refused by the far side\n",
                   d->name, (unsigned long long)d->passed, (unsigned long long)d->bytes, (unsigned long long)d->lost,
                   (unsigned long long)d->queueDrops, (unsigned long long)d->cutDrops, (unsigned long long)d->refused);
    }
  }

  void Command(const std::string& line) {
    std::istringstream in(line);
    std::string verb, rest;
    in >> verb;
    std::getline(in, rest);
    bool ok = true;
    if (verb == "ab") {
      ok = Parse(rest, ab.s);
    } else if (verb == "ba") {
      ok = Parse(rest, ba.s);
    } else if (verb == "both") {
      ok = Parse(rest, ab.s) && Parse(rest, ba.s);
    } else if (verb == "cut") {
      Cut(true);
    } else if (verb == "restore") {
      Cut(false);
    } else if (verb == "stats") {
      PrintStats();
    } else if (!verb.empty()) {
      ok = false;
    }
    if (!ok) std::fprintf(stderr, "linkem: ignored control line: %s\n", line.c_str());
  }
};

// Opens the TUN device `name` in the network namespace `ns` ("" for ours).
int OpenTun(const std::string& ns, const std::string& name) {
  int home = -1;
  if (!ns.empty()) {
    home = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    int target = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (home < 0 || target < 0 || setns(target, CLONE_NEWNET) != 0) Die("entering network namespace " + ns);
    close(target);
  }
  int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) Die("opening /dev/net/tun");
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) Die("attaching to TUN device " + name + " in namespace '" + ns + "'");
  if (home >= 0) {
    if (setns(home, CLONE_NEWNET) != 0) Die("returning to our network namespace");
    close(home);
  }
  return fd;
}

void Usage() {
  std::fputs(
      "usage: linkem [--ab SETTINGS] [--ba SETTINGS] [--control FIFO] [--seed N] NETNS_A:TUN_A NETNS_B:TUN_B\n"
      "SETTINGS: \"delay=10ms jitter=2ms loss=0.1% rate=100mbit queue=256k\"\n",
      stderr);
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  Link link;
  std::string control;
  std::vector<std::string> ends;
  for (int i = 1; i < argc; i++) {
    std::string arg = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage();
      return argv[++i];
    };
    if (arg == "--ab" || arg == "--ba") {
      if (!Parse(value(), arg == "--ab" ? link.ab.s : link.ba.s)) Usage();
    } else if (arg == "--control") {
      control = value();
    } else if (arg == "--seed") {
      link.rng.seed(std::strtoull(value().c_str(), nullptr, 10));
    } else if (arg.find(':') != std::string::npos && ends.size() < 2) {
      ends.push_back(arg);
    } else {
      Usage();
    }
  }
  if (ends.size() != 2) Usage();
  int tun[2];
  for (int i = 0; i < 2; i++) {
    auto colon = ends[i].find(':');
    tun[i] = OpenTun(ends[i].substr(0, colon), ends[i].substr(colon + 1));
  }
  link.ab.in = link.ba.out = tun[0];
  link.ba.in = link.ab.out = tun[1];

  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGUSR1, SIGUSR2}) sigaddset(&signals, s);
  sigprocmask(SIG_BLOCK, &signals, nullptr);
  int sigfd = signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
  int timer = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  // Opened for writing too, so that the FIFO never reads as ended between writers.
  int ctl = control.empty() ? -1 : open(control.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (sigfd < 0 || timer < 0 || (!control.empty() && ctl < 0)) Die("setting up");
  int ep = epoll_create1(EPOLL_CLOEXEC);
  for (int fd : {tun[0], tun[1], sigfd, timer, ctl}) {
    if (fd < 0) continue;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) Die("epoll");
  }

  std::vector<char> buf(kMaxPacket);
  std::string pending;  // a control line not yet ended
  int64_t armed = -1;
  for (bool running = true; running;) {
    epoll_event events[8];
    int n = epoll_wait(ep, events, 8, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      Die("epoll_wait");
    }
    for (int e = 0; e < n; e++) {
      int fd = events[e].data.fd;
      if (fd == tun[0] || fd == tun[1]) {
        Direction& d = fd == tun[0] ? link.ab : link.ba;
        // A bounded batch, so that one busy direction does not starve the other.
        for (int k = 0; k < 64; k++) {
          ssize_t len = read(fd, buf.data(), buf.size());
          if (len <= 0) break;
          link.Arrive(d, buf.data(), size_t(len), Now());
        }
      } else if (fd == sigfd) {
        signalfd_siginfo si;
        while (read(sigfd, &si, sizeof si) == sizeof si) {
          if (si.ssi_signo == SIGUSR1) link.Cut(true);
          else if (si.ssi_signo == SIGUSR2) link.Cut(false);
          else running = false;
        }
      } else if (fd == timer) {
        uint64_t expirations;
        (void)!read(timer, &expirations, sizeof expirations);
        armed = -1;
      } else if (fd == ctl) {
        char chunk[1024];
        for (ssize_t len; (len = read(ctl, chunk, sizeof chunk)) > 0;) pending.append(chunk, size_t(len));
        for (size_t nl; (nl = pending.find('\n')) != std::string::npos; pending.erase(0, nl + 1))
          link.Command(pending.substr(0, nl));
        if (pending.size() > 4096) pending.clear();
      }
    }
    int64_t now = Now();
    link.Leave(link.ab, now);
    link.Leave(link.ba, now);
    // The timer wakes us for the next packet due on either side.
    int64_t next = -1;
    for (const auto* d : {&link.ab, &link.ba})
      if (!d->line.empty() && (next < 0 || d->line.front().due < next)) next = d->line.front().due;
    if (next >= 0 && next != armed) {
      itimerspec its{};
      its.it_value.tv_sec = time_t(next / kSecond);
      its.it_value.tv_nsec = long(next % kSecond);
      if (timerfd_settime(timer, TFD_TIMER_ABSTIME, &its, nullptr) != 0) Die("timerfd_settime");
      armed = next;
    }
  }
  link.PrintStats();
  for (int fd : {tun[0], tun[1], sigfd, timer, ctl, ep})
    if (fd >= 0) close(fd);
  return 0;
}
