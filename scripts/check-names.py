#!/usr/bin/env python3
"""Checks two naming rules of CONTRIBUTING.md that clang-tidy's readability-identifier-naming
misses, over the C++ files named on the command line:

  - a type whose first declaration is a forward declaration (`class Foo;`, `friend class
    Foo;`) or an elaborated type specifier (`struct Foo* p`, `awaitable<struct Foo>`) is
    UpperCamelCase like every other type;
  - abbreviations are words: no identifier holds two or more capitals followed by a lowercase
    letter (`HTTPClient`, `IPv6`) or ends in two or more capitals (`requestID`); a one-letter
    word before another word (`fieldsWorthATable`) is two words, not an abbreviation.

String and character literals, comments and the lines of preprocessor directives other than
#define are not code and are skipped. Allowed: UPPER_CASE macro names, the names of the libraries the project uses (C
APIs such as OpenSSL's, zlib's and libFuzzer's, and anything qualified by std::, boost:: or
the global ::), and a line that says `NOLINT(readability-identifier-naming)` (or the same
with NOLINTNEXTLINE on the line above). Prints each finding as `file:line: name: why` and
exits 1 if there is one.
"""
import re
import sys

TYPE_KEYWORDS = {"class", "struct", "union", "enum"}
UPPER_CAMEL = re.compile(r"[A-Z][A-Za-z0-9]*$")
MACRO_CASE = re.compile(r"_*[A-Z][A-Z0-9_]*$")
# Two capitals and more before a word (HTTPClient), before a lone lowercase letter (IPv6,
# requestIDs) or at the end (requestID).
ABBREVIATION = re.compile(r"[A-Z]{3,}[a-z]|[A-Z]{2}[a-z](?![a-z])|[A-Z]{2,}[0-9]*$")
# The C interfaces of OpenSSL, zlib and libFuzzer name their functions and types this way.
LIBRARY_NAME = re.compile(
    r"(SSL|TLS|DTLS|EVP|BIO|PEM|ERR|X509|ASN1|OBJ|BN|RSA|EC|CRYPTO|RAND|OPENSSL|HMAC|GENERAL_NAME|Z)_"
    r"|(TLSv1|SHA[0-9]|MD5|X509|LLVMFuzzer)"
    r"|(dNSName|iPAddress|registeredID)$")  # members of OpenSSL's GENERAL_NAME
# Namespaces of the libraries, under their own names and the project's usual aliases.
LIBRARY_NAMESPACES = {"std", "boost", "beast", "asio", "testing", "benchmark"}
ALLOWANCE = re.compile(r"NOLINT(NEXTLINE)?(\(([^)]*)\))?")
NAMING_CHECK = "readability-identifier-naming"
RAW_PREFIXES = {"R", "u8R", "uR", "UR", "LR"}
# Directives whose words are macro names or file names, not the project's identifiers.
SKIPPED_DIRECTIVES = {"include", "if", "ifdef", "ifndef", "elif", "else", "endif", "undef", "pragma", "error",
                      "warning", "line"}

IDENTIFIER = re.compile(r"[A-Za-z_][A-Za-z0-9_]*")
NUMBER = re.compile(r"\.?[0-9](?:[eEpP][+-]|'[0-9A-Za-z]|[0-9A-Za-z_.])*")
DIRECTIVE = re.compile(r"#[ \t]*([A-Za-z_]+)?")
PUNCTUATION = re.compile(r"::|\[\[|\]\]|[^\sA-Za-z0-9_]")


def allowed_lines(text):
    """The lines on which a NOLINT comment allows a name clang-tidy's naming check would refuse."""
    lines = set()
    for number, line in enumerate(text.split("\n"), start=1):
        for match in ALLOWANCE.finditer(line):
            checks = match.group(3)
            if checks is None or NAMING_CHECK in [c.strip() for c in checks.split(",")]:
                lines.add(number + 1 if match.group(1) else number)
    return lines


def skip_quoted(text, i, quote):
    """The index just past the literal that opens with `quote` at i (escapes honoured)."""
    i += 1
    while i < len(text) and text[i] != quote and text[i] != "\n":
        i += 2 if text[i] == "\\" else 1
    return i + 1


def tokens(text):
    """The code's identifiers and punctuation as (line, token), without literals and comments."""
    i, line, at_line_start = 0, 1, True
    length = len(text)
    while i < length:
        c = text[i]
        if c == "\n":
            line += 1
            at_line_start = True
            i += 1
            continue
        if c in " \t\r\f\v":
            i += 1
            continue
        if c == "\\" and text.startswith("\n", i + 1):  # a spliced line
            i += 2
            line += 1
            continue
        if text.startswith("//", i):
            end = text.find("\n", i)
            i = length if end < 0 else end
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = length if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
            continue
        if c == "#" and at_line_start:
            directive = DIRECTIVE.match(text, i)
            if directive.group(1) in SKIPPED_DIRECTIVES or directive.group(1) is None:
                # The whole directive, continuation lines included.
                while i < length and text[i] != "\n":
                    if text[i] == "\\" and text.startswith("\n", i + 1):
                        line += 1
                        i += 1
                    i += 1
                continue
            i = directive.end()  # a #define: its names are checked like any code
            continue
        at_line_start = False
        if c == '"' or c == "'":
            i = skip_quoted(text, i, c)
            continue
        if c.isdigit() or (c == "." and i + 1 < length and text[i + 1].isdigit()):
            i = NUMBER.match(text, i).end()
            continue
        match = IDENTIFIER.match(text, i)
        if match:
            word = match.group()
            i = match.end()
            if i < length and text[i] in "\"'":
                if word in RAW_PREFIXES and text[i] == '"':
                    delimiter = text[i + 1:text.index("(", i)]
                    end = text.find(")" + delimiter + '"', i)
                    end = length if end < 0 else end + len(delimiter) + 2
                    line += text.count("\n", i, end)
                    i = end
                    continue
                if word in {"u8", "u", "U", "L"}:
                    continue  # an encoding prefix: the literal follows
            yield line, word
            continue
        match = PUNCTUATION.match(text, i)
        yield line, match.group()
        i = match.end()


def is_library_name(words, index):
    """Whether words[index] is a C library's name or is qualified by a library's namespace
    (or by the global ::, as the C interfaces are)."""
    if LIBRARY_NAME.match(words[index]):
        return True
    at = index
    while at >= 2 and words[at - 1] == "::" and IDENTIFIER.fullmatch(words[at - 2]):
        at -= 2
    if at >= 1 and words[at - 1] == "::":
        return True
    return at != index and words[at] in LIBRARY_NAMESPACES


class Checker:
    def __init__(self):
        self.findings = {}  # in the order found, each once
        self.declared_types = []  # (file, line, name, how) for each type keyword's name
        self.defined = set()

    def check_file(self, path):
        with open(path, encoding="utf-8") as source:
            text = source.read()
        allowed = allowed_lines(text)
        stream = list(tokens(text))
        words = [word for _, word in stream]
        template_depth = 0  # inside `template <...>`, where `class T` names a parameter
        angle_depth = 0
        for index, (line, word) in enumerate(stream):
            if word == "template" and index + 1 < len(words) and words[index + 1] == "<":
                if template_depth == 0:
                    angle_depth = 0
                template_depth += 1
                continue
            if template_depth:
                if word == "<":
                    angle_depth += 1
                elif word == ">":
                    angle_depth -= 1
                    if angle_depth == 0:
                        template_depth = 0
            if line in allowed:
                continue
            if IDENTIFIER.fullmatch(word):
                self.check_abbreviation(path, line, words, index)
            in_parameters = template_depth and angle_depth == 1  # `template <class T>`
            after_enum = index > 0 and words[index - 1] == "enum"  # `enum class`, seen at `enum`
            if word in TYPE_KEYWORDS and not in_parameters and not after_enum:
                self.note_type(path, line, words, index)

    def check_abbreviation(self, path, line, words, index):
        name = words[index]
        if MACRO_CASE.match(name) or not ABBREVIATION.search(name) or is_library_name(words, index):
            return
        self.findings[(path, line, name, "abbreviation in capitals; write it as a word (requestId, HttpClient)")] = True

    def note_type(self, path, line, words, index):
        at = index + 1
        if words[index] == "enum" and at < len(words) and words[at] in {"class", "struct"}:
            at += 1
        while at < len(words) and words[at] == "[[":  # attributes
            while at < len(words) and words[at] != "]]":
                at += 1
            at += 1
        if at < len(words) and words[at] == "::":
            return  # `struct ::stat`: a C library's type
        if at >= len(words) or not IDENTIFIER.fullmatch(words[at]):
            return  # an unnamed type
        name, after = words[at], words[at + 1] if at + 1 < len(words) else ""
        while after == "::" and at + 2 < len(words):  # `class Outer::Inner`
            at += 2
            name, after = words[at], words[at + 1] if at + 1 < len(words) else ""
        if after == "<":
            return  # a specialisation of a template declared elsewhere
        if after in {"{", ":", "final"}:
            self.defined.add(name)
            how = "definition"
        elif after == ";":
            how = "friend" if index > 0 and words[index - 1] == "friend" else "forward"
        else:
            how = "elaborated"
        self.declared_types.append((path, line, name, how))

    def finish(self):
        """Types named by a forward declaration or by an elaborated type specifier of one of
        the project's own types. An elaborated specifier of a type the project never defines
        (`struct stat info`, `struct sigaction`) names a C library's type."""
        first_declared = {name for _, _, name, how in self.declared_types
                          if how in {"forward", "friend"} or (how == "elaborated" and name in self.defined)}
        reasons = {
            "forward": "forward-declared type is not UpperCamelCase",
            "friend": "type declared as a friend is not UpperCamelCase",
            "elaborated": "type named by an elaborated type specifier is not UpperCamelCase",
            "definition": "type first declared by a forward declaration or an elaborated type specifier "
                          "is not UpperCamelCase",
        }
        for path, line, name, how in self.declared_types:
            if name in first_declared and not UPPER_CAMEL.match(name):
                self.findings[(path, line, name, reasons[how])] = True
        return sorted(self.findings, key=lambda f: (f[0], f[1], f[2]))


def main(paths):
    checker = Checker()
    for path in paths:
        checker.check_file(path)
    findings = checker.finish()
    for path, line, name, why in findings:
        print(f"{path}:{line}: {name}: {why}")
    return 1 if findings else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
