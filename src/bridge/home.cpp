#include "bridge/home.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "support/env.h"
#include "support/text.h"

extern char** environ;

namespace kelda::bridge {
namespace {

struct Ran {
  int status;
  std::string out;
};

// A child started with empty standard input, standard output to a pipe and standard
// error discarded.
struct Started {
  pid_t pid;
  int out;
};

std::optional<Started> start_captured(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t acts;
  posix_spawn_file_actions_init(&acts);
  posix_spawn_file_actions_addopen(&acts, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&acts, fds[1], 1);
  posix_spawn_file_actions_addopen(&acts, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid;
  int rc;
  {
    EnvLock env;  // the search reads PATH, and the child `environ`, until it execs
    rc = ::posix_spawnp(&pid, args[0], &acts, nullptr, args.data(), environ);
  }
  posix_spawn_file_actions_destroy(&acts);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  return Started{pid, fds[0]};
}

// Reads the child's output to its end and waits for it.
Ran finish_captured(Started child) {
  Ran r{0, {}};
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(child.out, buf, sizeof buf);
    if (n > 0) {
      r.out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(child.out);
  int status = 0;
  while (::waitpid(child.pid, &status, 0) < 0 && errno == EINTR) {
  }
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// Runs argv as start_captured does; none when it cannot be started.
std::optional<Ran> run_captured(const std::vector<std::string>& argv) {
  auto child = start_captured(argv);
  if (!child) return std::nullopt;
  return finish_captured(*child);
}

// The next line of `text` from `at`, without its line feed and a carriage return
// before it; none past the end.
std::optional<std::string_view> next_line(std::string_view text, size_t& at) {
  if (at >= text.size()) return std::nullopt;
  size_t nl = text.find('\n', at);
  size_t end = nl == std::string_view::npos ? text.size() : nl;
  std::string_view line = text.substr(at, end - at);
  at = nl == std::string_view::npos ? text.size() : nl + 1;
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

bool is_dir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string_view trim(std::string_view s) {
  const char* space = " \t\n\r\f\v";
  size_t b = s.find_first_not_of(space);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(space) - b + 1);
}

}  // namespace

bool home_has_stdlib(std::string_view home, std::string_view version) {
  return is_dir(fmt::format("{}/lib/python{}/encodings", home, version));
}

namespace {

std::vector<std::string> probe_argv(const std::string& command) {
  return {command, "-c",
          "import sys; print('%d.%d' % sys.version_info[:2]); print(sys.base_prefix)"};
}

// The home a probe's run names, when it qualifies.
std::optional<std::string> home_from_probe(const std::optional<Ran>& ran,
                                           std::string_view version) {
  if (!ran || ran->status != 0) return std::nullopt;
  std::string out = utf8_lossy(ran->out);
  size_t at = 0;
  auto first = next_line(out, at);
  if (!first || *first != version) return std::nullopt;
  auto home = next_line(out, at);
  // An empty line would name the working directory: no home.
  if (!home || home->empty() || !home_has_stdlib(*home, version)) return std::nullopt;
  return std::string(*home);
}

}  // namespace

std::optional<std::string> find_python_home(const std::string& command, std::string_view version) {
  return home_from_probe(run_captured(probe_argv(command)), version);
}

std::optional<std::string> venv_base_home(const std::string& venv, std::string_view version) {
  int fd = ::open((venv + "/pyvenv.cfg").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string cfg;
  char buf[4096];
  ssize_t n;
  while (cfg.size() < 65536 && (n = ::read(fd, buf, sizeof buf)) > 0) {
    cfg.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  std::optional<std::string_view> bin, release;
  size_t at = 0;
  while (auto line = next_line(cfg, at)) {
    size_t eq = line->find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = trim(line->substr(0, eq)), value = trim(line->substr(eq + 1));
    if (key == "home") bin = value;
    if (key == "version" || key == "version_info") release = value;
  }
  if (!bin || !release) return std::nullopt;
  if (*release != version && !release->starts_with(fmt::format("{}.", version))) {
    return std::nullopt;
  }
  // `home` is the directory of the base interpreter, normally <prefix>/bin.
  std::string_view prefix = *bin;
  while (prefix.size() > 1 && prefix.back() == '/') prefix.remove_suffix(1);
  if (prefix.ends_with("/bin")) prefix.remove_suffix(4);
  if (prefix.empty() || !home_has_stdlib(prefix, version)) return std::nullopt;
  return utf8_lossy(prefix);
}

HomeChoice discover_home(std::string_view version, std::string_view fallback,
                         const std::optional<std::string>& venv) {
  if (auto preset = env_get("PYTHONHOME")) {
    if (preset->empty()) return {};
    return {std::move(*preset), false};
  }
  // A project's environment names its base installation itself; asking it costs no
  // process, where each probe below starts an interpreter (or a launcher in front of one).
  if (venv) {
    if (auto home = venv_base_home(*venv, version)) return {std::move(home), false};
  }
  // Both interpreters are asked at once (a version manager's launcher can take a tenth
  // of a second to answer); the first in order that qualifies wins.
  std::string commands[] = {fmt::format("python{}", version), "python3"};
  std::optional<Started> probes[2];
  for (int i = 0; i < 2; ++i) probes[i] = start_captured(probe_argv(commands[i]));
  std::optional<std::string> found;
  for (auto& probe : probes) {
    if (!probe) continue;
    Ran ran = finish_captured(*probe);
    if (!found) found = home_from_probe(ran, version);
  }
  if (found) return {std::move(found), false};
  auto uv = run_captured({"uv", "python", "find", std::string(version)});
  if (uv && uv->status == 0) {
    std::string found(trim(utf8_lossy(uv->out)));
    if (!found.empty()) {
      if (auto home = find_python_home(found, version)) return {std::move(home), false};
    }
  }
  if (!fallback.empty() && home_has_stdlib(fallback, version))
    return {std::string(fallback), false};
  return {std::nullopt, true};
}

std::string no_home_warning(std::string_view version) {
  return fmt::format(
      "warning: no CPython {} found on PATH or via uv; the py bridge needs its standard "
      "library. If startup fails below, install one: uv python install {}",
      version, version);
}

std::vector<std::string> venv_site_packages(const std::string& venv) {
  std::vector<std::string> found;
  std::string lib = venv + "/lib";
  DIR* d = ::opendir(lib.c_str());
  if (d == nullptr) return found;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string sp = fmt::format("{}/{}/site-packages", lib, name);
    if (is_dir(sp)) found.push_back(utf8_lossy(sp));
  }
  ::closedir(d);
  return found;
}

std::optional<std::string> venv_search_path(const std::string& venv, const char* current) {
  std::vector<std::string> dirs = venv_site_packages(venv);
  if (dirs.empty()) return std::nullopt;
  std::string path = fmt::format("{}", fmt::join(dirs, ":"));
  if (current != nullptr && *current != '\0' && utf8_valid(current)) {
    path = fmt::format("{}:{}", path, current);
  }
  return path;
}

bool path_within(std::string_view path, std::string_view dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.remove_suffix(1);
  if (!path.starts_with(dir)) return false;
  if (path.size() == dir.size() || dir == "/") return true;
  return path[dir.size()] == '/';
}

}  // namespace kelda::bridge
