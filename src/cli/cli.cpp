/*
 * Parses the kelda command line with CLI11 and dispatches to the subcommand handlers, returning
 * the process exit status. Grammar binds each subcommand's options to fields of a Cli and records
 * the chosen command through parse-complete callbacks. kelda_main rejects an unknown first word,
 * marks run's trailing arguments, reverses the words for CLI11, then parses. Usage problems print
 * a usage line for the deepest selected command and return 2; failures inside a command return 1.
 */
#include "cli/cli.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <iostream>
#include <optional>

#include "cli/project_cmd.h"
#include "cli/rewrite.h"
#include "driver/pipeline.h"
#include "driver/repl.h"
#include "project/manifest.h"
#include "stdlib/install.h"
#include "support/text.h"
#include "support/version.h"
#include "tools/format.h"
#include "tools/imports.h"

namespace kelda {
namespace {

enum class Cmd { Run, Check, Test, Fmt, Imports, New, Repl, Py };
enum class PyCmd { Add };

// What the command line asked for, filled by CLI11.
struct Cli {
  std::optional<Cmd> cmd;  // absent for the `help` subcommands
  PyCmd py_cmd = PyCmd::Add;
  std::optional<std::string> file;
  std::vector<std::string> args;  // run's trailing program arguments
  std::vector<std::string> paths;
  std::optional<unsigned> jobs;
  bool check = false;
  std::string name;
  bool claude_hook = false;
  std::string package;
  std::optional<std::string> module;
  std::vector<std::string> help_topic;
};

struct Grammar {
  CLI::App app{"the kelda language", "kelda"};
  CLI::App* run = nullptr;
  CLI::App* check = nullptr;
  CLI::App* test = nullptr;
  CLI::App* fmt = nullptr;
  CLI::App* imports = nullptr;
  CLI::App* new_ = nullptr;
  CLI::App* repl = nullptr;
  CLI::App* py = nullptr;
  CLI::App* py_add = nullptr;
  CLI::App* help = nullptr;
  CLI::App* py_help = nullptr;

  // Options bind to fields of c by reference, so c must outlive the parse; kelda_main declares c
  // before the Grammar.
  explicit Grammar(Cli& c) {
    app.set_version_flag("-V,--version", fmt::format("kelda {}", kVersion), "Print version");
    app.require_subcommand(1);

    run = app.add_subcommand("run",
                             "Typecheck and run a program (defaults to the project's src/main.kd)");
    // Each selectable subcommand records its Cmd only once its own parse completes, so cmd names
    // the subcommand the words actually reached.
    auto selects = [&c](CLI::App* sub, Cmd cmd) {
      sub->parse_complete_callback([&c, cmd] { c.cmd = cmd; });
    };
    selects(run, Cmd::Run);
    run->add_option("FILE", c.file)->type_name("");
    run->add_option("ARGS", c.args)->type_name("");

    check = app.add_subcommand("check", "Typecheck only (defaults to the project's src/main.kd)");
    check->add_option("FILE", c.file)->type_name("");
    selects(check, Cmd::Check);

    test = app.add_subcommand("test",
                              "Run Test functions in *_test.kd files (defaults to the project)");
    test->add_option("PATHS", c.paths)->type_name("");
    test->add_option("-j,--jobs", c.jobs,
                     "Parallel test workers (default: one per core; 1 serializes)")
        ->type_name("JOBS");
    selects(test, Cmd::Test);

    fmt = app.add_subcommand(
        "fmt", "Rewrite source in the one true style (defaults to the project's src/)");
    fmt->add_option("PATHS", c.paths)->type_name("");
    fmt->add_flag("--check", c.check,
                  "List unformatted files and exit nonzero instead of rewriting");
    selects(fmt, Cmd::Fmt);

    imports = app.add_subcommand(
        "imports", "Organize imports: add missing stdlib, drop unused, sort, then fmt");
    imports->add_option("PATHS", c.paths)->type_name("");
    imports->add_flag("--check", c.check,
                      "List files needing changes and exit nonzero instead of rewriting");
    selects(imports, Cmd::Imports);

    new_ = app.add_subcommand("new", "Scaffold a new project");
    new_->add_option("NAME", c.name)->type_name("")->required();
    new_->add_flag("--claude-hook", c.claude_hook,
                   "Also install a Claude Code hook that typechecks after every edit");
    selects(new_, Cmd::New);

    repl = app.add_subcommand("repl", "Interactive session");
    selects(repl, Cmd::Repl);

    py = app.add_subcommand("py", "Python dependency management");
    py->require_subcommand(1);
    py_add = py->add_subcommand("add", "Declare a Python dependency and sync the environment");
    py_add->add_option("PACKAGE", c.package)->type_name("")->required();
    py_add
        ->add_option("--module", c.module,
                     "Import name this package satisfies when the two differ (mlflow-skinny "
                     "provides mlflow)")
        ->type_name("MODULE");
    // py add sets both fields in one comma expression, because Cmd::Py alone does not say which py
    // action ran.
    py_add->parse_complete_callback([&c] { c.cmd = Cmd::Py, c.py_cmd = PyCmd::Add; });
    py_help =
        py->add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    py_help->add_option("COMMAND", c.help_topic)->type_name("")->type_name("");

    help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)");
    help->add_option("COMMAND", c.help_topic)->type_name("");
  }
};

// run's ARGS are trailing: after FILE, the first further word starts them and every
// word after it (even one beginning with "-") is a program argument. CLI11 has no such
// mode, so a "--" is inserted before that first word.
void mark_trailing_args(std::vector<std::string>& args) {
  // For example, ["run", "prog.kd", "a", "-b"] becomes ["run", "prog.kd", "--", "a", "-b"], so -b
  // reaches the program. If the word after FILE starts with "-", nothing is inserted and that word
  // is parsed as a run option.
  if (args.empty() || args[0] != "run") return;
  size_t i = 1;
  while (i < args.size() && args[i].starts_with("-") && args[i] != "--") ++i;
  if (i >= args.size() || args[i] == "--") return;  // options only, or an explicit separator
  size_t first_arg = i + 1;                         // args[i] is FILE
  if (first_arg < args.size() && !args[first_arg].starts_with("-")) {
    args.insert(args.begin() + static_cast<long>(first_arg), "--");
  }
}

// get_subcommands() with no filter lists only the subcommands that were parsed. This follows the
// first selected one down to the innermost, and the error then shows that command's usage.
CLI::App* deepest_selected(CLI::App* app) {
  for (CLI::App* sub : app->get_subcommands()) return deepest_selected(sub);
  return app;
}

// Joins the names from the root down, giving for example "kelda py add" for py's add subcommand.
std::string command_path(const CLI::App* app) {
  std::string path = app->get_name();
  for (const CLI::App* p = app->get_parent(); p != nullptr; p = p->get_parent()) {
    path = p->get_name() + " " + path;
  }
  return path;
}

// Prints the message together with the usage of `at`, then returns 2, the status for any bad
// command line.
int usage_error(CLI::App* at, std::string message) {
  auto formatter = std::make_shared<CLI::Formatter>();
  std::string usage = formatter->make_usage(at, command_path(at));
  // "The following argument..." reads "error: the following argument..."; a value
  // name such as "NAME is required" keeps its capitals.
  if (message.size() > 1 && !std::isupper(static_cast<unsigned char>(message[1]))) {
    message[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(message[0])));
  }
  fmt::print(stderr, "error: {}\n{}\nFor more information, try '--help'.\n", message, usage);
  return 2;
}

// The subcommand a word names among `app`'s, if any.
CLI::App* find_sub(CLI::App* app, const std::string& word) {
  // The empty filter lists every subcommand, parsed or not, so a name can be found before parsing
  // or without it.
  for (CLI::App* sub : app->get_subcommands({})) {
    if (sub->get_name() == word) return sub;
  }
  return nullptr;
}

// `help [COMMAND]...` under `base`.
int print_help_of(CLI::App* base, const std::vector<std::string>& topic) {
  // Walks the topic words down from base; under the app, the topic ["py", "add"] reaches add. A
  // word that names no subcommand, or that names help, is a usage error reported at the last
  // command reached.
  CLI::App* target = base;
  for (const auto& word : topic) {
    CLI::App* next = find_sub(target, word);
    if (next == nullptr || next->get_name() == "help") {
      return usage_error(target, fmt::format("unrecognized subcommand '{}'", word));
    }
    target = next;
  }
  const CLI::App* parent = target->get_parent();
  // The help is printed with the parent's command path so that the usage line reads in full, and
  // the call returns 0.
  std::cout << target->help(parent == nullptr ? "" : command_path(parent)) << std::flush;
  return 0;
}

// run chooses between running with the program arguments and only typechecking; either result goes
// through report, which yields the status.
int run_cmd(const Cli& c, bool run) {
  auto entry = resolve_entry(c.file);
  if (!entry) {
    fmt::print(stderr, "error: {}\n", entry.error());
    return 1;
  }
  return report(run ? run_with(*entry, c.args, true) : check_source(*entry));
}

}  // namespace

std::expected<std::string, std::string> resolve_entry(const std::optional<std::string>& file) {
  // A given file is returned as is, without checking that it exists. Only the project default,
  // src/main.kd under the root Project::find returns, is checked with stat.
  if (file) return *file;
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  if (ec) return std::unexpected(fmt::format("cannot read cwd: {}", os_error_text(ec.value())));
  auto root = Project::find(cwd);
  if (!root) {
    return std::unexpected(
        std::string("no file given and no kelda project found (no kelda.toml in this or any parent "
                    "directory)"));
  }
  std::string entry = (*root / "src" / "main.kd").string();
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("no file given and project entrypoint {} is missing", entry));
  }
  return entry;
}

int kelda_main(std::vector<std::string> args) {
  Cli c;
  Grammar g(c);
  // With no words at all, the full help goes to stderr and the status is 2, as for other usage
  // errors.
  if (args.empty()) {
    std::cerr << g.app.help() << std::flush;
    return 2;
  }
  // An unknown first word is caught here, before mark_trailing_args or CLI11 can read it some
  // other way. A leading "-" is left to CLI11 as a top-level flag such as --version.
  if (!args[0].starts_with("-") && find_sub(&g.app, args[0]) == nullptr) {
    return usage_error(&g.app, fmt::format("unrecognized subcommand '{}'", args[0]));
  }
  mark_trailing_args(args);
  std::reverse(args.begin(), args.end());  // CLI11 consumes the vector from the back
  try {
    g.app.parse(args);
  } catch (const CLI::CallForHelp& e) {
    return g.app.exit(e, std::cout, std::cerr);
  } catch (const CLI::CallForVersion& e) {
    return g.app.exit(e, std::cout, std::cerr);
  } catch (const CLI::ParseError& e) {
    // Other parse failures are reported at the deepest subcommand selected so far.
    return usage_error(deepest_selected(&g.app), e.what());
  }

  // Help subcommands set no Cmd, so they are checked before cmd is; py help looks up its topics
  // under py.
  if (g.py_help->parsed()) return print_help_of(g.py, c.help_topic);
  if (g.help->parsed()) return print_help_of(&g.app, c.help_topic);
  if (!c.cmd) return usage_error(&g.app, "a subcommand is required");
  switch (*c.cmd) {
    case Cmd::Run: return run_cmd(c, true);
    case Cmd::Check: return run_cmd(c, false);
    case Cmd::Test: return test_command(c.paths, c.jobs.value_or(0), stdout, stderr);
    case Cmd::Fmt: return rewrite_cmd(c.paths, c.check, fmt_source);
    case Cmd::Imports:
      stdlib::install();  // the organizer reads the modules' names and struct types
      return rewrite_cmd(c.paths, c.check, organize_source);
    case Cmd::New: return new_command(c.name, c.claude_hook);
    case Cmd::Repl: return run_repl();
    case Cmd::Py:
      switch (c.py_cmd) {
        case PyCmd::Add: return py_add_command(c.package, c.module);
      }
  }
  // This is reached only if a Cmd or PyCmd value has no case above.
  return 1;
}

}  // namespace kelda
