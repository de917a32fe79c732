/*
 * Builds a new project on disk: the manifest, a hello-world entry file, an ignore rule, an agent
 * primer and, on request, an editor hook that typechecks after edits. `agents_md` puts together
 * the primer from a fixed head, a stdlib inventory supplied by the caller and a fixed tail.
 * `scaffold_files` turns the choices into a list of relative paths and their texts, and
 * `new_project` creates the directories and writes that list in order, reporting to the two given
 * streams. Nothing is written when the name already exists.
 */
#include "project/scaffold.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "project/files.h"
#include "project/toml_edit.h"
#include "support/text.h"
#include "support/version.h"

namespace kelda {
namespace fs = std::filesystem;
namespace {

// The head ends with the opening marker of the generated section, so whatever `agents_md` appends
// next lands inside it.
constexpr std::string_view kAgentsHead = R"md(# Writing kelda (agent primer)

kelda is a statically typed, interpreted language with Go's discipline,
and CPython's ecosystem. Source files end in `.kd`. Run a program with `kd file.kd`;
type-check it with `kelda check` (no argument inside a project: it checks the project's
`src/main.kd` and everything it imports). The whole program is checked before any of it
runs, so a run never stops halfway on a type error. Read the checker's messages: they
name the fix, often as the exact command to run.

## Shape of a program

```kelda
import (
    "error"
    py "torch"
)

struct Config {
    lr float
    epochs int
}

fn train(cfg Config) (float, error?) {
    w := check torch.zeros(3, requires_grad: true)
    loss := 0.0
    for epoch := range cfg.epochs {
        l := check (w * 2.0).sum()
        check l.backward()
        with torch.no_grad() {
            check w.sub_(check w.grad * cfg.lr)
        }
        loss = check float(l.item())
        printf("epoch %d loss %.3f\n", epoch, loss)
    }
    return loss, none
}

fn main() (error?) {
    cfg := Config{lr: 0.1, epochs: 3}
    loss, err := train(cfg)
    if err != none {
        return error.wrap(err, "training failed")
    }
    printf("final loss %.4f\n", loss)
    return none
}
```

## Syntax deltas from Go

- Imports: `import "math"` or a factored block `import ( "math" py "json" )`, one per
  line. `kelda imports` adds missing standard-library imports, drops unused ones and
  sorts the block.
- `x := 1` declares, `x = 2` assigns. There is no `var`, no semicolons, and one
  statement per line.
- `for` is the only loop: `for { }`, `for cond { }`, `for i := range 10 { }`,
  `for i, x := range xs { }`, `for k, v := range m { }`, `for i, c := range "text" { }`.
  `range` covers integers, lists, maps, strings and Python iterables.
- No parentheses around conditions: `if x > 0 { }`.
- Lists: `[1, 2, 3]` or `[]int{}`; maps: `map[str]int{"a": 1}`.
- Option types `T?` hold a value or `none`; `if x != none { }` narrows `x` to `T` inside.
- Struct literals name every field: `Config{lr: 0.1, epochs: 3}`.
- No ternary, no `while`, no `++`. Strings concatenate with `+`.

## Errors (the part that is not Python)

Errors are values, and dropping one is a compile error. A fallible function ends its
result list with `error?`: `fn load(path str) (str, error?)`. Handle an error by
destructuring two names (`text, err := load(p)` then `if err != none { ... }`), or
propagate it with `check load(p)`, which returns the error from the enclosing function.
A bare call of a fallible function as a statement must be wrapped: `check save(p)`.
Make errors with `error.new("text")`, add context with `error.wrap(err, "while loading")`,
and read the text with `err.msg`. Handle errors where something can be done about them;
elsewhere, `check` them upwards.

## The py bridge (the part that is not Go)

`import py "numpy"` binds the real Python module as a value of type `py`. A chain of
Python operations (calls, attributes, items, operators) is one fallible unit typed
`(py, error?)` and must be consumed: by `check`, by a two-name destructure
(`v, err := np.array(xs)`), or by a conversion. Keyword arguments pass through:
`np.linspace(0, 1, num: 5)`. `@` is matrix multiplication, and `check` binds tighter
than binary operators, so `check a.T @ check b` needs each operand checked. Comparisons
on py values give py. `for x := range obj` iterates any Python iterable; `obj.attr = v`
and `obj[k] = v` assign into Python objects; `with obj { }` runs a context manager.
Convert back with `int(x)`, `float(x)`, `bool(x)`, `str(x)` or `[]int(x)` (each fallible).
In a project, every `import py` module must be declared in kelda.toml with
`kelda py add <package>` (use `--module` when the import name differs from the package);
Python standard-library modules need no declaration.

## Copy model

Scalars, strings, structs and tuples are copied on assignment and when passed to or
returned from functions. Lists, maps, functions and py values are references: a change
through one name is seen through every other. Closures capture variables by reference.

## Gotchas, in the order they will bite

1. `append` is pure: it returns the longer list, so write `xs = append(xs, v)`.
2. Reading a map gives `V?`: `n := m["k"]` is an `int?`, narrow it before use.
3. Multi-values cannot be stored or nested: destructure `a, b := f()` at once.
4. `==` on lists, maps and structs is a compile error; compare fields, or use
   `contains` for membership.
5. `check` needs an enclosing function whose results end in `error?`.
6. Strings are immutable; indexing `s[i]` yields a one-character string; slices are
   `s[lo:hi]`.

## Builtins and stdlib

<!-- BEGIN GENERATED: stdlib inventory -->
)md";

// The tail starts with the closing marker; everything after it is fixed prose.
constexpr std::string_view kAgentsTail = R"md(<!-- END GENERATED -->

Notes: `clone` copies one level, so a cloned list of lists shares the inner lists.
`os.env` returns an option (`str?`). Durations are `int` nanoseconds, written with the
time constants: `2 * time.second`. `time.sleep` wakes early when its ctx ends. `regex`
is of the RE2 family (linear time, no backreferences). `flag` failures are error values
whose text carries the usage. Program arguments (`os.args`) and standard input
(`os.readline`) live in `os`.

Several files: `import "util.kd"` binds the sibling file as module `util`; only
Capitalized top-level names are visible across modules (`util.Parse`).

The normative reference is `language-spec.md`; `tests/golden/` holds a corpus of
programs with their exact output.
)md";

// The primer has `kelda check`, run with no argument inside a project, start from this
// `src/main.kd`.
constexpr std::string_view kMain = "fn main() {\n    print(\"hello, kelda\")\n}\n";

// Registers the hook script as a command run after every Write or Edit tool use. The script's path
// is quoted so that a project directory containing spaces still runs.
constexpr std::string_view kSettings = R"json({
  "hooks": {
    "PostToolUse": [
      {
        "matcher": "Write|Edit",
        "hooks": [
          {
            "type": "command",
            "command": "kd \"$CLAUDE_PROJECT_DIR/.claude/hooks/kelda-check.kd\""
          }
        ]
      }
    ]
  }
}
)json";

// The hook reads the tool event as JSON on standard input and acts only on a `.kd` path. It walks
// up from that file's directory to the filesystem root looking for kelda.toml: if it finds one, it
// checks the whole project, otherwise just the file. Missing keys, or a check that cannot start or
// takes more than 30 seconds, end it quietly. A failing check copies its output to standard error
// and exits with 2.
constexpr std::string_view kHook =
    R"kd(// PostToolUse hook: typecheck after every .kd edit, feed diagnostics back.
import "file"
import py "sys"
import py "json"
import py "os"
import py "subprocess"

fn main() (error?) {
    raw := check str(sys.stdin.read())
    d := check json.loads(raw)
    ti, tierr := d["tool_input"]
    if tierr != none {
        return none
    }
    pathv, perr := ti["file_path"]
    if perr != none {
        return none
    }
    path := check str(pathv)
    if !path.has_suffix(".kd") {
        return none
    }
    // inside a project, check the whole program from its entrypoint; a
    // lone module file has no main and cannot be checked standalone
    workdir := check str(os.path.dirname(os.path.abspath(path)))
    cmd := ["kelda", "check", path]
    probe := workdir
    for {
        if file.exists(probe + "/kelda.toml") {
            cmd = ["kelda", "check"]
            break
        }
        parent := check str(os.path.dirname(probe))
        if parent == probe {
            break
        }
        probe = parent
    }
    // no kelda on PATH or a wedged check: stay out of the way
    r, rerr := subprocess.run(cmd, cwd: workdir, capture_output: true, text: true, timeout: 30)
    if rerr != none {
        return none
    }
    rc := check int(r.returncode)
    if rc != 0 {
        check sys.stderr.write(check str(r.stdout) + check str(r.stderr))
        check sys.stderr.flush()
        // exit 2 returns stderr to the agent as blocking feedback
        check os._exit(2)
    }
    return none
}
)kd";

// The Python version of a new project's pin: the one this toolchain embeds.
constexpr std::string_view kPython = "3.10";

}  // namespace

// Plain concatenation with no separator, so an inventory that does not end in a newline leaves the
// end marker on its last line.
std::string agents_md(std::string_view inventory) {
  std::string text(kAgentsHead);
  text += inventory;
  text += kAgentsTail;
  return text;
}

// Paths are relative and use '/', and `new_project` picks out the hook files by their ".claude/"
// prefix, so both hook entries must keep it.
std::vector<ScaffoldFile> scaffold_files(std::string_view name, bool claude_hook,
                                         std::string_view inventory) {
  std::vector<ScaffoldFile> files;
  // Written as text rather than through `manifest_text`. Each value goes through `toml_string`,
  // the pin names this toolchain's version, and there is no [py-deps] table until the first `kelda
  // py add`.
  files.push_back(
      {"kelda.toml", fmt::format("[project]\nname = {}\npython = {}\nkelda = {}\n",
                                 toml_string(name), toml_string(kPython), toml_string(kVersion))});
  // Only src/ is made up front by `new_project`, so a new top-level subdirectory here would need
  // its own `create_directories` call.
  files.push_back({"src/main.kd", std::string(kMain)});
  // Keeps .kelda/, where provisioning puts the venv, the lock file and the sync marker, out of
  // version control.
  files.push_back({".gitignore", ".kelda/\n"});
  files.push_back({"AGENTS.md", agents_md(inventory)});
  // Holds only a reference to AGENTS.md, so the primer exists in one copy.
  files.push_back({"CLAUDE.md", "@AGENTS.md\n"});
  // With the flag off, neither hook file is listed and no .claude directory is made.
  if (claude_hook) {
    files.push_back({".claude/settings.json", std::string(kSettings)});
    files.push_back({".claude/hooks/kelda-check.kd", std::string(kHook)});
  }
  return files;
}

int new_project(const std::string& name, bool claude_hook, std::string_view inventory,
                std::FILE* out, std::FILE* err) {
  struct stat st {};
  // lstat does not follow links, so a dangling link or a plain file named like the project also
  // stops the command, before anything is created.
  if (::lstat(name.c_str(), &st) == 0) {
    fmt::print(err, "error: {} already exists\n", name);
    return 1;
  }
  fs::path dir(name);
  // Turns an errno into the system's message on `err` and exit status 1.
  auto fail = [err](int code) {
    fmt::print(err, "error: {}\n", os_error_text(code));
    return 1;
  };
  // No directory has an empty name; joined to one, the files would land in the
  // working directory, over whatever project is there.
  if (name.empty()) return fail(ENOENT);
  std::error_code ec;
  // Makes the project directory and src/ in one call.
  fs::create_directories(dir / "src", ec);
  if (ec) return fail(ec.value());
  // The files are written in list order, and the first failure returns at once, leaving the
  // directories and any files already written in place.
  for (const ScaffoldFile& f : scaffold_files(name, claude_hook, inventory)) {
    // Runs for each of the two hook files; the second call finds the directories present and does
    // nothing.
    if (f.path.starts_with(".claude/")) {
      fs::create_directories(dir / ".claude" / "hooks", ec);
      if (ec) return fail(ec.value());
    }
    // `replace_file` reports an errno, which `fail` turns into text.
    if (auto w = replace_file(dir / f.path, f.text); !w) return fail(w.error());
  }
  // The summary names the top-level entries created, and without the hook a tip shows the flag
  // that adds it.
  if (claude_hook) {
    fmt::print(out, "created {}/ (kelda.toml, src/main.kd, AGENTS.md, .claude/)\n", name);
  } else {
    fmt::print(out, "created {}/ (kelda.toml, src/main.kd, AGENTS.md)\n", name);
    fmt::print(out,
               "tip: --claude-hook adds a Claude Code hook that typechecks after every edit\n");
  }
  // 0 only after every file was written.
  return 0;
}

}  // namespace kelda
