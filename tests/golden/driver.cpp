// Golden-program driver. A case in an area folder is named by <name>.kd, a folder
// <name>/ (entry <name>/main.kd) or <name>.args. Beside it: <name>.stdout, .stderr,
// .exit (missing: empty, empty, 0), optional .stdin, and optional .args: one argument
// per line for the kelda command line, default "run" and "$FILE". In arguments $FILE is
// the entry path relative to the area folder, $DIR the area folder, and $TMP a fresh
// empty folder made for this run of the case and removed after it. A first line "@kd"
// runs the kd launcher instead; a line "@cwd=<dir>" runs in that folder of the area
// ("@cwd=$TMP": in the fresh folder); a line "@env=NAME=VALUE" sets an environment
// variable for the run ($DIR and $TMP expanded). A file area.env in the area sets
// variables for every case there, one NAME=VALUE per line (a case's own @env lines come
// after), with $DIR in the value the area folder. Outputs have the area's absolute path
// replaced by $DIR and the fresh folder's by $TMP before comparing.
//
// A file area.server names a helper started for each case of the area before the program
// (one word of its command line per line, run in the area folder; a case adds words
// with lines "@server=WORD"); its first line of output is an address that $SERVER
// stands for in arguments, in variables and in the outputs. The helper is stopped after
// the case by closing its standard input, then killed. A line "@sigint=TEXT" sends the
// program one SIGINT as soon as its standard output holds TEXT. A line "@memory=MB"
// limits the program's address space to MB mebibytes; the sanitizers' shadow memory
// cannot live under such a limit, so their builds skip the case (exit 77 when every case
// run was skipped).
//
//   golden --kelda PATH --kd PATH [--update] [--case NAME]... AREA...
//   golden --list AREA...
//
// --case runs only the named cases, each of which must exist; --list prints the case
// names of the areas, one per line. An area that does not exist or holds no case fails,
// so a misspelled or emptied area cannot pass. CTest runs each case as a test of its own
// (golden.<area>.<name>), possibly beside the others: a case must not write where
// another case reads.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

struct Outcome {
  std::string out, err;
  int status = 0;
  bool timed_out = false;
};

std::optional<std::string> slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void spit(const fs::path& p, const std::string& text) {
  std::ofstream out(p, std::ios::binary);
  out << text;
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  if (from.empty()) return s;
  size_t pos = 0;
  while ((pos = s.find(from, pos)) != std::string::npos) {
    s.replace(pos, from.size(), to);
    pos += to.size();
  }
  return s;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// Adds the variable a "NAME=VALUE" line sets, with $DIR in the value replaced.
void add_env(Env& env, const std::string& line, const std::string& dir);

Outcome run(const std::vector<std::string>& argv, const fs::path& cwd, const Env& env,
            const std::string& input, int timeout_s, const std::string& sigint_text,
            rlim_t memory_mb) {
  bool signalled = false;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe) || pipe(err_pipe)) {
    perror("pipe");
    exit(2);
  }
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) {
      close(fd);
    }
    // As from a terminal, whatever the runner of the tests ignores: cases send SIGINT.
    signal(SIGINT, SIG_DFL);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
    if (memory_mb != 0) {
      rlimit lim{memory_mb << 20, memory_mb << 20};
      if (setrlimit(RLIMIT_AS, &lim) != 0) _exit(126);
    }
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  signal(SIGPIPE, SIG_IGN);
  fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
  Outcome o;
  size_t written = 0;
  int in_fd = in_pipe[1];
  if (input.empty()) {
    close(in_fd);
    in_fd = -1;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeout_s);
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out_pipe[0], POLLIN, 0});
    if (err_open) fds.push_back({err_pipe[0], POLLIN, 0});
    if (in_fd >= 0) fds.push_back({in_fd, POLLOUT, 0});
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                    deadline - std::chrono::steady_clock::now())
                                    .count());
    if (left <= 0) {
      o.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds.data(), fds.size(), left) < 0) continue;
    for (auto& f : fds) {
      if (f.revents == 0) continue;
      if (f.fd == in_fd) {
        ssize_t n = write(in_fd, input.data() + written, input.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        if (n < 0 || written == input.size()) {
          close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        if (f.fd == out_pipe[0]) out_open = false;
        if (f.fd == err_pipe[0]) err_open = false;
        continue;
      }
      (f.fd == out_pipe[0] ? o.out : o.err).append(buf, static_cast<size_t>(n));
      if (!signalled && !sigint_text.empty() && o.out.find(sigint_text) != std::string::npos) {
        kill(pid, SIGINT);
        signalled = true;
      }
    }
  }
  if (in_fd >= 0) close(in_fd);
  close(out_pipe[0]);
  close(err_pipe[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

// A helper process the case runs beside: its pid, the write end of its standard input,
// and the address it printed first.
struct Helper {
  pid_t pid = -1;
  int in_fd = -1;
  std::string address;
};

// Starts `argv` in `cwd` and reads its first line of output (waiting at most 60 s).
std::optional<Helper> start_helper(const std::vector<std::string>& argv, const fs::path& cwd) {
  int in_pipe[2], out_pipe[2];
  if (pipe(in_pipe) || pipe(out_pipe)) return std::nullopt;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(in_pipe[0], 0);
    dup2(out_pipe[1], 1);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(in_pipe[0]);
  close(out_pipe[1]);
  fcntl(in_pipe[1], F_SETFD, FD_CLOEXEC);
  Helper h{pid, in_pipe[1], ""};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{out_pipe[0], POLLIN, 0};
    if (poll(&p, 1, 1000) <= 0) continue;
    if (read(out_pipe[0], &c, 1) != 1 || c == '\n') break;
    h.address += c;
  }
  close(out_pipe[0]);
  if (h.address.empty()) {
    close(h.in_fd);
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return std::nullopt;
  }
  return h;
}

void stop_helper(Helper& h) {
  close(h.in_fd);
  for (int i = 0; i < 50; ++i) {  // a second to leave by itself
    if (waitpid(h.pid, nullptr, WNOHANG) == h.pid) return;
    usleep(20000);
  }
  kill(h.pid, SIGKILL);
  waitpid(h.pid, nullptr, 0);
}

void add_env(Env& env, const std::string& line, const std::string& dir) {
  size_t eq = line.find('=');
  if (eq == std::string::npos || eq == 0) return;
  env.emplace_back(line.substr(0, eq), replace_all(line.substr(eq + 1), "$DIR", dir));
}

std::string first_diff(const std::string& want, const std::string& got) {
  std::istringstream a(want), b(got);
  std::string la, lb;
  for (int line = 1;; ++line) {
    bool ha = static_cast<bool>(std::getline(a, la));
    bool hb = static_cast<bool>(std::getline(b, lb));
    if (!ha && !hb) return "(differs only in the final line break)";
    if (!ha || !hb || la != lb) {
      return fmt::format("line {}:\n      want: {}\n      got:  {}", line, ha ? la : "<end>",
                         hb ? lb : "<end>");
    }
  }
}

// The cases of an area, by name; nothing when it is not a folder.
std::optional<std::set<std::string>> case_names(const fs::path& area) {
  std::error_code ec;
  if (!fs::is_directory(area, ec)) return std::nullopt;
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(area)) {
    std::string fname = e.path().filename().string();
    if (e.is_directory()) {
      if (fs::exists(e.path() / "main.kd")) names.insert(fname);
    } else if (e.path().extension() == ".kd" || e.path().extension() == ".args") {
      names.insert(e.path().stem().string());
    }
  }
  return names;
}

struct Driver {
  std::string kelda, kd;
  bool update = false;
  std::set<std::string> only;  // empty: every case
  int failures = 0, cases = 0, skipped = 0;

  void run_case(const fs::path& area, const std::string& name) {
    ++cases;
    fs::path base = area / name;
    std::vector<std::string> words = {"run", "$FILE"};
    if (auto args = slurp(base.string() + ".args")) {
      words.clear();
      std::istringstream in(*args);
      for (std::string line; std::getline(in, line);) words.push_back(line);
    }
#if defined(__SANITIZE_ADDRESS__)
    if (std::ranges::any_of(words, [](const auto& w) { return w.starts_with("@memory="); })) {
      ++skipped;
      fmt::print("skip {}: address-space limit under the sanitizers\n", base.string());
      return;
    }
#endif
    std::string entry = fs::exists(base.string() + ".kd") ? name + ".kd" : name + "/main.kd";
    std::string program = kelda;
    fs::path cwd = area;
    Env env;
    if (auto vars = slurp(area / "area.env")) {
      std::istringstream in(*vars);
      for (std::string line; std::getline(in, line);) add_env(env, line, area.string());
    }
    std::vector<std::string> server;
    if (auto cmd = slurp(area / "area.server")) {
      std::istringstream in(*cmd);
      for (std::string line; std::getline(in, line);) {
        if (!line.empty()) server.push_back(line);
      }
      for (const auto& w : words) {
        if (w.starts_with("@server=")) server.push_back(w.substr(8));
      }
    }
    std::string tmp;
    std::vector<std::string> all_words = words;
    all_words.insert(all_words.end(), server.begin(), server.end());
    for (const auto& w : all_words) {
      if (w.find("$TMP") != std::string::npos && tmp.empty()) {
        std::string tmpl = (fs::temp_directory_path() / "kelda-golden-XXXXXX").string();
        if (mkdtemp(tmpl.data()) == nullptr) {
          perror("mkdtemp");
          exit(2);
        }
        tmp = tmpl;
      }
    }
    auto expand = [&](const std::string& w) {
      return replace_all(replace_all(replace_all(w, "$FILE", entry), "$DIR", area.string()), "$TMP",
                         tmp);
    };
    std::optional<Helper> helper;
    if (!server.empty()) {
      std::vector<std::string> cmd;
      for (const auto& w : server) cmd.push_back(expand(w));
      helper = start_helper(cmd, area);
      if (!helper) {
        ++failures;
        fmt::print("FAIL {}: the helper {} did not start\n", base.string(), cmd[0]);
        return;
      }
    }
    std::string address = helper ? helper->address : "";
    auto expand_all = [&](const std::string& w) {
      return replace_all(expand(w), "$SERVER", address);
    };
    std::vector<std::string> argv;
    std::string sigint_text;
    rlim_t memory_mb = 0;
    for (const auto& w : words) {
      if (w == "@kd") {
        program = kd;
      } else if (w.starts_with("@cwd=")) {
        cwd = area / expand(w.substr(5));
      } else if (w.starts_with("@env=")) {
        add_env(env, expand_all(w.substr(5)), area.string());
      } else if (w.starts_with("@sigint=")) {
        sigint_text = w.substr(8);
      } else if (w.starts_with("@memory=")) {
        memory_mb = std::stoull(w.substr(8));
      } else if (!w.starts_with("@server=")) {
        argv.push_back(expand_all(w));
      }
    }
    argv.insert(argv.begin(), program);
    std::string input = slurp(base.string() + ".stdin").value_or("");
    Outcome o = run(argv, cwd, env, input, 120, sigint_text, memory_mb);
    if (helper) {
      stop_helper(*helper);
      o.out = replace_all(o.out, address, "$SERVER");
      o.err = replace_all(o.err, address, "$SERVER");
    }
    std::string dir = area.string();
    if (!tmp.empty()) {
      std::error_code ec;
      fs::remove_all(tmp, ec);
      o.out = replace_all(o.out, tmp, "$TMP");
      o.err = replace_all(o.err, tmp, "$TMP");
    }
    o.out = replace_all(o.out, dir, "$DIR");
    o.err = replace_all(o.err, dir, "$DIR");
    std::string status = fmt::format("{}\n", o.status);

    if (update) {
      auto put = [&](const std::string& ext, const std::string& text, const std::string& empty) {
        fs::path p = base.string() + ext;
        if (text == empty) {
          fs::remove(p);
        } else {
          spit(p, text);
        }
      };
      put(".stdout", o.out, "");
      put(".stderr", o.err, "");
      put(".exit", status, "0\n");
      return;
    }
    std::string want_out = slurp(base.string() + ".stdout").value_or("");
    std::string want_err = slurp(base.string() + ".stderr").value_or("");
    std::string want_status = slurp(base.string() + ".exit").value_or("0\n");
    std::vector<std::string> problems;
    if (o.timed_out) problems.push_back("timed out");
    if (o.out != want_out) problems.push_back("stdout " + first_diff(want_out, o.out));
    if (o.err != want_err) problems.push_back("stderr " + first_diff(want_err, o.err));
    if (status != want_status) {
      problems.push_back(fmt::format("exit status: want {}, got {}",
                                     want_status.substr(0, want_status.size() - 1), o.status));
    }
    if (!problems.empty()) {
      ++failures;
      fmt::print("FAIL {}\n", base.string());
      for (const auto& p : problems) fmt::print("    {}\n", p);
    }
  }

  void run_area(const fs::path& area) {
    auto names = case_names(area);
    if (!names || names->empty()) {
      ++failures;
      fmt::print("FAIL {}: {}\n", area.string(), names ? "no cases" : "no such area");
      return;
    }
    for (const auto& n : only) {
      if (!names->contains(n)) {
        ++failures;
        fmt::print("FAIL {}: no case {}\n", area.string(), n);
      }
    }
    for (const auto& n : *names) {
      if (only.empty() || only.contains(n)) run_case(area, n);
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  Driver d;
  std::vector<fs::path> areas;
  bool list = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--kelda" && i + 1 < argc) {
      d.kelda = fs::absolute(argv[++i]).string();
    } else if (a == "--kd" && i + 1 < argc) {
      d.kd = fs::absolute(argv[++i]).string();
    } else if (a == "--case" && i + 1 < argc) {
      d.only.insert(argv[++i]);
    } else if (a == "--update") {
      d.update = true;
    } else if (a == "--list") {
      list = true;
    } else {
      areas.push_back(fs::absolute(a));
    }
  }
  if (list && !areas.empty()) {
    int status = 0;
    for (const auto& a : areas) {
      auto names = case_names(a);
      if (!names) status = 1;
      for (const auto& n : names.value_or(std::set<std::string>{})) fmt::print("{}\n", n);
    }
    return status;
  }
  if (d.kelda.empty() || areas.empty()) {
    fmt::print(stderr,
               "usage: golden --kelda PATH --kd PATH [--update] [--case NAME]... AREA...\n"
               "       golden --list AREA...\n");
    return 2;
  }
  for (const auto& a : areas) d.run_area(a);
  fmt::print("{} cases, {} failed, {} skipped\n", d.cases, d.failures, d.skipped);
  if (d.failures != 0) return 1;
  return d.cases > 0 && d.skipped == d.cases ? 77 : 0;
}
