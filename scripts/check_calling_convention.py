#!/usr/bin/env python3
"""Reads the calling convention between olkpatch.exe and patcheng.dll off
the disassembly of the i686 build, as it ships:

  - the DLL's one export, PatchApply32@12, returns popping its 12 bytes of
    arguments (ret $0xc on every way out);
  - the installer's progress callback returns popping its 8 bytes;
  - the installer calls the engine as a callee-cleans function;
  - the engine calls the installer's callback as a callee-cleans function
    (wherever it loads the pointer it keeps: a call followed by the
    re-reservation of the popped bytes, or a tail jump from a function that
    is itself callee-cleans with the same 8 bytes).

A caller-cleans (cdecl) entry or callback on either side would unbalance the
stack of a player's installer; x86_64 has one convention, so only the i686
build can show this, and only its machine code tells what the compiler made
of the declarations.

The symbols come from symbols/ (the same link with its symbols kept); its
code is first checked to be the shipped file's byte for byte.

    check_calling_convention.py BUILD_DIR      (build/win32)
Prints one line per check and "calling convention: N passed, N failed";
exits 1 when any fails.
"""
import re
import subprocess
import sys
import tempfile
from pathlib import Path

OBJDUMP = "i686-w64-mingw32-objdump"
OBJCOPY = "i686-w64-mingw32-objcopy"
NM = "i686-w64-mingw32-nm"

INSN = re.compile(r"^\s*([0-9a-f]+):\s+(\S+)\s*(.*?)\s*$")
HEADER = re.compile(r"^([0-9a-f]+) <(.+)>:$")

failures = []
passes = []


def check(ok, what, detail=""):
    print("%s %s%s" % ("ok  " if ok else "FAIL", what, (": " + detail) if detail and not ok else ""))
    (passes if ok else failures).append(what)


def run(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout


def text_section(path):
    with tempfile.NamedTemporaryFile() as out:
        run(OBJCOPY, "-O", "binary", "--only-section=.text", str(path), out.name)
        return Path(out.name).read_bytes()


class Image:
    """A symbols copy's functions: name -> list of (address, mnemonic, operands)."""

    def __init__(self, path):
        self.functions = {}
        self.start = {}
        name = None
        for line in run(OBJDUMP, "-d", "--no-show-raw-insn", str(path)).splitlines():
            m = HEADER.match(line)
            if m:
                name = m.group(2)
                self.functions[name] = []
                self.start[int(m.group(1), 16)] = name
                continue
            m = INSN.match(line)
            if m and name:
                self.functions[name].append((int(m.group(1), 16), m.group(2), m.group(3)))
        # Data symbols too (the engine's copy of the callback pointer).
        self.symbols = {}
        for line in run(NM, "--defined-only", str(path)).splitlines():
            parts = line.split(None, 2)
            if len(parts) == 3:
                self.symbols.setdefault(parts[2], int(parts[0], 16))

    def body(self, name):
        """The function's instructions, with any split-off cold part."""
        insns = list(self.functions.get(name, []))
        for other, more in self.functions.items():
            if other.startswith(name + ".cold"):
                insns += more
        return insns

    def named(self, pattern):
        return [n for n in self.functions if re.search(pattern, n) and ".cold" not in n]

    def containing(self, address):
        best = None
        for start, name in self.start.items():
            if start <= address and (best is None or start > best[0]):
                best = (start, name)
        return best[1] if best else None


def returns(insns):
    """The operand of every return: 0 for a plain ret."""
    out = []
    for _, mnemonic, operands in insns:
        if mnemonic.startswith("ret"):
            out.append(int(operands[1:], 16) if operands.startswith("$") else 0)
    return out


def callee_cleans(image, name, size):
    pops = returns(image.body(name))
    return bool(pops) and all(p == size for p in pops), "returns pop %s" % sorted(set(pops))


def after_call_is_callee_cleans(insns, index, size):
    """Whether the call at insns[index] treats its callee as popping `size`
    bytes: arguments stored below the stack pointer (mov) are followed by
    their re-reservation (sub $size,%esp); pushed ones are not followed by
    their release (add $size,%esp)."""
    pushed = 0
    for _, mnemonic, _ in reversed(insns[max(0, index - 8):index]):
        if mnemonic.startswith("call"):
            break
        if mnemonic.startswith("push"):
            pushed += 4
    following = insns[index + 1][1:] if index + 1 < len(insns) else ("", "")
    if pushed >= size:
        return not (following[0].startswith("add") and following[1] == "$0x%x,%%esp" % size)
    return following[0].startswith("sub") and following[1] == "$0x%x,%%esp" % size


def main():
    build = Path(sys.argv[1] if len(sys.argv) > 1 else "build/win32")
    for name in ("olkpatch.exe", "patcheng.dll"):
        shipped, copy = build / name, build / "symbols" / name
        if not copy.is_file():
            check(False, "%s has a symbols copy" % name, "%s not built" % copy)
            return 1
        check(text_section(shipped) == text_section(copy), "%s: the symbols copy's code is the shipped code" % name)
    stub, dll = Image(build / "symbols" / "olkpatch.exe"), Image(build / "symbols" / "patcheng.dll")

    # The export, by the address the shipped DLL's export table gives.
    dump = run(OBJDUMP, "-p", str(build / "patcheng.dll"))
    names = re.findall(r"^\t\[\s*\d+\] (\S+)$", dump.split("[Ordinal/Name Pointer] Table", 1)[-1], re.M)
    check(names == ["PatchApply32@12"], "patcheng.dll exports PatchApply32@12 alone", "exports %s" % names)
    base = int(re.search(r"^ImageBase\s+([0-9a-f]+)", dump, re.M).group(1), 16)
    rvas = re.findall(r"\+base\[\s*\d+\] ([0-9a-f]+) Export RVA", dump)
    entry = dll.start.get(base + int(rvas[0], 16)) if rvas else None
    check(entry is not None, "the export's address starts a function")
    if entry:
        ok, detail = callee_cleans(dll, entry, 12)
        check(ok, "PatchApply32@12 (%s) returns popping 12 bytes (stdcall)" % entry, detail)

    # The installer's callback, and its call of the engine: the one call
    # whose arguments hold the callback's address.
    callbacks = stub.named(r"PatchEngineCallback")
    check(len(callbacks) == 1, "the installer has one progress callback", "found %s" % callbacks)
    if len(callbacks) == 1:
        ok, detail = callee_cleans(stub, callbacks[0], 8)
        check(ok, "the installer's callback returns popping 8 bytes (stdcall)", detail)
        address = "$0x%x" % min(a for a, _, _ in stub.functions[callbacks[0]])
        sites = []
        for name, insns in stub.functions.items():
            for i, (_, mnemonic, operands) in enumerate(insns):
                if operands.startswith(address + ","):
                    j = next((k for k in range(i + 1, min(i + 12, len(insns)))
                              if insns[k][1].startswith("call") and insns[k][2].startswith("*")), None)
                    if j is not None:
                        sites.append((name, insns, j))
        check(len(sites) == 1, "the installer calls the engine with its callback at one place", "%d places" % len(sites))
        for name, insns, j in sites:
            check(after_call_is_callee_cleans(insns, j, 12),
                  "the installer calls the engine as callee-cleans (in %s at %x)" % (name, insns[j][0]),
                  "after the call: %s %s" % insns[j + 1][1:])

    # The engine's calls of the callback pointer it keeps.
    pointer = [a for n, a in dll.symbols.items() if re.search(r"g_host", n)]
    check(len(pointer) == 1, "the engine keeps the installer's callback in one place", "found %d" % len(pointer))
    uses = 0
    for target in pointer:
        ref = "0x%x" % target
        for name, insns in dll.functions.items():
            for i, (address, mnemonic, operands) in enumerate(insns):
                if ref not in operands:
                    continue
                if mnemonic.startswith(("jmp", "call")) and operands == "*" + ref:
                    site, how = i, mnemonic
                elif mnemonic.startswith("mov") and operands.startswith(ref + ",%"):
                    register = operands.split(",")[1]
                    site = next((k for k in range(i + 1, len(insns))
                                 if insns[k][1].startswith(("call", "jmp")) and insns[k][2] == "*" + register), None)
                    if site is None:
                        continue
                    how = insns[site][1]
                else:
                    continue  # stored or cleared, not called
                uses += 1
                where = "%s at %x" % (name, insns[site][0])
                if how.startswith("jmp"):
                    ok, detail = name.endswith("@8"), "the jumping function is not a callee-cleans function of 8 bytes"
                    if ok:
                        ok, detail = (not returns(insns)) or callee_cleans(dll, name, 8)[0], "its other returns"
                    check(ok, "the engine tail-calls the callback from a callee-cleans function (%s)" % where, detail)
                else:
                    check(after_call_is_callee_cleans(insns, site, 8),
                          "the engine calls the callback as callee-cleans (%s)" % where,
                          "after the call: %s %s" % insns[site + 1][1:])
    check(uses > 0, "the engine calls the installer's callback somewhere")

    print("calling convention: %d passed, %d failed" % (len(passes), len(failures)))
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
