// The rewrite commands as a user runs them: the real kelda executable on real files in a
// temporary directory. What check mode lists and the error lines it prints are golden
// cases (tests/golden/fmt); these tests cover what writes: which files change, links,
// permission bits, and that a failure leaves every file as it was. Cases about files
// the user cannot read or write run kelda as the unprivileged user "nobody" when the
// tests run as root, since root may read and write anything.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace kelda {
namespace {

constexpr uid_t kNobody = 65534;

struct Outcome {
  std::string out, err;
  int status = -1;
};

// Runs kelda with `args` in `cwd`, as `uid` when given (the tests must be root then).
Outcome kelda(const std::vector<std::string>& args, const fs::path& cwd,
              std::optional<uid_t> uid = std::nullopt) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    for (int fd : {out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) close(fd);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    if (uid && (setgid(*uid) != 0 || setuid(*uid) != 0)) _exit(125);
    std::vector<char*> argv{const_cast<char*>(KELDA_BIN)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  close(out_pipe[1]);
  close(err_pipe[1]);
  Outcome o;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_fds = 2;
  char buf[4096];
  while (open_fds > 0 && poll(fds, 2, 30000) > 0) {
    for (auto& f : fds) {
      if (f.fd < 0 || f.revents == 0) continue;
      ssize_t n = read(f.fd, buf, sizeof buf);
      if (n <= 0) {
        close(f.fd);
        f.fd = -1;
        --open_fds;
        continue;
      }
      (f.fd == out_pipe[0] ? o.out : o.err).append(buf, static_cast<size_t>(n));
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return o;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void write_file(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// Every entry below `dir` with its contents (directories and links by kind), so a test
// can say exactly what changed.
std::map<std::string, std::string> snapshot(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e :
       fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied)) {
    std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink()) {
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    } else if (e.is_directory()) {
      out[rel] = "<dir>";
    } else if (e.is_regular_file()) {
      out[rel] = read_file(e.path());
    } else {
      out[rel] = "<special>";
    }
  }
  return out;
}

constexpr std::string_view kMessy = "fn main() {\nprint( 1 )\n}\n";
constexpr std::string_view kTidy = "fn main() {\n    print(1)\n}\n";

class Rewrite : public testing::Test {
 protected:
  fs::path dir;

  void SetUp() override {
    std::string templ = (fs::temp_directory_path() / "kelda-rewrite-XXXXXX").string();
    ASSERT_NE(mkdtemp(templ.data()), nullptr);
    dir = templ;
  }
  void TearDown() override {
    open_up(dir);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  // Gives back every permission below `p` (directories before their entries).
  static void open_up(const fs::path& p) {
    std::error_code ec;
    if (fs::is_symlink(p, ec)) return;
    fs::permissions(p, fs::perms::all, ec);
    if (!fs::is_directory(p, ec)) return;
    for (const auto& e : fs::directory_iterator(p, ec)) open_up(e.path());
  }

  // The user whose permissions matter: "nobody" under root, else ourselves.
  std::optional<uid_t> unprivileged() {
    if (getuid() != 0) return std::nullopt;
    fs::permissions(dir, fs::perms::all);  // nobody must reach the files
    return kNobody;
  }
};

TEST_F(Rewrite, RewritesOnlyFilesThatChangeAndPrintsNothing) {
  write_file(dir / "a.kd", kMessy);
  write_file(dir / "b.kd", kTidy);
  write_file(dir / "notes.txt", kMessy);
  struct stat before {};
  ASSERT_EQ(stat((dir / "b.kd").c_str(), &before), 0);

  Outcome o = kelda({"fmt", "."}, dir);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "");
  auto want = std::map<std::string, std::string>{{"a.kd", std::string(kTidy)},
                                                 {"b.kd", std::string(kTidy)},
                                                 {"notes.txt", std::string(kMessy)}};
  EXPECT_EQ(snapshot(dir), want);  // and no temporary file is left
  struct stat after {};
  ASSERT_EQ(stat((dir / "b.kd").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);  // an unchanged file is not even rewritten
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A file named explicitly is processed whatever its extension.
  o = kelda({"fmt", "notes.txt"}, dir);
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(read_file(dir / "notes.txt"), kTidy);
}

// Files are transformed on several threads; what is printed follows the path order.
TEST_F(Rewrite, ReportsInPathOrderAcrossManyFiles) {
  std::string want_out, want_err;
  for (int i = 0; i < 300; ++i) {
    std::string name = fmt::format("d{}/f{}.kd", i % 7, i);
    if (i % 3 == 0) {
      write_file(dir / name, kTidy);
    } else if (i % 3 == 1) {
      write_file(dir / name, kMessy);
    } else {
      write_file(dir / name, "fn main() {\n    (\n}\n");
    }
  }
  std::vector<std::string> names;
  for (int i = 0; i < 300; ++i) names.push_back(fmt::format("./d{}/f{}.kd", i % 7, i));
  std::sort(names.begin(), names.end());  // the same as path order here: one "/" in each
  for (const std::string& n : names) {
    int i = std::stoi(n.substr(n.find("/f") + 2));
    if (i % 3 == 1) want_out += n + "\n";
    if (i % 3 == 2) want_err += "error: " + n + ":3:1: expected expression\n";
  }
  Outcome o = kelda({"fmt", "--check", "."}, dir);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, want_out);
  EXPECT_EQ(o.err, want_err);
}

TEST_F(Rewrite, WritesThroughLinksAndKeepsPermissionBits) {
  write_file(dir / "real" / "x.kd", kMessy);
  fs::permissions(dir / "real" / "x.kd", fs::perms::owner_read | fs::perms::owner_write |
                                             fs::perms::group_read | fs::perms::others_exec);
  fs::create_directories(dir / "work");
  fs::create_symlink("../real/x.kd", dir / "work" / "link.kd");

  Outcome o = kelda({"fmt", "work/link.kd"}, dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_TRUE(fs::is_symlink(dir / "work" / "link.kd"));
  EXPECT_EQ(read_file(dir / "real" / "x.kd"), kTidy);
  EXPECT_EQ(fs::status(dir / "real" / "x.kd").permissions(),
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_exec);
  auto want = std::map<std::string, std::string>{{"real", "<dir>"},
                                                 {"real/x.kd", std::string(kTidy)},
                                                 {"work", "<dir>"},
                                                 {"work/link.kd", "-> ../real/x.kd"}};
  EXPECT_EQ(snapshot(dir), want);
}

TEST_F(Rewrite, ImportsRewritesInPlace) {
  write_file(dir / "m.kd", "import \"os\"\nfn main() {\n    print(math.pi)\n}\n");
  Outcome o = kelda({"imports", "m.kd"}, dir);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_file(dir / "m.kd"), "import \"math\"\n\nfn main() {\n    print(math.pi)\n}\n");
}

// Files that cannot be read or written are reported one per line; everything else is
// still processed, and nothing that failed is touched.
TEST_F(Rewrite, FilesThatCannotBeReadOrWrittenAreReportedAndLeftAlone) {
  auto user = unprivileged();
  write_file(dir / "good.kd", kMessy);
  write_file(dir / "locked.kd", kMessy);  // unreadable
  write_file(dir / "readonly.kd", kMessy);
  write_file(dir / "sealed" / "inner.kd", kMessy);  // its directory is read-only
  write_file(dir / "broken.kd", "fn main() {\n    x := 1 +\n}\n");
  write_file(dir / "closed" / "hidden.kd", kMessy);  // its directory cannot be listed
  ASSERT_EQ(mkfifo((dir / "pipe.kd").c_str(), 0666), 0);
  for (const char* f : {"good.kd", "readonly.kd", "sealed/inner.kd", "broken.kd"}) {
    fs::permissions(dir / f, user ? fs::perms::owner_read | fs::perms::group_read |
                                        fs::perms::others_read | fs::perms::others_write
                                  : fs::perms::owner_read | fs::perms::owner_write);
  }
  fs::permissions(dir / "good.kd", fs::perms::all);
  fs::permissions(dir / "readonly.kd",
                  fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  fs::permissions(dir / "locked.kd", fs::perms::none);
  fs::permissions(dir / "closed", fs::perms::none);
  fs::permissions(dir / "sealed", fs::perms::owner_read | fs::perms::owner_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
  auto before = snapshot(dir);

  Outcome o = kelda({"fmt", "good.kd", "locked.kd", "readonly.kd", "sealed/inner.kd", "broken.kd",
                     "pipe.kd", "missing.kd", "closed"},
                    dir, user);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "error: closed: Permission denied (os error 13)\n"
            "error: broken.kd:3:1: expected expression\n"
            "error: locked.kd: Permission denied (os error 13)\n"
            "error: missing.kd: No such file or directory (os error 2)\n"
            "error: pipe.kd: not a regular file\n"
            "error: readonly.kd: Permission denied (os error 13)\n"
            "error: sealed/inner.kd: Permission denied (os error 13)\n");
  auto after = snapshot(dir);
  EXPECT_EQ(after["good.kd"], kTidy);
  after["good.kd"] = before["good.kd"];
  EXPECT_EQ(after, before);  // nothing else changed, and no temporary file was left
}

TEST_F(Rewrite, ProjectWithoutPathsRewritesItsSourceTree) {
  write_file(dir / "kelda.toml", "[project]\nname = \"p\"\n");
  write_file(dir / "src" / "main.kd", kMessy);
  write_file(dir / "src" / "lib" / "util.kd", kMessy);
  write_file(dir / "scripts" / "tool.kd", kMessy);  // outside src/: not the project's source

  Outcome o = kelda({"fmt", "--check"}, dir / "src" / "lib");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.out, fmt::format("{0}/src/lib/util.kd\n{0}/src/main.kd\n", dir.string()));
  o = kelda({"fmt"}, dir / "src" / "lib");
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(read_file(dir / "src" / "main.kd"), kTidy);
  EXPECT_EQ(read_file(dir / "src" / "lib" / "util.kd"), kTidy);
  EXPECT_EQ(read_file(dir / "scripts" / "tool.kd"), kMessy);
}

TEST_F(Rewrite, ProjectWithoutSourceTreeOrNoProjectFails) {
  write_file(dir / "p" / "kelda.toml", "[project]\nname = \"p\"\n");
  Outcome o = kelda({"fmt"}, dir / "p");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err,
            fmt::format("error: {}/p/src: No such file or directory (os error 2)\n", dir.string()));

  fs::create_directories(dir / "loose");
  o = kelda({"imports"}, dir / "loose");
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "error: no paths given and no kelda project found\n");
}

}  // namespace
}  // namespace kelda
