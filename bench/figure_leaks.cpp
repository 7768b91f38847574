// The `leaks` figure of pipeline_bench (its options: pipeline_bench.cpp).

#include <iterator>
#include <string_view>
#include <utility>

#include "pipeline_common.hpp"

namespace pipeline_bench {

// Three counts read from /proc: this process's open descriptors and threads, and its child
// processes.
struct Snapshot {
  std::size_t fds = 0, threads = 0, children = 0;
};

// Every call passes the fake services' pid as except, since that child runs for the whole figure.
Snapshot snapshot(pid_t except) {
  return {count_entries("/proc/self/fd"), count_entries("/proc/self/task"),
          child_processes(except).size()};
}

// What a kept socket is: its line in /proc/self/net (by inode), a TCP connection named after the
// fake it reaches; else the plain target.
std::string socket_peer(const std::string& target, const Services& services) {
  // Anything not naming a socket, such as a file or a pipe, comes back unchanged.
  const std::size_t open = target.find("socket:[");
  if (open == std::string::npos) return target;
  // The inode is what lies between 'socket:[' (8 characters) and the next ']', e.g. 12345 from
  // socket:[12345].
  const std::string inode = target.substr(open + 8, target.find(']', open) - open - 8);
  // The inode's column in each table, counted from 0.
  for (const auto& [table, column] : {std::pair{"tcp", 9}, {"tcp6", 9}, {"udp", 9}, {"unix", 6}}) {
    std::ifstream in(fmt::format("/proc/self/net/{}", table));
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      std::istringstream words(line);
      std::vector<std::string> fields{std::istream_iterator<std::string>(words),
                                      std::istream_iterator<std::string>()};
      // Skips lines too short to reach the column or holding another inode; the first matching
      // line, searching tcp, tcp6, udp, then unix, names the socket.
      if (static_cast<int>(fields.size()) <= column || fields[column] != inode) continue;
      if (std::string_view(table) == "unix") {
        // Type 0001 is a stream socket, 0002 a datagram one; no path: unnamed (a socketpair).
        return fmt::format("{} (unix {}, {})", target, fields[4] == "0001" ? "stream" : "datagram",
                           fields.size() > 7 ? fields[7] : "unnamed");
      }
      const std::string& remote = fields[2];
      // rem_address is hex address:port, so a field ending in :1F90 gives port 0x1F90 = 8080; the
      // state in fields[3] is printed in hex as the table holds it.
      const auto port =
          static_cast<std::uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
      const char* fake = port == services.stt_port    ? "the speech-to-text fake"
                         : port == services.chat_port ? "the chat fake"
                                                      : "another port";
      return fmt::format("{} ({} to port {}, {}, state {})", target, table, port, fake, fields[3]);
    }
  }
  return target + " (in no table of /proc/self/net)";
}

int leaks(int argc, char** argv) {
  const long jobs = arg_long(argc, argv, "--jobs", 100);
  TempTree tmp;
  const fs::path home = tmp.home(), media = tmp.media();
  // A one-second clip (1/60 of a minute), copied jobs + 1 times so the warm-up job and each
  // measured job have a file of their own: 100 jobs give v000 to v100.
  make_video(media / "base.mkv", 1.0 / 60.0, "64x48", 5, "32k");
  for (long k = 0; k <= jobs; ++k) {
    fs::copy_file(media / "base.mkv", media / fmt::format("v{:03}.mkv", k));
  }
  Services services(0, 0, 3);
  set_environment(home, services, std::nullopt);
  write_config(home, false);

  // Taken before the engine exists, to show what the engine itself adds.
  const Snapshot start = snapshot(services.pid());
  const std::vector<std::string> start_fds = fd_targets();
  EventLog recorder;
  auto engine = make_engine(home, recorder);
  std::jthread worker = start_job_worker(engine);
  enqueue(*engine, media / "v000.mkv", false, false);  // warm-up: first HTTP use and the like
  wait_jobs(recorder, 1);
  while (!list_jobs(*engine).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An empty job list plus 200 ms lets the first job's resources settle into the warm baseline
  // that the measured jobs are held to.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const Snapshot warm = snapshot(services.pid());
  std::vector<std::string> warm_fds = fd_targets();
  // Named now: the sockets are closed once the engine goes.
  for (std::string& f : warm_fds) f = socket_peer(f, services);

  const auto t0 = SteadyClock::now();
  for (long k = 1; k <= jobs; ++k)
    enqueue(*engine, media / fmt::format("v{:03}.mkv", k), false, false);
  // The count includes the warm-up job's Finished event, hence jobs + 1.
  wait_jobs(recorder, static_cast<std::size_t>(jobs) + 1);
  while (!list_jobs(*engine).empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Give the worker its hand-over (joining the extraction-ahead thread) before counting.
  Snapshot after = snapshot(services.pid());
  // Up to 100 polls 20 ms apart, about 2 s, until no count exceeds the warm one; if some still do,
  // the last snapshot is reported as it stands.
  for (int i = 0; i < 100 && (after.fds > warm.fds || after.threads > warm.threads ||
                              after.children > warm.children);
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    after = snapshot(services.pid());
  }
  const double took = seconds_since(t0, SteadyClock::now());
  // Assigning an empty jthread requests stop and joins the worker; the engine goes after it, and
  // the snapshot shows what both leave behind.
  worker = {};
  engine.reset();
  const Snapshot stopped = snapshot(services.pid());

  std::printf("%ld jobs in %.1f s (after one warm-up job)\n", jobs, took);
  std::printf("                 fds  threads  children\n");
  std::printf("before engine  %5zu  %7zu  %8zu\n", start.fds, start.threads, start.children);
  std::printf("after warm-up  %5zu  %7zu  %8zu\n", warm.fds, warm.threads, warm.children);
  std::printf("after %3ld jobs %5zu  %7zu  %8zu\n", jobs, after.fds, after.threads, after.children);
  std::printf("worker stopped %5zu  %7zu  %8zu\n", stopped.fds, stopped.threads, stopped.children);
  if (warm.fds != start.fds) {
    std::printf("descriptors opened by the first job and kept (not per job):\n");
    for (const auto& f : warm_fds) {
      // Entries are matched by their text up to the first space.
      const std::string fd = f.substr(0, f.find(' '));
      const bool old_one =
          std::any_of(start_fds.begin(), start_fds.end(),
                      [&](const std::string& g) { return g.substr(0, g.find(' ')) == fd; });
      if (!old_one) std::printf("  %s\n", f.c_str());
    }
  }
  if (after.fds != warm.fds) {
    std::printf("descriptors after warm-up:\n");
    for (const auto& f : warm_fds) std::printf("  %s\n", f.c_str());
    std::printf("descriptors now:\n");
    for (const auto& f : fd_targets()) std::printf("  %s\n", f.c_str());
  }
  // Descriptors and threads may end below the warm counts but not above, and any child left counts
  // as a leak; exit code 1 reports it.
  const bool clean = after.fds <= warm.fds && after.threads <= warm.threads && after.children == 0;
  std::printf("leaks after %ld jobs: %s\n", jobs, clean ? "none" : "YES");
  return clean ? 0 : 1;
}

}  // namespace pipeline_bench
