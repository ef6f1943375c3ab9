"""The co_await temporaries check (scripts/check_co_await.py) over small
sources: it refuses a lambda that captures by copy, a braced initializer and
an aggregate initialized from parentheses in a full-expression that holds a
co_await, naming the line, and passes the same code with the temporary named
before the statement, lambdas that capture nothing or only by reference,
value-initialized aggregates, classes with constructors, and braces in
statements without a co_await."""
import os
import subprocess

import pytest

from conftest import ROOT

CHECK = os.path.join(ROOT, "scripts", "check_co_await.py")

REFUSED_LAMBDA = "a lambda capturing by copy"
REFUSED_BRACES = "a braced initializer"
REFUSED_PARENS = "an aggregate"

# Beside every case: an aggregate, and structs that are not aggregates.
TYPES = """struct Options {
  std::string name;
  int n = 0;
};
struct Handle {
  explicit Handle(std::shared_ptr<Store> s) : s(std::move(s)) {}
  std::shared_ptr<Store> s;
};
struct Sealed {
  int size() const { return n; }
 private:
  std::string n;
};
"""

CASES = [
    ("a lambda capturing a handle, awaited through the pool",
     "auto r = co_await on_pool<uint64_t>(pool, [store] { return digest(*store); });\n",
     [(1, REFUSED_LAMBDA)]),
    ("an init-capture in a co_return co_await",
     "co_return co_await asio::co_spawn(ex,\n    [f = std::move(f)]() -> awaitable<int> { co_return f(); },\n"
     "    asio::use_awaitable);\n",
     [(2, REFUSED_LAMBDA)]),
    ("a default copy capture in a condition",
     "if (auto e = co_await run([=] { return x; })) co_return *e;\n",
     [(1, REFUSED_LAMBDA)]),
    ("a braced aggregate argument",
     "Guarded<int> g = co_await read_some(StepGuard{\"payload\", t, &repl, epoch}, reader);\n",
     [(1, REFUSED_BRACES)]),
    ("a braced list beside the co_await in the same expression",
     "int n = (co_await give(1)) + total({a, b});\n",
     [(1, REFUSED_BRACES)]),
    ("an aggregate from parentheses, also a std::array",
     "co_await run(Options(name, 2));\n"
     "auto r = co_await all(std::array<Options, 2>(a, b));\n",
     [(1, REFUSED_PARENS), (2, REFUSED_PARENS)]),
    ("a value-initialized aggregate and classes with constructors or private parts",
     "co_await run(Options());\n"
     "co_await hold(Handle(store), Sealed(other), std::string(\"x\"), cfg.Options(1));\n",
     []),
    ("the task named before the statement",
     "auto task = [store] { return digest(*store); };\n"
     "const StepGuard step{\"payload\", t, &repl, epoch};\n"
     "auto r = co_await on_pool<uint64_t>(pool, std::move(task));\n"
     "Guarded<int> g = co_await read_some(step, reader);\n",
     []),
    ("lambdas capturing nothing or by reference",
     "co_await asio::co_spawn(pool, []() -> awaitable<void> { co_return; }, asio::use_awaitable);\n"
     "int n = co_await run([&] { return x; }) + co_await run([&x, this] { return x; });\n",
     []),
    ("structured bindings, subscripts and attributes",
     "auto [ec, n] = co_await asio::async_write(socket, buffers[i], use_tuple);\n"
     "[[maybe_unused]] auto got = co_await next(items[0]);\n",
     []),
    ("blocks around the statement and in other statements",
     "if (ready) {\n  Options o{a, b};\n  co_await step(o);\n} else {\n  co_await step(defaults);\n}\n"
     "while (!rx.ready()) co_await wake->wait();\n",
     []),
    ("comments and strings",
     "// co_await f([x] { return x; });\n"
     "co_await log(\"{not a brace} [x] { }\");\n",
     []),
]


@pytest.mark.parametrize("body,expected", [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_co_await_check(tmp_path, body, expected):
    (tmp_path / "a").mkdir()
    (tmp_path / "a" / "types.h").write_text(TYPES)
    (tmp_path / "a" / "x.cpp").write_text("asio::awaitable<void> f() {\n" + body + "}\n")
    done = subprocess.run(["/usr/bin/python3", CHECK, str(tmp_path)], capture_output=True, text=True, timeout=60)
    found = [line for line in done.stdout.splitlines() if line.startswith("a/x.cpp:")]
    assert len(found) == len(expected), done.stdout
    for (line, what), got in zip(expected, found):
        assert got.startswith(f"a/x.cpp:{line + 1}: {what}"), done.stdout
    assert done.returncode == (1 if expected else 0), done.stdout
