#!/usr/bin/python3
"""No lambda that captures by copy and no braced initializer in a
full-expression that holds a co_await.

GCC 12 (the compiler of the builds and of CI) destroys the members of an
aggregate temporary twice when the temporary lives in a full-expression that
suspends: the captures of a lambda's closure, and the members of a braced
aggregate such as `Options{name, path}`. A captured reference-counted
handle is then released twice, and what it counted is freed while others
still use it; a captured string or vector is freed twice. Such a temporary
is named before the statement instead (`auto task = [store] {...};
co_await on_pool(pool, std::move(task));`), which the compiler handles
right.

A lambda that captures nothing, or only by reference (`&`, `&name`, `this`),
has nothing to destroy and is allowed. Every braced initializer is refused,
whatever its type: the script cannot tell an aggregate from a class with
constructors, and `T()` or a named local says the same without the risk.
An aggregate initialized from parentheses (`Options(name, path)`) is the same
temporary: it is refused for the structs of the tree that declare no
constructor and keep their members public, and for std::array. `T()` alone
value-initializes and is allowed.

Usage: check_co_await.py [SRC]   (default: the src/ beside this script)"""
import os
import re
import sys

from src_tree import root_from_args, source_files

CONTROL = {'if', 'while', 'for', 'switch', 'catch'}
STATEMENT_WORDS = {'else', 'do', 'try'}
LAMBDA_FOLLOWERS = {'(', '{', '<', 'mutable', 'constexpr', 'consteval', 'noexcept', '->'}
BY_REFERENCE = re.compile(r'^(&|&\s*\w+(\s*\.\.\.)?|this)$')

TOKEN = re.compile(r'\w+|->|::|\S')


def blank(text):
    """The text with comments, string and character literals and
    preprocessor lines blanked out (newlines kept, so positions keep their
    line numbers)."""
    out = []
    i, n = 0, len(text)
    at_line_start = True
    while i < n:
        c = text[i]
        if at_line_start and c == '#':
            j = text.find('\n', i)
            while j > 0 and text[j - 1] == '\\':
                j = text.find('\n', j + 1)
            j = n if j < 0 else j
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
            continue
        if c == '\n':
            at_line_start = True
        elif not c.isspace():
            at_line_start = False
        if text.startswith('//', i):
            j = text.find('\n', i)
            j = n if j < 0 else j
            out.append(' ' * (j - i))
            i = j
        elif text.startswith('/*', i):
            j = text.find('*/', i + 2)
            j = n if j < 0 else j + 2
            out.append(re.sub(r'[^\n]', ' ', text[i:j]))
            i = j
        elif c == 'R' and text.startswith('R"', i) and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == '_')):
            k = text.find('(', i)
            end = text.find(')' + text[i + 2:k] + '"', k)
            end = n if end < 0 else end + len(text[i + 2:k]) + 2
            out.append('""' + re.sub(r'[^\n]', ' ', text[i + 2:end]))
            i = end
        elif c == '"' or (c == "'" and not (i > 0 and text[i - 1].isalnum())):
            j = i + 1
            while j < n and text[j] != c and text[j] != '\n':
                j += 2 if text[j] == '\\' else 1
            out.append(c + ' ' * (j - i - 1) + c)
            i = j + 1
        else:
            out.append(c)
            i += 1
    return ''.join(out)


def tokens(text):
    return [(m.group(0), m.start()) for m in TOKEN.finditer(text)]


def matching(toks, i):
    """The index of the bracket closing the one opened at i (or len(toks))."""
    pairs = {'(': ')', '[': ']', '{': '}'}
    stack = []
    for j in range(i, len(toks)):
        t = toks[j][0]
        if t in pairs:
            stack.append(pairs[t])
        elif t in (')', ']', '}'):
            if not stack or stack.pop() != t:
                return j
            if not stack:
                return j
    return len(toks)


def opening(toks, j):
    """The index of the bracket opening the one closed at j (or -1)."""
    pairs = {')': '(', ']': '[', '}': '{'}
    stack = []
    for i in range(j, -1, -1):
        t = toks[i][0]
        if t in pairs:
            stack.append(pairs[t])
        elif t in ('(', '[', '{'):
            if not stack or stack.pop() != t:
                return i
            if not stack:
                return i
    return -1


def is_control_paren(toks, o):
    """Whether the `(` at o opens the condition of a control statement."""
    return o > 0 and toks[o - 1][0] in CONTROL


def ends_statement(toks, o):
    """Whether the `{` at o opens a compound statement (so that its `}` ends
    the statement before), rather than a braced initializer or a lambda's
    body inside an expression."""
    if o == 0:
        return True
    before = toks[o - 1][0]
    if before in (';', '{', '}', ':') or before in STATEMENT_WORDS:
        return True
    if before == ')':
        p = opening(toks, o - 1)
        return p >= 0 and is_control_paren(toks, p)
    return False


def enclosing(toks, i):
    """The index of the unmatched opening bracket before i (or -1)."""
    depth = 0
    for j in range(i - 1, -1, -1):
        t = toks[j][0]
        if t in (')', ']', '}'):
            depth += 1
        elif t in ('(', '[', '{'):
            if depth == 0:
                return j
            depth -= 1
    return -1


def full_expression(toks, at):
    """[start, end) of the full-expression around the co_await at index `at`:
    out through every parenthesis and bracket it sits in up to the braces or
    the control statement's condition around it, then back to the statement's start and forward to
    its `;` or the bracket that closes it."""
    o = enclosing(toks, at)
    while o >= 0 and toks[o][0] != '{' and not is_control_paren(toks, o):
        o = enclosing(toks, o)
    close = matching(toks, o) if o >= 0 else len(toks)
    i = at - 1
    while i > o:
        t = toks[i][0]
        if t == ';' or t in STATEMENT_WORDS:
            break
        if t in (')', ']', '}'):
            p = opening(toks, i)
            if p <= o or (t == ')' and is_control_paren(toks, p)) or (t == '}' and ends_statement(toks, p)):
                break
            i = p - 1
            continue
        i -= 1
    start = i + 1
    j = at
    while j < close:
        t = toks[j][0]
        if t == ';':
            break
        if t in ('(', '[', '{'):
            j = matching(toks, j) + 1
            continue
        j += 1
    return start, min(j, close)


def lambda_at(toks, i, end):
    """When toks[i] opens a lambda introducer: (its capture text, the index
    of its body's `{`, the index of the body's `}`); else None."""
    if toks[i][0] != '[' or (i + 1 < end and toks[i + 1][0] == '['):
        return None
    if i > 0 and (re.match(r'\w', toks[i - 1][0]) or toks[i - 1][0] in (')', ']', '[')) \
            and toks[i - 1][0] not in ('return', 'co_return', 'co_await', 'co_yield'):
        return None
    close = matching(toks, i)
    if close + 1 >= end or toks[close + 1][0] not in LAMBDA_FOLLOWERS:
        return None
    k = close + 1
    while k < end and toks[k][0] != '{':
        k = matching(toks, k) + 1 if toks[k][0] in ('(', '[') else k + 1
    captures = ' '.join(t for t, _ in toks[i + 1:close])
    return captures, k, matching(toks, k)


AGGREGATE_HEAD = re.compile(r'\bstruct\s+(\w+)\s*(?:final\s*)?(?::[^{;()]*)?\{')
NOT_AGGREGATE = re.compile(r'\b(private|protected|virtual)\b')


def aggregates(text):
    """The names of the structs defined in `text` that are aggregates as far
    as their text shows: no constructor declared, no private or protected
    part, nothing virtual."""
    plain = blank(text)
    toks = tokens(plain)
    index = {at: i for i, (_, at) in enumerate(toks)}
    names = set()
    for m in AGGREGATE_HEAD.finditer(plain):
        name = m.group(1)
        brace = m.end() - 1
        o = index.get(brace)
        if o is None:
            continue
        body = plain[brace:toks[min(matching(toks, o), len(toks) - 1)][1]]
        if re.search(r'(?<![\w~])' + name + r'\s*\(', body) or NOT_AGGREGATE.search(body):
            continue
        names.add(name)
    return names


def paren_aggregate_at(toks, i, end, names):
    """Whether toks[i] names an aggregate initialized from a non-empty
    parenthesized list (`Name(a, b)`, `Name<T>(a)`, `std::array<T, 2>(a, b)`)."""
    t = toks[i][0]
    if i > 0 and toks[i - 1][0] in ('.', '->'):
        return False
    qualified_std = i > 1 and toks[i - 1][0] == '::' and toks[i - 2][0] == 'std'
    if not (t in names and not qualified_std) and not (t == 'array' and qualified_std):
        return False
    k = i + 1
    if k < end and toks[k][0] == '<':
        depth = 0
        while k < end:
            if toks[k][0] == '<':
                depth += 1
            elif toks[k][0] == '>':
                depth -= 1
                if depth == 0:
                    break
            elif toks[k][0] in ('(', '['):
                k = matching(toks, k)
            k += 1
        k += 1
    return k + 1 < end and toks[k][0] == '(' and toks[k + 1][0] != ')'


def problems(text, names=frozenset()):
    """(line, what) for each temporary the compiler would destroy twice;
    `names` are the aggregates of the tree (see aggregates)."""
    plain = blank(text)
    toks = tokens(plain)
    found = []
    seen = set()
    for at, (t, _) in enumerate(toks):
        if t != 'co_await':
            continue
        start, end = full_expression(toks, at)
        if (start, end) in seen:
            continue
        seen.add((start, end))
        i = start
        while i < end:
            lam = lambda_at(toks, i, end)
            if lam:
                captures, body, body_end = lam
                parts = [p.strip() for p in re.sub(r'\s+', ' ', captures).split(',') if p.strip()]
                copied = [p for p in parts if not BY_REFERENCE.match(p.replace(' ', '') if p.startswith('&') else p)]
                if copied:
                    line = plain.count('\n', 0, toks[i][1]) + 1
                    found.append((line, f'a lambda capturing by copy ([{captures}]) in a co_await full-expression'))
                i = body_end + 1
                continue
            if toks[i][0] == '{':
                line = plain.count('\n', 0, toks[i][1]) + 1
                found.append((line, 'a braced initializer in a co_await full-expression'))
                i = matching(toks, i) + 1
                continue
            if paren_aggregate_at(toks, i, end, names):
                line = plain.count('\n', 0, toks[i][1]) + 1
                found.append((line, f'an aggregate ({toks[i][0]}) initialized from parentheses in a co_await full-expression'))
            i += 1
    return found


def main():
    root = root_from_args()
    errors = []
    texts = {}
    for path in source_files(root):
        with open(os.path.join(root, path), encoding='utf-8', errors='replace') as f:
            texts[path] = f.read()
    names = set()
    for text in texts.values():
        names |= aggregates(text)
    for path, text in texts.items():
        if 'co_await' in text:
            for line, what in problems(text, names):
                errors.append(f'{path}:{line}: {what}; name it before the statement')
    for e in errors:
        print(e)
    print(f'co_await temporaries: {len(errors)} problems')
    return 1 if errors else 0


if __name__ == '__main__':
    sys.exit(main())
