#!/usr/bin/env bash
# Project scenarios through the command line: `bash scenarios.sh NAME` runs scenario_NAME
# in a fresh temporary directory. KELDA and KD name the executables; UV_BIN is the
# directory of the stand-in resolver, put first on PATH. Every call of the stand-in is
# logged, so a scenario can tell which tool runs a command made.
set -u
T=$(mktemp -d)
trap 'chmod -R u+w "$T" 2>/dev/null; rm -rf "$T"' EXIT
cd "$T" || exit 1
BIN=$(dirname "$KELDA")
export PATH="$BIN:$UV_BIN:$PATH"
export UV_STANDIN_LOG="$T/uv.log"
unset PYTHONPATH PYTHONHOME
FAILED=0

# run CMD...: runs it, keeping its standard output, standard error and exit status.
run() {
  "$@" >"$T/out" 2>"$T/err"
  STATUS=$?
}
fail() {
  echo "FAIL: $*" >&2
  FAILED=1
}
# expect WHAT WANT: compares the last run's stdout, stderr or status, or the uv log
# (which is then emptied), with WANT exactly. The log leaves out the runtime's search
# for a Python home ("python find"), which is not provisioning's.
expect() {
  local got
  case "$1" in
    out) got=$(cat "$T/out") ;;
    err) got=$(cat "$T/err") ;;
    status) got=$STATUS ;;
    uv) got=$(grep -v '^python find' "$T/uv.log" 2>/dev/null); rm -f "$T/uv.log" ;;
  esac
  if [[ "$got" != "$2" ]]; then
    fail "$1 differs"
    diff <(printf '%s\n' "$2") <(printf '%s\n' "$got") >&2
  fi
}
expect_file() {
  if [[ "$(cat "$1")" != "$2" ]]; then
    fail "$1 differs"
    diff <(printf '%s\n' "$2") "$1" >&2
  fi
}

COMPILE="pip compile --python-version 3.10 --no-header -"
VENV="venv .kelda/venv --python 3.10"
sync_call() { echo "pip sync --python $PWD/.kelda/venv/bin/python kelda.lock"; }

# A project importing the fixture package greet-kit under its module name.
greet_project() {
  mkdir -p "$1/src"
  printf '[project]\nname = "%s"\npython = "3.10"\n' "$1" >"$1/kelda.toml"
  cat >"$1/src/main.kd" <<'EOF'
import py "greet_kit"

fn main() (error?) {
    print(check str(greet_kit.hello("kelda")), check str(greet_kit.VERSION))
    return none
}
EOF
}

scenario_new_then_run() {
  run "$KELDA" new demo
  expect status 0
  expect out $'created demo/ (kelda.toml, src/main.kd, AGENTS.md)\ntip: --claude-hook adds a Claude Code hook that typechecks after every edit'
  expect_file demo/kelda.toml $'[project]\nname = "demo"\npython = "3.10"\nkelda = "0.2.1"'
  [[ $(wc -c <demo/src/main.kd) -eq 40 ]] || fail "main.kd is not 40 bytes"
  expect_file demo/.gitignore ".kelda/"
  expect_file demo/CLAUDE.md "@AGENTS.md"
  [[ -e demo/.claude ]] && fail ".claude made without --claude-hook"
  cd demo && run "$KELDA" run
  expect out "hello, kelda"
  expect status 0
  cd src && run "$KD" main.kd
  expect out "hello, kelda"
  cd "$T" || return
  expect uv ""

  run "$KELDA" new demo
  expect status 1
  expect err "error: demo already exists"
  : >plain
  run "$KELDA" new plain
  expect err "error: plain already exists"
  expect_file plain ""

  run "$KELDA" new a/b/c --claude-hook
  expect out "created a/b/c/ (kelda.toml, src/main.kd, AGENTS.md, .claude/)"
  [[ -f a/b/c/.claude/settings.json && -f a/b/c/.claude/hooks/kelda-check.kd ]] ||
    fail "hook files missing"
  expect_file a/b/c/.claude/settings.json '{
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
}'
  cd a/b/c && run "$KELDA" check .claude/hooks/kelda-check.kd
  expect status 0
  cd "$T" || return

  run "$KELDA" new $'say "hi"\\\n'
  expect status 0
  expect_file $'say "hi"\\\n/kelda.toml' \
    $'[project]\nname = "say \\"hi\\"\\\\\\n"\npython = "3.10"\nkelda = "0.2.1"'
  cd $'say "hi"\\\n' && run "$KELDA" run
  expect out "hello, kelda"
  cd "$T" || return

  run "$KELDA" new ""
  expect status 1
  expect err "error: No such file or directory (os error 2)"
  [[ -e kelda.toml || -e src ]] && fail "an empty name wrote into the working directory"

  run "$KELDA" new "$T/abs"
  expect out "created $T/abs/ (kelda.toml, src/main.kd, AGENTS.md)"$'\n'"tip: --claude-hook adds a Claude Code hook that typechecks after every edit"
}

# The primer's inventory is generated from the library's signature table; a member added
# or removed there must show here.
scenario_primer_inventory() {
  run "$KELDA" new demo
  local inv
  inv=$(sed -n '/^<!-- BEGIN GENERATED: stdlib inventory -->$/,/^<!-- END GENERATED -->$/p' \
    demo/AGENTS.md)
  expect_file <(printf '%s\n' "$inv") '<!-- BEGIN GENERATED: stdlib inventory -->
Builtins: `print`, `printf`, `sprintf`, `len`, `charcode`, `char`, `append`, `clone`
(spec chapter 14; str, list, and map methods in 14.9).

Modules (plain `import "name"`, spec chapter 15):

- `error`: new, wrap
- `math`: abs, ceil, cos, e, exp, floor, ln, log, max, min, pi, pow, round, sin, sqrt, tan
- `file`: append, exists, glob, list, mkdir, modified, read, remove, write
- `ctx`: background, interrupt, timeout
- `test`: eq, err, neq, skip
- `http`: get, post, request, stream
- `gpu`: lock, shared, trylock, unlock
- `time`: clock, hour, microsecond, millisecond, minute, nanosecond, now, parts, second, sleep
- `os`: args, env, readline, workdir
- `regex`: compile
- `flag`: get, parse, toggle, value
- `proc`: attach, exec, run, start
<!-- END GENERATED -->'
  for heading in "# Writing kelda (agent primer)" "## Shape of a program" \
    "## Syntax deltas from Go" "## Errors (the part that is not Python)" \
    "## The py bridge (the part that is not Go)" "## Copy model" \
    "## Gotchas, in the order they will bite" "## Builtins and stdlib"; do
    grep -qxF "$heading" demo/AGENTS.md || fail "primer lacks $heading"
  done
}

# The hook program, fed an edit event as Claude Code sends it.
scenario_claude_hook() {
  run "$KELDA" new demo --claude-hook
  cd demo || return
  local hook="$PWD/.claude/hooks/kelda-check.kd"
  event() { printf '{"tool_name": "Edit", "tool_input": {"file_path": "%s"}}' "$1"; }
  printf 'fn main() {\n    print(nope)\n}\n' >src/main.kd
  event "$PWD/src/main.kd" >"$T/event"
  run "$KD" "$hook" <"$T/event"
  expect status 2
  expect out ""
  expect err "error: main.kd:2:11: undefined: nope"
  printf 'fn main() {\n    print("ok")\n}\n' >src/main.kd
  run "$KD" "$hook" <"$T/event"
  expect status 0
  expect err ""
  # Outside a project the edited file alone is checked.
  mkdir "$T/loose" && printf 'fn main() {\n    print(gone)\n}\n' >"$T/loose/one.kd"
  event "$T/loose/one.kd" >"$T/event"
  run "$KD" "$hook" <"$T/event"
  expect status 2
  expect err "error: one.kd:2:11: undefined: gone"
  for quiet in '{"tool_name": "Bash"}' '{"tool_input": {}}' \
    '{"tool_input": {"file_path": "/x/notes.md"}}'; do
    run "$KD" "$hook" <<<"$quiet"
    expect status 0
    expect err ""
  done
}

scenario_add_and_run() {
  greet_project demo
  cd demo || return
  run "$KD" src/main.kd
  expect status 1
  expect err 'error: import py "greet_kit": not declared in kelda.toml; run: kelda py add greet_kit'
  expect uv ""
  run "$KELDA" py add greet-kit
  expect status 0
  expect out "added greet-kit; lock and env updated"
  expect uv "$COMPILE"$'\n'"$VENV"$'\n'"$(sync_call)"
  expect_file kelda.toml $'[project]\nname = "demo"\npython = "3.10"\n\n[py-deps]\ngreet-kit = "*"'
  [[ $(head -1 kelda.lock) =~ ^#\ kelda-manifest:\ [0-9]+$ ]] || fail "lock stamp"
  [[ $(cat .kelda/synced) =~ ^3\.10:[0-9]+$ ]] || fail "sync marker"
  run "$KD" src/main.kd
  expect out "HELLO, KELDA! 2.0.0"
  expect status 0
  # Nothing changed: no tool runs.
  run "$KELDA" run
  expect out "HELLO, KELDA! 2.0.0"
  run "$KELDA" check
  expect status 0
  expect uv ""
  # Adding again re-resolves and keeps a version written by hand.
  sed -i 's/greet-kit = "\*"/greet-kit = "==1.0.0"/' kelda.toml
  run "$KELDA" py add greet-kit
  expect status 0
  grep -qxF 'greet-kit = "==1.0.0"' kelda.toml || fail "version lost"
  expect uv "$COMPILE"$'\n'"$VENV"$'\n'"$(sync_call)"
  run "$KD" src/main.kd
  expect out "hello, kelda 1.0.0"
  # A module name for a package whose import name differs.
  printf 'import py "skinny"\n\nfn main() (error?) {\n    print(check int(skinny.answer()))\n    return none\n}\n' >src/main.kd
  run "$KELDA" py add skinny-tools --module skinny
  expect status 0
  grep -qxF 'skinny-tools = { module = "skinny", version = "*" }' kelda.toml || fail "module"
  run "$KELDA" run
  expect out "42"
}

# The lifecycle: what each change of the manifest, the lock or .kelda/ makes the next run do.
scenario_lifecycle() {
  greet_project demo
  cd demo || return
  run "$KELDA" py add greet-kit
  rm -f "$T/uv.log"
  # The project name and the kelda pin are not part of the stamp.
  sed -i 's/name = "demo"/name = "renamed"\nkelda = "0.2.1"/' kelda.toml
  run "$KD" src/main.kd
  expect out "HELLO, KELDA! 2.0.0"
  expect uv ""
  # A new version resolves anew and rebuilds the environment.
  sed -i 's/greet-kit = "\*"/greet-kit = "<2"/' kelda.toml
  run "$KD" src/main.kd
  expect out "hello, kelda 1.0.0"
  expect uv "$COMPILE"$'\n'"$VENV"$'\n'"$(sync_call)"
  # Without .kelda/ the environment is made from the lock as it is.
  rm -rf .kelda
  run "$KD" src/main.kd
  expect out "hello, kelda 1.0.0"
  expect uv "$VENV"$'\n'"$(sync_call)"
  # A marker of another lock: rebuilt, not re-resolved.
  echo -n "3.10:1" >.kelda/synced
  run "$KD" src/main.kd
  expect out "hello, kelda 1.0.0"
  expect uv "$VENV"$'\n'"$(sync_call)"
  # An environment that is a file is replaced.
  rm -rf .kelda/venv && echo "not a venv" >.kelda/venv
  run "$KD" src/main.kd
  expect out "hello, kelda 1.0.0"
  expect uv "$VENV"$'\n'"$(sync_call)"
  # A lock that is not text does not carry the stamp: resolved anew, to the text the
  # environment was installed from, which therefore stays.
  head -c 64 /dev/urandom >kelda.lock
  run "$KD" src/main.kd
  expect out "hello, kelda 1.0.0"
  expect uv "$COMPILE"
  # Without dependencies the lock goes; the environment stays, packages and all.
  printf '[project]\nname = "demo"\n' >kelda.toml
  printf 'import py "json"\nimport py "greet_kit"\n\nfn main() (error?) {\n    print(check str(json.dumps(1)))\n    return none\n}\n' >src/main.kd
  run "$KD" src/main.kd
  expect err 'error: import py "greet_kit": not declared in kelda.toml; run: kelda py add greet_kit'
  [[ -e kelda.lock ]] && fail "lock kept without dependencies"
  [[ -d .kelda/venv/lib/python3.10/site-packages/greet_kit ]] || fail "environment lost"
  expect uv ""
  sed -i '/greet_kit/d' src/main.kd
  run "$KD" src/main.kd
  expect out "1"
  expect uv ""
  # A stale lock without dependencies and without an environment: the lock goes and an
  # empty environment is made.
  rm -rf .kelda && echo "# kelda-manifest: 1" >kelda.lock
  run "$KD" src/main.kd
  expect out "1"
  expect uv "$VENV"
  [[ -e kelda.lock ]] && fail "stale lock kept"
  [[ -x .kelda/venv/bin/python ]] || fail "no environment made"
}

scenario_check_never_runs_the_tool() {
  mkdir -p p/src && cd p || return
  printf '[project]\nname = "p"\n\n[py-deps]\nnumpy = ">=1.26"\ntyping-extensions = "*"\nmlflow-skinny = { version = "*", module = "mlflow" }\nscikit-learn = "*"\n' >kelda.toml
  local ok='import py "numpy.linalg"
import py "typing_extensions"
import py "mlflow"
import py "json"
import py "os.path"

fn main() {
}'
  printf '%s\n' "$ok" >src/main.kd
  run "$KELDA" check
  expect status 0
  expect err ""
  for bad in 'sklearn|"sklearn"|sklearn' 'yaml.loader|"yaml.loader"|yaml' \
    'Typing_Extensions.x|' 'NumPy|'; do
    IFS='|' read -r path shown top <<<"$bad"
    printf 'import py "%s"\n\nfn main() {\n}\n' "$path" >src/main.kd
    run "$KELDA" check
    if [[ -z "$shown" ]]; then
      expect status 0
    else
      expect status 1
      expect err "error: import py $shown: not declared in kelda.toml; run: kelda py add $top"
    fi
  done
  [[ -e kelda.lock || -e .kelda ]] && fail "check made project files"
  expect uv ""
}

scenario_pins() {
  mkdir -p p/src && cd p || return
  printf '[project]\nname = "p"\npython = "3.9"\n' >kelda.toml
  printf 'fn main() {\n    print("no python")\n}\n' >src/main.kd
  run "$KELDA" run
  expect out "no python"
  expect err ""
  printf 'import py "json"\n\nfn main() {\n    print("py")\n}\n' >src/main.kd
  for cmd in run check; do
    run "$KELDA" $cmd
    expect status 1
    expect err 'error: project pins python 3.9 but this kelda embeds 3.10; set python = "3.10" in kelda.toml and rerun kelda py add'
  done
  local warning="warning: project was built against kelda 0.1.0; this is 0.2.1 (update the kelda pin in kelda.toml after verifying)"
  printf '[project]\nname = "p"\nkelda = "0.1.0"\n' >kelda.toml
  run "$KELDA" run
  expect out "py"
  expect err "$warning"
  run "$KELDA" check
  expect status 0
  expect err "$warning"
  printf 'import py "json"\n\nfn TestOne() (error?) {\n    return none\n}\n' >src/one_test.kd
  run "$KELDA" test
  expect status 0
  expect err "$warning"
  expect uv ""
}

scenario_test_runner() {
  greet_project demo
  cd demo || return
  cat >src/greet_test.kd <<'EOF'
import "test"
import py "greet_kit"

fn TestHello() (error?) {
    check test.eq(check str(greet_kit.hello("x")), "HELLO, X!")
    return none
}
EOF
  run "$KELDA" test
  expect status 1
  grep -qF 'import py "greet_kit": not declared in kelda.toml; run: kelda py add greet_kit' "$T/out" "$T/err" ||
    fail "undeclared import not reported by the test runner"
  printf '\n[py-deps]\ngreet-kit = "*"\n' >>kelda.toml
  run "$KELDA" test
  expect status 0
  grep -q "TestHello" "$T/out" || fail "test not run"
  expect uv "$COMPILE"$'\n'"$VENV"$'\n'"$(sync_call)"
}

scenario_tool_failures() {
  greet_project demo
  cd demo || return
  cp kelda.toml "$T/manifest"
  run "$KELDA" py add no-such-pkg
  expect status 1
  expect err $'error: uv pip failed:\n  × No solution found when resolving dependencies:\n  ╰─▶ Because no-such-pkg was not found in the package registry and you require no-such-pkg, we can conclude that your requirements are unsatisfiable.'
  cmp -s kelda.toml "$T/manifest" || fail "manifest not restored"
  # Shell metacharacters reach the tool as one argument and are never run.
  run "$KELDA" py add 'x;touch pwned$(touch pwned2)'
  expect status 1
  [[ -e pwned || -e pwned2 ]] && fail "a package name ran as a command"
  cmp -s kelda.toml "$T/manifest" || fail "manifest not restored"
  rm -f "$T/uv.log"
  # Without uv on PATH.
  printf '\n[py-deps]\ngreet-kit = "*"\n' >>kelda.toml
  PATH="$BIN:/usr/bin:/bin" run "$KD" src/main.kd
  expect status 1
  expect out ""
  expect err "error: uv: No such file or directory (os error 2) (is uv installed?)"
  # Tools that misbehave: killed by a signal, non-UTF-8 complaints, a hang-up on stdin.
  mkdir "$T/bad"
  local cases=(
    'kill -KILL $$|error: uv pip failed:'
    $'printf "bad \\377 byte" >&2; exit 3|error: uv pip failed:\nbad \xef\xbf\xbd byte'
    'exec 0<&- 1>&- 2>&-; kill -HUP $$|error: uv pip failed:'
  )
  for c in "${cases[@]}"; do
    printf '#!/bin/sh\n%s\n' "${c%%|*}" >"$T/bad/uv"
    chmod +x "$T/bad/uv"
    PATH="$T/bad:$BIN:/usr/bin:/bin" run "$KD" src/main.kd
    expect status 1
    if [[ -n "${c#*|}" ]]; then expect err "${c#*|}"; fi
  done
  [[ -e kelda.lock ]] && fail "a failed resolution wrote the lock"
  cmp -s <(sed -n 1,3p kelda.toml) <(sed -n 1,3p "$T/manifest") || fail "manifest changed"
  # A manifest that is not TOML.
  echo "[project" >kelda.toml
  run "$KD" src/main.kd
  expect status 1
  [[ $(cat "$T/err") == "error: $PWD/kelda.toml: "* ]] || fail "bad manifest message: $(cat "$T/err")"
  run "$KELDA" py add greet-kit
  expect status 1
  expect_file kelda.toml "[project"
  cd "$T" && run "$KELDA" py add greet-kit
  expect err "error: no kelda.toml found; run: kelda new <name>"
}

# Derived files that cannot be written over: each says which, and nothing is lost.
scenario_write_failures() {
  greet_project demo
  cd demo || return
  printf '\n[py-deps]\ngreet-kit = "*"\n' >>kelda.toml
  mkdir -p kelda.lock/keep
  run "$KD" src/main.kd
  expect status 1
  expect err "error: write lock: Is a directory (os error 21)"
  [[ -d kelda.lock/keep ]] || fail "lock directory touched"
  rmdir kelda.lock/keep kelda.lock
  mkdir -p .kelda/synced/keep
  run "$KD" src/main.kd
  expect status 1
  expect err "error: write sync marker: Is a directory (os error 21)"
  expect uv "$COMPILE"$'\n'"$COMPILE"$'\n'"$VENV"$'\n'"$(sync_call)"
  [[ -d .kelda/synced/keep ]] || fail "marker directory touched"
}

# Two runs after a manifest change: one resolves and installs, the other waits for it
# and finds the environment in sync.
scenario_concurrent_runs() {
  greet_project demo
  cd demo || return
  printf '\n[py-deps]\ngreet-kit = "*"\n' >>kelda.toml
  "$KD" src/main.kd >"$T/out1" 2>&1 &
  local one=$!
  "$KD" src/main.kd >"$T/out2" 2>&1 &
  local two=$!
  wait $one || fail "first run failed: $(cat "$T/out1")"
  wait $two || fail "second run failed: $(cat "$T/out2")"
  expect_file "$T/out1" "HELLO, KELDA! 2.0.0"
  expect_file "$T/out2" "HELLO, KELDA! 2.0.0"
  expect uv "$COMPILE"$'\n'"$VENV"$'\n'"$(sync_call)"
}

"scenario_$1"
exit $FAILED
