#!/usr/bin/env python3
"""End-to-end tests of the installer under Wine.

    python3 tests/e2e/run_e2e.py --build build/win64 --native-build build/native

Runs the real olkpatch.exe of a Windows build (build/win32, the installer as
it ships, or build/win64, its 64-bit twin from the same sources), with
archives made by build/native/olkpack, in a fresh Wine prefix of the build's
architecture on an X display (its own Xvfb when DISPLAY is not set).
tests/e2e/uidriver.exe plays the user: it reads every window the installer
shows and answers it by script, and the tests assert the exact boxes, their
order, the programs started and their command lines, and the exit code. See tests/e2e/README.md.

Exits non-zero when any test fails; the last line is "N passed, N failed".
"""

import argparse
import ctypes
import fcntl
import hashlib
import json
import os
import random
import select
import shutil
import signal
import struct
import subprocess
import sys
import threading
import time
import unittest
from collections import namedtuple
from pathlib import Path

# ---------------------------------------------------------------- expectations

Box = namedtuple("Box", "caption text icon buttons")
OK = ((1, "OK"),)
YES_NO = ((6, "&Yes"), (7, "&No"))
YES, NO = "press 6", "press 7"
PRESS_OK = "press 1"

FROM_BUILD, TO_BUILD = 3550, 3551

B1 = Box("OLK process still running",
         "OLK is still running in the background.  The patch can not be applied while OLK is running",
         "error", OK)
B2 = Box("test patch",
         "This is not an official OLK patch.  It is only intended for test purposes. \n"
         "You might not be able to connect to quellspire after you apply this patch. \n"
         "Please locate the folder where your test client is located. \n",
         "warning", OK)
B3 = Box("Test patches should not be applied to your main install",
         "You are installing a test patch but have selected your main install as the target\n"
         "Patching the main install with a test patch will most likely result in the client\n"
         "not being able to connect to quellspire (the main server)\n\n"
         "Are you sure you want to apply this test patch over your main setup?",
         "none", YES_NO)


def b4(folder):
    return Box("Are you really sure?",
               "Are you really sure you want to apply this test patch to the client at this location\n"
               "You will not be asked again.  If you select yes this test patch will be\n"
               "applied to the client installed here: " + folder,
               "none", YES_NO)


B5 = Box("Don't give up.",
         "The patch has NOT been applied, there was an unexpected error applying the patch "
         "(patch version could not be determined)",
         "error", OK)
B6 = Box("Patch applied", "OLK client upgraded from %d to %d." % (FROM_BUILD, TO_BUILD), "none", OK)

CANCEL = "press 2"

PROGRESS_CAPTION = "OLK Online patch"
PROGRESS_WINDOW = ("#32770", PROGRESS_CAPTION)
FOLDER_DIALOG = ("#32770", "OLK")
FOLDER_EDIT = 1000

# Controls of the progress window.
ITEM_BAR, OVERALL_BAR, HEADING, LOG_PANE, ITEM_TEXT, COUNTER = 1003, 1004, 1006, 1008, 1011, 1012
HEADING_AT_START = "OLK Patch"
HEADING_TEXT = "Patching OLK from %d to %d" % (FROM_BUILD, TO_BUILD)
# Each run's text in patch_log.log starts with this line.
LOG_SEPARATOR = b"\n-----------------\n"
LOG_FILE_ERROR = "Error creating log file, nothing will be written to log"

# Every installer runs with TMP set to this folder of c:\ (made empty for
# each test), so that what it leaves there can be checked.
TEMP_DIR = "e2etmp"
TEMP_WIN = "c:\\" + TEMP_DIR
ENGINE_DLL = "patcheng.dll"
# The hidden folder in the install folder where the real engine writes the
# new files before it puts them in place.
STAGING_FOLDER = ".olkpatch"

# Archive members. The engine is the stand-in engine (stand_in_engine.cpp),
# which changes nothing and returns what a test asks for, so the patch data
# can be any bytes.
VERSION_MEMBER = ("versionInfoFile.txt", b"%d\r\n%d\r\n" % (FROM_BUILD, TO_BUILD))
PATCH_NAME = "OLK.2.06.%d-2.06.%d.pat" % (FROM_BUILD, TO_BUILD)
PATCH_MEMBER = (PATCH_NAME, b"stand-in patch data\r\n")


# The message of the assertion that stands for a known fault of the installer
# in a test marked as an expected failure; such a test that fails on any
# other assertion counts as failed.
KNOWN_FAULT = "known installer fault"


def engine_error(text):
    return Box("Error applying patch", text, "error", OK)


INVALID_PATH = Box("invalid path", "This path does not seem to be correct, please try again.", "error", OK)


def wrong_build(folder, build):
    return Box("Incorrect version",
               "Incorrect version, this patch file should be applied to version %d but the client "
               "found at %s is version %d" % (FROM_BUILD, folder, build), "error", OK)


ENGINE_NOT_LOADED = Box("Could not load the patch dll.", "Error loading patcheng.dll", "error", OK)

# ---------------------------------------------------------------- client builds

# A small client in three builds, for runs with the real engine. From 3550 to
# 3551: a block of vorn.dll changed, a block inserted into data\maps.dat,
# data\retired.dat removed, sounds\intro.ogg added with its folder, the
# build line of zorp.ini changed, and script\quandrel.code left as it is (so
# that only the installer's refresh can give it fresh timestamps). From 3551
# to 3552: blocks of data\maps.dat and script\quandrel.code moved, and olk.exe
# replaced by the command-line recorder, which the last installer of a chain
# starts.

# The files of the patch from 3550 to 3551 that the engine writes, one item
# each, as it names them.
ITEMS_3551 = ("vorn.dll", "zorp.ini", "data\\maps.dat", "sounds\\intro.ogg")


def noise(seed, size):
    return random.Random(seed).randbytes(size)


# The large variant adds packs of art\ that change from 3550 to 3551: the
# engine stages them before any other file (its items go in path order) and
# is at work on them long enough for a close of the progress window to land
# in the middle of its staging.
LARGE_PACKS = tuple("art/terrain%d.pak" % i for i in range(1, 9))
LARGE_PACK_SIZE = 4 * 1024 * 1024


def client_build_files(build, recorder, large=False):
    """{relative path with "/": bytes} of the small client's build, or of
    its large variant."""
    vorn = bytearray(b"MZ" + noise(1, 48 * 1024))
    maps = noise(4, 64 * 1024)
    quandrel = noise(3, 16 * 1024)
    files = {
        "vorn.dll": bytes(vorn),
        "zorp.ini": b"[client]\r\nbuild=%d\r\nlanguage=en\r\n" % build,
        "olk.exe": b"MZ" + noise(2, 24 * 1024),
        "readme.txt": b"OLK test client\r\n",
        "script/quandrel.code": quandrel,
        "data/maps.dat": maps,
        "data/retired.dat": noise(5, 4 * 1024),
    }
    if build >= 3551:
        vorn[20000:20512] = noise(7, 512)
        files["vorn.dll"] = bytes(vorn)
        files["data/maps.dat"] = maps = maps[:30000] + noise(8, 2048) + maps[30000:]
        del files["data/retired.dat"]
        files["sounds/intro.ogg"] = noise(6, 8 * 1024)
    if build >= 3552:
        files["data/maps.dat"] = maps[40000:] + maps[:40000]
        files["script/quandrel.code"] = quandrel[8192:] + quandrel[:8192]
        files["olk.exe"] = recorder
    for i, rel in enumerate(LARGE_PACKS if large else ()):
        pack = bytearray(noise(100 + i, LARGE_PACK_SIZE))
        if build >= 3551:
            # A block replaced and one inserted: delta-coded items that
            # still take the whole old pack to rebuild.
            pack[1 << 20:(1 << 20) + 4096] = noise(200 + i, 4096)
            pack[3 << 20:3 << 20] = noise(300 + i, 16 * 1024)
        files[rel] = bytes(pack)
    return files


def tree_bytes(folder, ignore=()):
    """{relative path with "/": the file's bytes, or None for a folder} of
    everything under `folder` but the top-level names in `ignore`."""
    found = {}
    for path in sorted(Path(folder).rglob("*")):
        rel = path.relative_to(folder).as_posix()
        if rel.split("/")[0] in ignore:
            continue
        found[rel] = None if path.is_dir() else path.read_bytes()
    return found


# ---------------------------------------------------------------- environment

# Keys of a fresh prefix that the tests need:
# - Managed=N: without a window manager every window that closes otherwise
#   waits about 2 s for the manager's answer.
# - AeDebug with an empty debugger and Auto=1: a crashing program ends at
#   once with its exception code, instead of hanging in winedbg's dialog
#   (and should winedbg be started after all, it shows no dialog).
PREFIX_REG = r"""REGEDIT4

[HKEY_CURRENT_USER\Software\Wine\X11 Driver]
"Managed"="N"

[HKEY_LOCAL_MACHINE\Software\Microsoft\Windows NT\CurrentVersion\AeDebug]
"Debugger"=""
"Auto"="1"

[HKEY_CURRENT_USER\Software\Wine\WineDbg]
"ShowCrashDialog"=dword:00000000
"""


# The Wine loader and prefix architecture of each build's programs. The
# 32-bit loader cannot start on a kernel without IA-32 emulation; the
# 64-bit twin runs there.
WINE = {"i686": ("/usr/lib/wine/wine", "win32"), "x86_64": ("/usr/lib/wine/wine64", "win64")}


def pe_architecture(program):
    """i686 or x86_64, from the machine field of a PE file's header."""
    data = Path(program).read_bytes()[:4096]
    if data[:2] != b"MZ" or len(data) < 64:
        raise RuntimeError("%s is not a Windows program" % program)
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise RuntimeError("%s is not a Windows program" % program)
    machine = struct.unpack_from("<H", data, pe + 4)[0]
    names = {0x14C: "i686", 0x8664: "x86_64"}
    if machine not in names:
        raise RuntimeError("%s is for machine 0x%x" % (program, machine))
    return names[machine]


def win_path(path):
    """The Windows name of a host path, through the prefix's Z: drive."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class Harness:
    """Xvfb, a fresh Wine prefix with a persistent wineserver, and the programs."""

    def __init__(self, build, native_build, work, shots):
        self.build = Path(build).resolve()
        self.native_build = Path(native_build).resolve()
        self.work = Path(work).resolve()
        self.all_window_shots = shots
        self.stub = self.build / "olkpatch.exe"
        self.olkpack = self.native_build / "olkpack"
        programs = self.build / "tests" / "e2e"
        self.uidriver = programs / "uidriver.exe"
        self.fake_client = programs / "fake_client.exe"
        self.recorder = programs / "cmdline_recorder.exe"
        self.probe = programs / "msgbox_probe.exe"
        self.holder = programs / "file_holder.exe"
        self.planted = programs / "planted.dll"
        self.engine = programs / "stand_in_engine.dll"
        self.unbound_engine = programs / "unbound_engine.dll"
        self.real_engine = self.build / "patcheng.dll"
        self.pausing_engine = self.build / "patcheng_commit_pause.dll"
        self.arch = pe_architecture(self.stub) if self.stub.is_file() else None
        self.wine, self.winearch = WINE.get(self.arch, ("wine", "win32"))
        self.prefix = self.work / "prefix"
        self.drive_c = self.prefix / "drive_c"
        self.runs = self.work / "runs"
        self.xvfb = None
        self.env = None
        self.server_started = False
        self.installers = {}
        self.client_installers = {}
        self.builds_written = set()
        self.lock = None

    # -- set-up and tear-down

    def start(self, needs=None):
        """Xvfb, the prefix and its server. `needs`: the programs the runs
        will use (by default every one the tests use)."""
        if needs is None:
            needs = (self.stub, self.olkpack, self.uidriver, self.fake_client, self.recorder, self.probe,
                     self.holder, self.planted, self.engine, self.unbound_engine, self.real_engine,
                     self.pausing_engine)
        missing = [str(p) for p in needs if not p.is_file()]
        if missing:
            raise RuntimeError("not built: " + ", ".join(missing))
        for tool in (self.wine, "wineserver"):
            if not shutil.which(tool):
                raise RuntimeError(tool + " is not installed")
        self.work.mkdir(parents=True, exist_ok=True)
        # One run at a time per work folder: two would share one prefix.
        self.lock = open(self.work / "lock", "w")
        try:
            fcntl.flock(self.lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            raise RuntimeError("another end-to-end run is using %s" % self.work)
        env = dict(os.environ)
        env.update(WINEPREFIX=str(self.prefix), WINEARCH=self.winearch, WINEDEBUG="-all",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        if not env.get("DISPLAY"):
            env["DISPLAY"] = self._start_xvfb()
        self.env = env

        t0 = time.monotonic()
        # A server left over from an interrupted run of this harness holds the
        # old prefix open; end it before the prefix is made anew.
        if self.prefix.exists():
            self._quiet(["wineserver", "-k"], timeout=30)
            shutil.rmtree(self.prefix)
        if self.runs.exists():
            shutil.rmtree(self.runs)
        self.runs.mkdir(parents=True)
        # A server that stays between programs spares each of them the
        # server's start-up; it ends 30 s after the last program, should this
        # runner be killed before it can end it.
        self._quiet(["wineserver", "-p30"], timeout=30)
        self.server_started = True
        self._quiet([self.wine, "wineboot", "-i"], timeout=240, check=True)
        reg = self.work / "prefix.reg"
        reg.write_text(PREFIX_REG.replace("\n", "\r\n"), encoding="ascii")
        self._quiet([self.wine, "reg", "import", win_path(reg)], timeout=60, check=True)
        self.setup_seconds = time.monotonic() - t0

    def stop(self):
        if self.server_started:
            self._quiet(["wineserver", "-k"], timeout=30)
            self.server_started = False
        if self.xvfb:
            self.xvfb.terminate()
            try:
                self.xvfb.wait(10)
            except subprocess.TimeoutExpired:
                self.xvfb.kill()
                self.xvfb.wait()
            self.xvfb = None
        if self.lock:
            self.lock.close()
            self.lock = None

    def _start_xvfb(self):
        if not shutil.which("Xvfb"):
            raise RuntimeError("no DISPLAY and Xvfb is not installed")
        read, write = os.pipe()
        # -displayfd: Xvfb picks a free display number and writes it here.
        self.xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write), "-screen", "0", "1024x768x24", "-nolisten", "tcp"],
            pass_fds=(write,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
            stderr=open(self.work / "xvfb.log", "wb"))
        os.close(write)
        number = b""
        deadline = time.monotonic() + 30
        with os.fdopen(read, "rb") as pipe:
            while not number.endswith(b"\n") and time.monotonic() < deadline:
                chunk = pipe.read(1)
                if not chunk:
                    break
                number += chunk
        if not number.strip().isdigit():
            raise RuntimeError("Xvfb did not start (see %s)" % (self.work / "xvfb.log"))
        return ":" + number.strip().decode()

    def _quiet(self, argv, timeout, check=False, log=None):
        """Runs a Wine tool with its output in a file: a program that starts
        the wineserver may hand the server the caller's pipes, and a read of
        them would never end."""
        log = log or (self.work / "wine.log")
        with open(log, "ab") as out:
            out.write(("$ " + " ".join(argv) + "\n").encode())
            out.flush()
            proc = subprocess.run(argv, env=self.env, stdin=subprocess.DEVNULL, stdout=out,
                                  stderr=out, timeout=timeout)
        if check and proc.returncode != 0:
            raise RuntimeError("%s failed with %d (see %s)" % (" ".join(argv), proc.returncode, log))
        return proc.returncode

    # -- fixtures

    def installer(self, *members):
        """The stub with these (name, bytes) members appended by olkpack."""
        key = tuple((name, hashlib.sha256(data).hexdigest()) for name, data in members)
        if key in self.installers:
            return self.installers[key]
        index = len(self.installers)
        folder = self.work / "members" / str(index)
        if folder.exists():
            shutil.rmtree(folder)
        folder.mkdir(parents=True)
        paths = []
        for name, data in members:
            (folder / name).write_bytes(data)
            paths.append(str(folder / name))
        out = self.work / "installers" / ("olkpatch-%d.exe" % index)
        out.parent.mkdir(parents=True, exist_ok=True)
        proc = subprocess.run([str(self.olkpack), "pack", "-f", "--stub", str(self.stub), "-o", str(out)] + paths,
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if proc.returncode != 0 or not out.is_file():
            raise RuntimeError("olkpack pack failed: " + proc.stderr.decode(errors="replace"))
        self.installers[key] = out
        return out

    def client_build(self, build, large=False):
        """The folder of the small client's build, or of its large variant
        (see client_build_files), written on first use in a run."""
        folder = self.work / "builds" / ("%d%s" % (build, "-large" if large else ""))
        if (build, large) not in self.builds_written:
            if folder.exists():
                shutil.rmtree(folder)
            for rel, data in client_build_files(build, self.recorder.read_bytes(), large).items():
                (folder / rel).parent.mkdir(parents=True, exist_ok=True)
                (folder / rel).write_bytes(data)
            self.builds_written.add((build, large))
        return folder

    def client_installer(self, from_build, to_build, large=False):
        """The installer that `olkpack installer` makes from two builds of
        the small client (or of its large variant), with this build's stub
        and real engine."""
        key = (from_build, to_build, large)
        if key not in self.client_installers:
            out = self.work / "installers" / ("olkpatch%d-from-%d%s.exe" % (to_build, from_build,
                                                                           "-large" if large else ""))
            out.parent.mkdir(parents=True, exist_ok=True)
            proc = subprocess.run(
                [str(self.olkpack), "installer", "-f", "--from", str(from_build), "--to", str(to_build),
                 str(self.client_build(from_build, large)), str(self.client_build(to_build, large)), "-o", str(out),
                 "--stub", str(self.stub), "--engine", str(self.real_engine)],
                stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            if proc.returncode != 0 or not out.is_file():
                raise RuntimeError("olkpack installer failed: " + proc.stderr.decode(errors="replace"))
            self.client_installers[key] = out
        return self.client_installers[key]

    def member_of(self, installer, name):
        """The bytes of one member of an installer, as olkpack extracts it."""
        out = self.work / "members" / "extracted" / name
        out.parent.mkdir(parents=True, exist_ok=True)
        proc = subprocess.run([str(self.olkpack), "extract", "-f", str(installer), name, "-o", str(out)],
                              stdin=subprocess.DEVNULL, capture_output=True, timeout=60)
        if proc.returncode != 0:
            raise RuntimeError("olkpack extract failed: " + proc.stderr.decode(errors="replace"))
        return out.read_bytes()

    def reset_drive_c(self):
        """Removes what earlier tests put in c:\\."""
        for name in ("vorn.dll", "zorp.ini", "olk.exe", "olk.exe.cmdline", "patch_log.log"):
            path = self.drive_c / name
            if path.exists():
                path.unlink()
        for name in ("cache", "script", "Games", "e2ecwd", TEMP_DIR):
            if (self.drive_c / name).exists():
                shutil.rmtree(self.drive_c / name)
        (self.drive_c / TEMP_DIR).mkdir()

    @property
    def temp_dir(self):
        return self.drive_c / TEMP_DIR

    def reg(self, *args):
        """`wine reg ARGS`, for keys a test sets and removes."""
        return self._quiet([self.wine, "reg"] + list(args), timeout=60)

    def put_client(self, build=FROM_BUILD, folder=None):
        """A client as the folder check knows it (in c:\\ unless told
        otherwise): vorn.dll and a zorp.ini naming its build."""
        folder = folder or self.drive_c
        folder.mkdir(parents=True, exist_ok=True)
        (folder / "vorn.dll").write_bytes(b"MZ stand-in client library\r\n")
        (folder / "zorp.ini").write_bytes(b"build=%d\r\n" % build)

    def put_recorders(self, *relative):
        """Command-line recorders in place of programs the installer may start."""
        for rel in relative:
            target = self.drive_c / rel
            target.parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(self.recorder, target)

    def recorded_command_lines(self):
        """{program path under c:\\: the command line it was started with}."""
        found = {}
        for path in list(self.drive_c.glob("*.cmdline")) + list(self.drive_c.glob("cache/*.cmdline")):
            program = path.relative_to(self.drive_c).as_posix()[:-len(".cmdline")]
            found[program] = path.read_bytes()
        return found

    def start_client(self, run_dir, mode):
        """The fake client, running with its window up."""
        log = run_dir / "client.log"
        proc = subprocess.Popen([self.wine, str(self.fake_client), mode, win_path(log), "20000"],
                                env=self.env, cwd=run_dir, stdin=subprocess.DEVNULL,
                                stdout=open(run_dir / "client.out", "wb"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if log.exists() and log.read_text().startswith("ready"):
                return proc, log
            if proc.poll() is not None:
                break
            time.sleep(0.02)
        proc.kill()
        proc.wait()
        raise RuntimeError("fake client did not come up (see %s)" % run_dir)

    def hold_file(self, run_dir, mode, path):
        """file_holder.exe holding `path` (a host path) open in `mode`,
        running until stop_client."""
        ready = run_dir / ("holder-%s.ready" % path.name)
        proc = subprocess.Popen([self.wine, str(self.holder), mode, win_path(path), win_path(ready), "30000"],
                                env=self.env, cwd=run_dir, stdin=subprocess.DEVNULL,
                                stdout=open(run_dir / "holder.out", "wb"), stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            if ready.exists() and ready.read_text() == "ready":
                return proc
            if proc.poll() is not None:
                break
            time.sleep(0.02)
        proc.kill()
        proc.wait()
        raise RuntimeError("file holder did not come up (see %s)" % run_dir)

    @staticmethod
    def kill_program(exe_name):
        """Ends every Windows program started from a file of this name with
        SIGKILL, as a crash would, with no code of its own run; returns
        their pids. Wine gives a program that another one started its
        Windows path as its first argument."""
        killed = []
        for entry in Path("/proc").iterdir():
            if not entry.name.isdigit():
                continue
            try:
                argv0 = (entry / "cmdline").read_bytes().split(b"\0")[0].decode("utf-8", "replace")
            except OSError:
                continue
            if argv0.replace("/", "\\").rsplit("\\", 1)[-1].lower() == exe_name.lower():
                try:
                    os.kill(int(entry.name), signal.SIGKILL)
                    killed.append(int(entry.name))
                except ProcessLookupError:
                    pass
        return killed

    @staticmethod
    def stop_client(proc):
        if proc.poll() is None:
            proc.kill()
        proc.wait(30)

    # -- running

    def screenshot(self, path):
        """A picture of the whole screen (PNG with ImageMagick's import, else
        XWD): for a scenario that wants one, and taken when uidriver hangs."""
        display = self.env["DISPLAY"]
        if shutil.which("import"):
            argv = ["import", "-display", display, "-window", "root", str(path)]
        elif shutil.which("xwd"):
            argv = ["xwd", "-display", display, "-root", "-silent", "-out", str(path)]
        else:
            return False
        return subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True,
                              timeout=30).returncode == 0

    def engine_member(self):
        return ("patcheng.dll", self.engine.read_bytes())

    def drive(self, run_dir, exe, args=None, answers=(), timeout_ms=15000, window_shots=False,
              env=None, win_env=None, leave_progress=True, ping_progress=False, follow=False,
              cmdline=None, cwd=None):
        """Starts `exe` under uidriver and returns its transcript. `env` is
        added to the environment of Wine; `win_env` is set by uidriver for
        the program alone (for variables that Wine takes from its own
        registry, such as TMP). `cmdline` is the whole command line, program
        name included, in place of the quoted path of `exe`, a blank and
        `args`; `cwd` the program's current folder (a Windows path). The progress window is left alone unless
        `leave_progress` is false: it then takes the next scripted answer
        in its turn. With `follow`, the programs it starts are driven too
        (their windows take the answers in their turn), until the last of
        them has ended."""
        transcript = run_dir / "transcript.jsonl"
        lines = ["exe=" + win_path(exe), "transcript=" + win_path(transcript),
                 "timeout_ms=%d" % timeout_ms, "shots=" + win_path(run_dir)]
        if leave_progress:
            lines.append("leave=" + PROGRESS_CAPTION)
        if ping_progress:
            lines.append("ping=" + PROGRESS_CAPTION)
        if follow:
            lines.append("follow=1")
        for name, value in (win_env or {}).items():
            lines.append("env=%s=%s" % (name, value))
        if args is not None:
            lines.append("args=" + args)
        if cmdline is not None:
            lines.append("cmdline=" + cmdline)
        if cwd is not None:
            lines.append("cwd=" + cwd)
        if window_shots or self.all_window_shots:
            lines.append("window_shots=1")
        for answer in answers:
            steps = [answer] if isinstance(answer, str) else list(answer)
            lines.append("answer=" + steps[0])
            lines.extend("and=" + step for step in steps[1:])
        job = run_dir / "job.txt"
        job.write_bytes(("\n".join(lines) + "\n").encode("utf-8"))
        for attempt in (1, 2):
            with open(run_dir / "uidriver.log", "ab") as log:
                proc = subprocess.Popen([self.wine, str(self.uidriver), win_path(job)],
                                        env=dict(self.env, **(env or {})), cwd=run_dir,
                                        stdin=subprocess.DEVNULL, stdout=log, stderr=log)
                try:
                    proc.wait(timeout_ms / 1000 + 30)
                except subprocess.TimeoutExpired:
                    self.screenshot(run_dir / "hung.png")
                    proc.kill()
                    proc.wait()
                    raise AssertionError("uidriver itself hung (see %s)" % run_dir)
            # Once in some hundred starts under 64-bit Wine, uidriver ends
            # with status 1 before its first line of code (no transcript
            # opened, nothing on stderr): the program under test never ran,
            # so the run is made again, and said so.
            if transcript.exists() or proc.returncode == 0 or attempt == 2:
                break
            print("    (Wine did not start uidriver: status %d, no transcript; run again)" % proc.returncode,
                  flush=True)
        events = []
        if transcript.exists():
            events = [json.loads(line) for line in transcript.read_text(encoding="utf-8").splitlines()
                      if line.strip()]
        for bmp in sorted(run_dir.glob("*.bmp")):
            if shutil.which("convert") and subprocess.run(
                    ["convert", str(bmp), str(bmp.with_suffix(".png"))], capture_output=True,
                    stdin=subprocess.DEVNULL, timeout=60).returncode == 0:
                bmp.unlink()
        return Transcript(events, proc.returncode)


class Transcript:
    def __init__(self, events, driver_status):
        self.events = events
        self.driver_status = driver_status

    def of(self, kind):
        return [e for e in self.events if e["event"] == kind]

    @property
    def exit_code(self):
        exits = self.of("exit")
        return exits[-1]["code"] if exits else None

    def boxes(self):
        """The message boxes shown, in order, as Box values."""
        return [Box(w["caption"], w["text"], w["icon"], tuple((b["id"], b["text"]) for b in w["buttons"]))
                for w in self.of("window") if w["message_box"]]

    def other_windows(self):
        """(class, caption) of the other windows shown, read or seen only
        briefly, in the order read."""
        return [(w["class"], w["caption"]) for w in self.events
                if (w["event"] == "window" and not w["message_box"]) or w["event"] == "gone"]

    def control_text(self, window, control_id):
        """Text of a control of the first window with this (class, caption),
        as it was when the window was read."""
        for w in self.of("window"):
            if (w["class"], w["caption"]) == window:
                return next((c["text"] for c in w["controls"] if c["id"] == control_id), None)
        return None

    def windows(self, window):
        """Every reading of windows with this (class, caption), in order."""
        return [w for w in self.of("window") if (w["class"], w["caption"]) == window]

    def read_controls(self, caption):
        """{id: control} of the last "read" of the window with this caption."""
        reads = [r for r in self.of("read") if r["caption"] == caption]
        return {c["id"]: c for c in reads[-1]["controls"]} if reads else {}

    def children(self):
        return [c["exe"] for c in self.of("child")]

    def problems(self):
        """Driver-side trouble: answers that could not be given, a timeout."""
        found = ["window %r: %s" % (w["caption"], w["error"]) for w in self.of("window") if "error" in w]
        found += ["timed out after %d ms" % t["limit_ms"] for t in self.of("timeout")]
        found += ["uidriver: " + e["what"] for e in self.of("error")]
        if self.driver_status not in (0, 1) or not self.of("exit"):
            found.append("uidriver ended with status %s and no exit record (see uidriver.log)"
                         % self.driver_status)
        return found


class FileSwap:
    """Replaces a file's bytes the first time it is opened again after it
    was written, before that open returns.

    A fanotify permission watch on the folder holds every open of a file in
    it in the kernel until this watcher answers. When the installer (through
    the wineserver) opens `name` and the file already has bytes, that is,
    its first open after extraction, the watcher overwrites the file with
    `replacement` through its own descriptor and only then lets the open go
    on. So the swap lands between the installer's writing of the file and
    its next look at it on every run, with no race. Needs root and a kernel
    with fanotify permission events; available() tells."""

    FAN_CLOEXEC, FAN_CLASS_CONTENT = 0x01, 0x04
    FAN_MARK_ADD = 0x01
    FAN_OPEN_PERM, FAN_EVENT_ON_CHILD = 0x00010000, 0x08000000
    FAN_ALLOW = 0x01
    EVENT = struct.Struct("<IBBHQii")  # event_len, vers, reserved, metadata_len, mask, fd, pid

    def __init__(self, folder, name, replacement):
        self.folder, self.name, self.replacement = Path(folder), name, replacement
        self.swapped = False
        self.fan = -1
        self.stopping = threading.Event()
        self.thread = None

    @classmethod
    def _init(cls):
        libc = ctypes.CDLL(None, use_errno=True)
        libc.fanotify_mark.argtypes = [ctypes.c_int, ctypes.c_uint, ctypes.c_uint64, ctypes.c_int, ctypes.c_char_p]
        return libc, libc.fanotify_init(cls.FAN_CLASS_CONTENT | cls.FAN_CLOEXEC, os.O_RDWR)

    @classmethod
    def available(cls):
        try:
            _, fan = cls._init()
        except (OSError, AttributeError):
            return False
        if fan >= 0:
            os.close(fan)
        return fan >= 0

    def __enter__(self):
        libc, self.fan = self._init()
        if self.fan < 0:
            raise OSError(ctypes.get_errno(), "fanotify_init")
        if libc.fanotify_mark(self.fan, self.FAN_MARK_ADD, self.FAN_OPEN_PERM | self.FAN_EVENT_ON_CHILD,
                              -100, str(self.folder).encode()) != 0:
            os.close(self.fan)
            raise OSError(ctypes.get_errno(), "fanotify_mark")
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()
        return self

    def _watch(self):
        while not self.stopping.is_set():
            if not select.select([self.fan], [], [], 0.05)[0]:
                continue
            data = os.read(self.fan, 4096)
            offset = 0
            while offset + self.EVENT.size <= len(data):
                length, _, _, _, _, fd, _ = self.EVENT.unpack_from(data, offset)
                offset += length
                if fd < 0:
                    continue
                try:
                    if (not self.swapped and os.path.basename(os.readlink("/proc/self/fd/%d" % fd)) == self.name
                            and os.fstat(fd).st_size > 0):
                        os.ftruncate(fd, 0)
                        os.pwrite(fd, self.replacement, 0)
                        self.swapped = True
                finally:
                    # Every open must be answered, or the opener waits for ever.
                    os.write(self.fan, struct.pack("<iI", fd, self.FAN_ALLOW))
                    os.close(fd)

    def __exit__(self, *exc):
        self.stopping.set()
        self.thread.join(10)
        os.close(self.fan)  # opens still waiting are let through


HARNESS = None


class InstallerTest(unittest.TestCase):
    maxDiff = None

    def setUp(self):
        self.h = HARNESS
        self.run_dir = self.h.runs / self.id().split(".", 1)[-1]
        if self.run_dir.exists():
            shutil.rmtree(self.run_dir)
        self.run_dir.mkdir(parents=True)
        self.h.reset_drive_c()
        self.full = self.h.installer(VERSION_MEMBER, self.h.engine_member(), PATCH_MEMBER)

    def run_installer(self, args=None, answers=(), installer=None, sub=None, engine_result=0, env=None,
                      tmp=TEMP_WIN, win_env=None, **drive_options):
        """Runs an installer (the full one unless told) and checks that the
        driver had no trouble and that the exit code is 0. The stand-in
        engine returns `engine_result` and logs its calls to
        self.engine_log; `env` adds to the environment (the engine's
        OLK_E2E_ENGINE_* among others), `win_env` to the installer's alone;
        TMP is `tmp`. Other options go to Harness.drive."""
        run_dir = self.run_dir / sub if sub else self.run_dir
        run_dir.mkdir(parents=True, exist_ok=True)
        self.engine_log = run_dir / "engine.log"
        full_env = {"OLK_E2E_ENGINE_RESULT": str(engine_result), "OLK_E2E_ENGINE_LOG": win_path(self.engine_log)}
        full_env.update(env or {})
        t = self.h.drive(run_dir, installer or self.full, args, answers, env=full_env,
                         win_env=dict(win_env or {}, TMP=tmp), **drive_options)
        self.assertEqual(t.problems(), [], "see %s" % run_dir)
        self.assertEqual(t.exit_code, 0, "exit code; see %s" % run_dir)
        return t

    def engine_facts(self):
        """The stand-in engine's log of its one call, as {key: value}
        (see stand_in_engine.cpp); {} when it was not called."""
        if not self.engine_log.exists():
            return {}
        facts = {}
        for line in self.engine_log.read_text().splitlines():
            key, _, value = line.partition("=")
            self.assertNotIn(key, facts, "the engine was called more than once")
            facts[key] = value
        return facts

    @staticmethod
    def pane_text(t):
        """The log pane's text at the last read of the progress window."""
        return t.read_controls(PROGRESS_CAPTION)[LOG_PANE]["text"]

    def log_runs(self, folder=None):
        """The runs' texts in patch_log.log; the file must start with a
        separator."""
        data = (folder or self.h.drive_c).joinpath("patch_log.log").read_bytes()
        self.assertTrue(data.startswith(LOG_SEPARATOR), data[:40])
        return [run.decode("latin-1") for run in data[len(LOG_SEPARATOR):].split(LOG_SEPARATOR)]

    def assertProgressWindow(self, t, shown):
        self.assertEqual(t.other_windows(), [PROGRESS_WINDOW] if shown else [])

    def read_log(self):
        log = self.h.drive_c / "patch_log.log"
        return log.read_bytes() if log.exists() else None


# ---------------------------------------------------------------- the tests

class HarnessSelfCheck(InstallerTest):
    def test_driver_reads_boxes_and_presses_buttons(self):
        # A known series of boxes: what the driver reports and what the
        # program got back must match, or nothing it says about the
        # installer can be trusted.
        answers_file = self.run_dir / "answers.txt"
        t = self.h.drive(self.run_dir, self.h.probe, win_path(answers_file),
                         [PRESS_OK, "press 2", NO, YES, PRESS_OK], window_shots=True)
        self.assertEqual(t.problems(), [])
        self.assertEqual(t.exit_code, 0)
        self.assertEqual(t.boxes(), [
            Box("probe 1", "probe error", "error", OK),
            Box("probe 2", "probe warning", "warning", ((1, "OK"), (2, "Cancel"))),
            Box("probe 3", "probe information", "information", YES_NO),
            Box("probe 4", "probe question", "question", YES_NO + ((2, "Cancel"),)),
            Box("probe 5", "probe plain \nsecond line", "none", OK),
        ])
        self.assertEqual(answers_file.read_text().split(), ["1", "2", "7", "6", "1"])
        shots = [w.get("shot") for w in t.of("window")]
        self.assertTrue(all(shots), shots)


class ClientGuard(InstallerTest):
    def close_requests(self, log):
        return [int(line.split()[1]) for line in log.read_text().splitlines() if line.startswith("close ")]

    def test_client_that_ignores_close_gets_three_requests_then_B1(self):
        self.h.put_client()
        client, log = self.h.start_client(self.run_dir, "ignore")
        try:
            t = self.run_installer("")
            requests = self.close_requests(log)
        finally:
            self.h.stop_client(client)
        self.assertEqual(len(requests), 3, requests)
        gaps = [b - a for a, b in zip(requests, requests[1:])]
        self.assertTrue(all(gap >= 90 for gap in gaps), "close requests %r ms apart" % gaps)
        self.assertEqual(t.boxes(), [B1])
        self.assertProgressWindow(t, False)
        self.assertIsNone(self.read_log())
        self.assertEqual(t.children(), [])

    def test_client_that_obeys_gets_one_request_and_the_run_goes_on(self):
        self.h.put_client()
        client, log = self.h.start_client(self.run_dir, "obey")
        try:
            t = self.run_installer("", [PRESS_OK, PRESS_OK])
            requests = self.close_requests(log)
        finally:
            self.h.stop_client(client)
        self.assertEqual(len(requests), 1, requests)
        # No /path: the test-patch notice, then the run to its success box.
        self.assertEqual(t.boxes(), [B2, B6])
        self.assertProgressWindow(t, True)


class RunFlow(InstallerTest):
    def test_path_switch_skips_the_notice(self):
        self.h.put_client()
        t = self.run_installer('/path="c:\\"', [PRESS_OK])
        self.assertEqual(t.boxes(), [B6])
        self.assertProgressWindow(t, True)
        self.assertIsNotNone(self.read_log())
        self.assertEqual(t.children(), [])

    def test_cancelled_folder_dialog_ends_the_run_quietly(self):
        # No client in c:\, so the folder dialog opens on it; Cancel ends the
        # run with no message, no progress window and no log file.
        t = self.run_installer("", [PRESS_OK, CANCEL])
        self.assertEqual(t.boxes(), [B2])
        self.assertEqual(t.other_windows(), [FOLDER_DIALOG])
        self.assertEqual(t.control_text(FOLDER_DIALOG, FOLDER_EDIT), "c:\\")
        self.assertEqual(t.windows(FOLDER_DIALOG)[0]["focus"], 1, "OK has the focus")
        self.assertIsNone(self.read_log())

    def test_client_folder_typed_in_the_folder_dialog_is_patched(self):
        client = self.h.drive_c / "Games" / "OLK Test"
        self.h.put_client(folder=client)
        t = self.run_installer('/path="c:\\"', [("set %d c:\\Games\\OLK Test" % FOLDER_EDIT, PRESS_OK),
                                                  PRESS_OK])
        self.assertEqual(t.boxes(), [B6])
        self.assertEqual(t.other_windows(), [FOLDER_DIALOG, PROGRESS_WINDOW])
        # The chosen folder is the one patched and logged in.
        self.assertTrue((client / "patch_log.log").is_file())
        facts = self.engine_facts()
        self.assertEqual(facts["cmdline"], '"c:\\Games\\OLK Test" "%s\\%s"' % (TEMP_WIN, PATCH_NAME))
        self.assertEqual(facts["flag"], "1")

    def test_failed_patch_gives_B5_and_no_hand_over(self):
        # The engine's error, then B5 as for a missing version; neither the
        # next installer nor the client is started.
        self.h.put_client()
        self.h.put_recorders("cache/olkpatch3552.exe", "olk.exe")
        t = self.run_installer('/path="c:\\" /patches=3552 /start_client', [PRESS_OK, PRESS_OK],
                               engine_result=9)
        self.assertEqual(t.boxes(), [engine_error("Invalid patch file, the patch file has been corrupted"), B5])
        self.assertProgressWindow(t, True)
        self.assertEqual(t.children(), [])
        self.assertEqual(self.h.recorded_command_lines(), {})

    def test_missing_version_info_gives_B5_before_any_folder_is_asked_for(self):
        # No client in c:\ either, so asking for the folder would show the
        # folder dialog.
        installer = self.h.installer(self.h.engine_member(), PATCH_MEMBER)
        t = self.run_installer('/path="c:\\"', [PRESS_OK], installer=installer)
        self.assertEqual(t.boxes(), [B5])
        self.assertEqual(t.other_windows(), [])
        self.assertIsNone(self.read_log())

    def test_switch_right_after_a_quoted_program_name_counts(self):
        # The program's name in double quotes, then /path with no blank in
        # between, as a shortcut may write it: /path still counts (no
        # notice), as it does with the blank.
        self.h.put_client()
        exe = win_path(self.full)
        for i, cmdline in enumerate(('"%s"/path="c:\\"' % exe, '"%s" /path="c:\\"' % exe)):
            with self.subTest(cmdline=cmdline):
                t = self.run_installer(None, [PRESS_OK], cmdline=cmdline, sub="case%d" % i)
                self.assertEqual(t.of("start")[0]["cmdline"], cmdline)
                self.assertEqual(t.boxes(), [B6])
                self.assertProgressWindow(t, True)

    def test_main_install_as_target_needs_two_yes_and_no_starts_over(self):
        # /path names c:\ itself (one of the two backslashes is dropped), so
        # choosing c:\ is choosing the main install.
        self.h.put_client()
        t = self.run_installer('/path="c:\\\\"', [NO, YES, NO, YES, YES, PRESS_OK])
        self.assertEqual(t.boxes(), [B3, B3, b4("c:\\"), B3, b4("c:\\"), B6])
        self.assertProgressWindow(t, True)


class HandOver(InstallerTest):
    NEXT = "cache/olkpatch3552.exe"
    CLIENT = "olk.exe"

    def test_next_installer_or_client_is_started_with_the_built_command_line(self):
        cases = [
            # switches, boxes, program started, its command line (None: any
            # form of its own path, as the platform passes it)
            ('/path="c:\\" /patches=3552', [], self.NEXT, b'olkpatch3552.exe /path="c:\\" '),
            ("/patches=3552+3553 /start_client", [B2], self.NEXT,
             b'olkpatch3552.exe /path="c:\\" /patches=3553 /start_client'),
            ('/path="c:\\" /patches=3552+', [], self.NEXT, b'olkpatch3552.exe /path="c:\\" /patches='),
            ('/path="c:\\" /start_client', [], self.CLIENT, None),
        ]
        for i, (args, boxes, program, command_line) in enumerate(cases):
            with self.subTest(args=args):
                self.h.reset_drive_c()
                self.h.put_client()
                self.h.put_recorders(self.NEXT, self.CLIENT)
                t = self.run_installer(args, [PRESS_OK] * len(boxes), sub="case%d" % i)
                self.assertEqual(t.boxes(), boxes)
                self.assertProgressWindow(t, True)
                self.assertEqual(t.children(), [program.split("/")[-1]])
                started = self.h.recorded_command_lines()
                self.assertEqual(list(started), [program])
                if command_line is None:
                    self.assertIn(started[program], (b"c:\\olk.exe", b'"c:\\olk.exe"'))
                else:
                    self.assertEqual(started[program], command_line)

    def test_overlong_patch_id_starts_nothing(self):
        # Ids too long for the next installer's name (60 characters) or for
        # the switch's value (300): no cut-off name may be started.
        for length in (60, 300):
            with self.subTest(length=length):
                self.h.reset_drive_c()
                self.h.put_client()
                self.h.put_recorders(self.NEXT, self.CLIENT)
                t = self.run_installer('/path="c:\\" /patches=' + "3" * length, [PRESS_OK],
                                       sub="id%d" % length)
                self.assertEqual(t.children(), [])
                self.assertEqual(self.h.recorded_command_lines(), {})


class FolderSelection(InstallerTest):
    def test_rejected_folders_bring_the_dialog_back_until_a_client_of_the_right_build(self):
        # Typed as a user would: a folder that does not exist yet (made with
        # its parents, then rejected for holding no client), a client of
        # another build (named in the message as typed, not normalised),
        # then a client of the right build.
        new = "c:\\Games\\New\\Deeper"
        self.h.put_client(3549, self.h.drive_c / "Games" / "OLK 3549")
        good = self.h.drive_c / "Games" / "OLK 3550"
        self.h.put_client(folder=good)
        typed = "C:\\games\\olk 3549\\"
        t = self.run_installer('/path="c:\\"', [
            ("set %d %s" % (FOLDER_EDIT, new), PRESS_OK), PRESS_OK,
            ("set %d %s" % (FOLDER_EDIT, typed), PRESS_OK), PRESS_OK,
            ("set %d c:\\Games\\OLK 3550" % FOLDER_EDIT, PRESS_OK), PRESS_OK])
        self.assertEqual(t.boxes(), [INVALID_PATH, wrong_build(typed, 3549), B6])
        dialogs = t.windows(FOLDER_DIALOG)
        self.assertEqual([next(c["text"] for c in d["controls"] if c["id"] == FOLDER_EDIT) for d in dialogs],
                         ["c:\\", new, typed])
        self.assertTrue((self.h.drive_c / "Games" / "New" / "Deeper").is_dir())
        self.assertEqual(self.engine_facts()["cmdline"].split('" "')[0], '"c:\\Games\\OLK 3550')
        self.assertTrue((good / "patch_log.log").is_file())

    def test_main_install_from_the_registry_needs_both_confirmations(self):
        # The uninstaller's path names the main install (C:\Games\OLK\,
        # normalised to C:\Games\OLK). Choosing exactly that folder asks
        # twice; No to either starts the choice again from c:\.
        key = r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall\OLK"
        self.assertEqual(self.h.reg("add", key, "/v", "UninstallString", "/d", r"C:\Games\OLK\uninstall.exe",
                                    "/f"), 0)
        try:
            self.h.put_client(folder=self.h.drive_c / "Games" / "OLK")
            choose = ("set %d C:\\Games\\OLK" % FOLDER_EDIT, PRESS_OK)
            t = self.run_installer("", [PRESS_OK, choose, NO, choose, YES, NO, choose, YES, YES, PRESS_OK])
        finally:
            self.h.reg("delete", key, "/f")
        main = b4("C:\\Games\\OLK")
        self.assertEqual(t.boxes(), [B2, B3, B3, main, B3, main, B6])
        dialogs = t.windows(FOLDER_DIALOG)
        self.assertEqual([next(c["text"] for c in d["controls"] if c["id"] == FOLDER_EDIT) for d in dialogs],
                         ["c:\\"] * 3)
        self.assertTrue(self.engine_facts()["cmdline"].startswith('"C:\\Games\\OLK" "'))


class ProgressWindow(InstallerTest):
    READ_AT_END = ("read " + PROGRESS_CAPTION, PRESS_OK)

    def test_pause_keeps_the_window_answering_and_every_run_is_logged_as_shown(self):
        # /sleep: "wait a sec...", then about three seconds with the window
        # up, during which it must answer messages. The log file holds
        # exactly what the pane shows, and a second run is appended to it.
        self.h.put_client()
        first = self.run_installer('/path="c:\\" /sleep', [self.READ_AT_END], sub="sleep", ping_progress=True)
        second = self.run_installer('/path="c:\\"', [self.READ_AT_END], sub="again")
        for t in (first, second):
            self.assertEqual(t.boxes(), [B6])
            self.assertEqual(t.other_windows(), [PROGRESS_WINDOW])
            self.assertEqual(t.read_controls(PROGRESS_CAPTION)[HEADING]["text"], HEADING_TEXT)
        panes = [self.pane_text(t) for t in (first, second)]
        self.assertEqual(self.log_runs(), panes)
        lines = panes[0].split("\r\n")
        self.assertEqual(lines[lines.index("wait a sec...") + 1], "Applying patch")
        self.assertNotIn("wait a sec...", panes[1])

        # The heading changes right after "Applying patch": the pings that
        # still see the first heading fall into the pause.
        pings = first.of("ping")
        paused = [p for p in pings if p["texts"][str(HEADING)] == HEADING_AT_START]
        after = [p for p in pings if p["texts"][str(HEADING)] == HEADING_TEXT]
        self.assertTrue(paused and after, "pings: %r" % pings)
        pause_s = (after[0]["sent_ms"] - paused[0]["sent_ms"]) / 1000
        self.assertTrue(2.5 <= pause_s <= 6, "pause of %.1f s" % pause_s)
        self.assertGreaterEqual(paused[-1]["sent_ms"] - paused[0]["sent_ms"], 2000, "pings all through the pause")
        self.assertEqual([p for p in paused if p["reply_ms"] is None or p["reply_ms"] > 1000 or p["hung"]], [])

    def test_closing_the_window_during_the_engine_call_ends_the_process_at_once(self):
        # The stand-in engine stays in its call, calling back every 10 ms,
        # for up to 10 s: a close lands in the callback's queue draining and
        # ends the process there, with exit code 0 and no further box. The
        # files it extracted stay behind; the next run removes them.
        hold = {"OLK_E2E_ENGINE_HOLD": "olk-e2e-never-released,10000"}
        for step in ("closebox", "close", "cancel"):
            with self.subTest(step=step):
                self.h.reset_drive_c()
                self.h.put_client()
                t = self.run_installer('/path="c:\\"', [("await %d stand-in last item" % ITEM_TEXT, step)],
                                       sub=step, env=hold, leave_progress=False)
                self.assertEqual(t.boxes(), [])
                self.assertEqual(t.other_windows(), [PROGRESS_WINDOW])
                closed_at = t.windows(PROGRESS_WINDOW)[0]["t_ms"]
                self.assertLess(t.of("exit")[-1]["exit_ms"] - closed_at, 1500)
                facts = self.engine_facts()
                self.assertEqual(facts.get("hold"), "start")
                self.assertNotIn("hold_end", facts)
                self.assertNotIn("returned", facts)
                self.assertTrue(self.read_log().rstrip().endswith(b"stand-in last item"))
                if step == "closebox":
                    self.assertEqual(sorted(p.name for p in self.h.temp_dir.iterdir()), [PATCH_NAME, ENGINE_DLL])
                    again = self.run_installer('/path="c:\\"', [PRESS_OK], sub=step + "-next-run")
                    self.assertEqual(again.boxes(), [B6])
                    self.assertEqual(list(self.h.temp_dir.iterdir()), [])

    def test_log_file_held_by_another_program_leaves_the_pane_only(self):
        self.h.put_client()
        log = self.h.drive_c / "patch_log.log"
        log.write_bytes(b"held\r\n")
        holder = self.h.hold_file(self.run_dir, "exclusive", log)
        try:
            t = self.run_installer('/path="c:\\"', [self.READ_AT_END])
        finally:
            self.h.stop_client(holder)
        self.assertEqual(t.boxes(), [B6])
        lines = self.pane_text(t).split("\r\n")
        # First, and not lost to the lines that follow it.
        self.assertEqual(lines[:3], [LOG_FILE_ERROR, HEADING_TEXT, ""])
        self.assertEqual(lines[-2:], ["done", ""])
        self.assertEqual(log.read_bytes(), b"held\r\n")


class PatchApplication(InstallerTest):
    def put_bundle(self):
        """The client's script bundle, with timestamps of 2001."""
        bundle = self.h.drive_c / "script" / "quandrel.code"
        bundle.parent.mkdir(exist_ok=True)
        bundle.write_bytes(b"stand-in script bundle\r\n")
        os.utime(bundle, (978307200, 978307200))
        return bundle

    def test_engine_gets_two_quoted_paths_and_its_files_are_removed(self):
        # With TMP written with or without a trailing backslash: the engine
        # is loaded from the temporary folder and given the install folder
        # and the full patch data there, each in double quotes; once it has
        # returned the temporary folder is empty again, and the script
        # bundle has fresh timestamps.
        for i, tmp in enumerate((TEMP_WIN, TEMP_WIN + "\\")):
            with self.subTest(tmp=tmp):
                self.h.reset_drive_c()
                self.h.put_client()
                bundle = self.put_bundle()
                started = time.time()
                t = self.run_installer('/path="c:\\"', [PRESS_OK], tmp=tmp, sub="tmp%d" % i)
                self.assertEqual(t.boxes(), [B6])
                facts = self.engine_facts()
                self.assertEqual(facts["cmdline"], '"c:\\" "%s\\%s"' % (TEMP_WIN, PATCH_NAME))
                self.assertEqual(facts["flag"], "1")
                self.assertEqual(facts["module"].lower(), ("%s\\%s" % (TEMP_WIN, ENGINE_DLL)).lower())
                self.assertEqual(facts["patch_data"], str(len(PATCH_MEMBER[1])))
                self.assertEqual(list(self.h.temp_dir.iterdir()), [])
                times = bundle.stat()
                self.assertGreaterEqual(min(times.st_mtime, times.st_atime), started - 2)

    def test_temporary_folder_without_tmp_quotes_or_else_the_drive_root(self):
        # After the folder TMP names (the test above): TMP's value without
        # its double quotes (set TMP="c:\e2etmp" keeps them in the value),
        # else the root of the current drive (the installer runs in
        # c:\e2ecwd). The engine gets the full path of the files, and they
        # are removed again. (The last choice, the current folder, needs a
        # current folder whose drive has no root: Wine has none such.)
        cwd = self.h.drive_c / "e2ecwd"
        cases = [
            # case, TMP, the folder the files go to
            ("quoted", '"%s"' % TEMP_WIN, TEMP_WIN + "\\"),
            ("quoted, with a separator", '"%s\\"' % TEMP_WIN, TEMP_WIN + "\\"),
            ("missing", TEMP_WIN + "\\missing", "c:\\"),
            ("missing, quoted", '"%s\\missing"' % TEMP_WIN, "c:\\"),
        ]
        for case, tmp, folder in cases:
            with self.subTest(case=case):
                self.h.reset_drive_c()
                self.h.put_client()
                cwd.mkdir(exist_ok=True)
                t = self.run_installer('/path="c:\\"', [PRESS_OK], tmp=tmp, cwd="c:\\e2ecwd",
                                       sub=case.replace(" ", "-").replace(",", ""))
                self.assertEqual(t.boxes(), [B6])
                facts = self.engine_facts()
                # The platform may write the drive letter in capitals.
                self.assertEqual(facts["cmdline"].lower(), ('"c:\\" "%s%s"' % (folder, PATCH_NAME)).lower())
                self.assertEqual(facts["module"].lower(), (folder + ENGINE_DLL).lower())
                self.assertEqual(facts["patch_data"], str(len(PATCH_MEMBER[1])))
                self.assertEqual(list(self.h.temp_dir.iterdir()), [])
                self.assertEqual([name for name in (PATCH_NAME, ENGINE_DLL) if (self.h.drive_c / name).exists()], [])
                self.assertEqual(list(cwd.iterdir()), [])

    def test_engine_notifications_reach_the_log_item_text_bars_and_counter(self):
        # 100 items announced and 29 finished: the overall bar stands at 28
        # (29 / 100 * 100.0 is just under 29 in double precision) and the
        # counter at 29/100; the last item stopped at half. Every text
        # notification is logged once, in order; ignored ids add nothing.
        # While the engine waits in its call, a picture of the window is
        # taken (shot-NN.png in the test's folder).
        self.h.put_client()
        self.put_bundle()
        env = {"OLK_E2E_ENGINE_STEPS": "100,29", "OLK_E2E_ENGINE_HOLD": "olk-e2e-release,10000"}
        t = self.run_installer('/path="c:\\"', [
            ("await %d stand-in last item" % ITEM_TEXT, "read", "shot", "signal olk-e2e-release"),
            ("read " + PROGRESS_CAPTION, PRESS_OK)], env=env, leave_progress=False)
        self.assertEqual(t.boxes(), [B6])
        self.assertEqual(self.engine_facts()["hold_end"], "released")
        expected = [HEADING_TEXT, "", "Applying patch", "Extracting embedded files", "loading .dll", "patching... ",
                    '"c:\\" "%s\\%s"' % (TEMP_WIN, PATCH_NAME)]
        expected += ["stand-in item %d" % i for i in range(1, 30)]
        expected += ["stand-in note %d" % i for i in (1, 2, 3, 4, 10, 11, 12)]
        expected += ["Searching for Systems to Update...", "stand-in last item", "PatchApply returned 0",
                     "updating timestamp on quandrel.code", "done"]
        self.assertEqual(self.pane_text(t).split("\r\n"), expected + [""])
        self.assertEqual(self.log_runs(), [self.pane_text(t)])
        for reading in t.of("read"):  # in the engine's call, and at the end
            controls = {c["id"]: c for c in reading["controls"]}
            self.assertEqual([controls[OVERALL_BAR]["pos"], controls[COUNTER]["text"], controls[ITEM_BAR]["pos"],
                              controls[ITEM_TEXT]["text"], controls[HEADING]["text"]],
                             [28, "29/100", 50, "stand-in last item", HEADING_TEXT])
        shot = self.run_dir / t.of("shot")[0]["shot"]
        print("\n    progress window: %s" % next(p for p in (shot.with_suffix(".png"), shot) if p.exists()),
              end=" ", flush=True)

    def plant_log(self):
        log = self.run_dir / "planted.log"
        return log.read_text().splitlines() if log.exists() else []

    # The stub imports only kernel32, user32 and the C runtime at load time;
    # were it to import shell32 or comctl32 directly, the loader would
    # resolve them (and what they need) before the entry routine restricts
    # the search, and take from the program's folder any that is not a
    # protected system library: under Wine shcore.dll (shell32 -> shlwapi ->
    # shcore), on Windows comctl32.dll itself.
    def test_library_planted_beside_the_installer_is_not_loaded(self):
        # A downloads folder may hold anything. Libraries named after ones the
        # installer and the system libraries it uses load, at start-up or
        # later, lie beside the installer and in its working folder. The run
        # opens the folder browser too, which loads more of them.
        names = ("shcore.dll", "comctl32.dll", "version.dll", "uxtheme.dll", "msimg32.dll", "dwmapi.dll",
                 "propsys.dll", "msctf.dll")
        downloads = self.run_dir / "downloads"
        downloads.mkdir()
        installer = downloads / "olkpatch3551.exe"
        shutil.copyfile(self.full, installer)
        for folder in (downloads, self.run_dir):
            for name in names:
                shutil.copyfile(self.h.planted, folder / name)
        self.h.put_client(folder=self.h.drive_c / "Games" / "Client")
        browse_then_type = ("cancel", "to OLK", "set %d c:\\Games\\Client" % FOLDER_EDIT, PRESS_OK)
        t = self.run_installer('/path="c:\\"', ["press 3", browse_then_type, PRESS_OK], installer=installer,
                               win_env={"OLK_E2E_PLANT_LOG": win_path(self.run_dir / "planted.log")})
        self.assertEqual(t.boxes(), [B6])
        self.assertEqual(t.other_windows(), [FOLDER_DIALOG, ("#32770", "Browse for Folder"), PROGRESS_WINDOW])
        self.assertEqual(self.plant_log(), [], KNOWN_FAULT)

    def test_engine_file_replaced_before_its_load_is_refused(self):
        # Another program puts a library of its own at the engine path:
        # - "swapped": it overwrites the extracted engine right after the
        #   installer has written it (see FileSwap: no race);
        # - "kept": it keeps one there, open so that the installer can
        #   neither delete nor overwrite it.
        # Either way the installer must not load it.
        planted = self.h.planted.read_bytes()
        for case in ("swapped", "kept"):
            with self.subTest(case=case):
                if case == "swapped" and not FileSwap.available():
                    self.skipTest("fanotify permission events are not available (root needed)")
                self.h.reset_drive_c()
                self.h.put_client()
                engine_path = self.h.temp_dir / ENGINE_DLL
                answers = [("read " + PROGRESS_CAPTION, PRESS_OK), PRESS_OK]
                plant_log = {"OLK_E2E_PLANT_LOG": win_path(self.run_dir / "planted.log")}
                if case == "swapped":
                    with FileSwap(self.h.temp_dir, ENGINE_DLL, planted) as swap:
                        t = self.run_installer('/path="c:\\"', answers, sub=case, win_env=plant_log)
                    self.assertTrue(swap.swapped, "the engine was never opened again after extraction")
                else:
                    engine_path.write_bytes(planted)
                    holder = self.h.hold_file(self.run_dir, "readonly", engine_path)
                    try:
                        t = self.run_installer('/path="c:\\"', answers, sub=case, win_env=plant_log)
                    finally:
                        self.h.stop_client(holder)
                self.assertEqual(t.boxes(), [ENGINE_NOT_LOADED, B5])
                self.assertEqual(self.pane_text(t).split("\r\n")[-3:],
                                 ["loading .dll", "Could not load the patch dll.", ""])
                self.assertEqual(self.plant_log(), [])
                self.assertEqual(self.engine_facts(), {})

    def test_archive_or_engine_library_unusable_ends_the_run_before_the_engine_call(self):
        # Archives packed as an authoring mistake would make them: no member
        # named as patch data (A), no engine member (C), an engine that
        # exports its entry without the stdcall name (D: no box of its own).
        # No engine runs.
        no_patch_data = ("client.2.06.3550-2.06.3551.pat", PATCH_MEMBER[1])
        cases = [
            ("A", (VERSION_MEMBER, self.h.engine_member(), no_patch_data),
             [Box("invalid patch file", "Error, corrupt patch file, the embedded patch file is missing", "error",
                  OK), B5],
             ["Extracting embedded files", "Error, invalid path file, there is no embedded patch file", ""]),
            ("C", (VERSION_MEMBER, PATCH_MEMBER), [ENGINE_NOT_LOADED, B5],
             ["loading .dll", "Could not load the patch dll.", ""]),
            ("D", (VERSION_MEMBER, (ENGINE_DLL, self.h.unbound_engine.read_bytes()), PATCH_MEMBER), [B5],
             ["loading .dll", "Error binding to dll, 127", ""]),
        ]
        for failure, members, boxes, last_lines in cases:
            with self.subTest(failure=failure):
                self.h.reset_drive_c()
                self.h.put_client()
                t = self.run_installer('/path="c:\\"', [("read " + PROGRESS_CAPTION, PRESS_OK), PRESS_OK],
                                       installer=self.h.installer(*members), sub=failure)
                self.assertEqual(t.boxes(), boxes)
                self.assertEqual(self.pane_text(t).split("\r\n")[-3:], last_lines)
                self.assertEqual(self.engine_facts(), {})
                self.assertEqual(self.log_runs(), [self.pane_text(t)])


class RealEngine(InstallerTest):
    """Runs of installers that `olkpack installer` made, with the real
    patcheng.dll, on the small client (see client_build_files) in a folder
    under c:\\Games."""

    def put_real_client(self, build=FROM_BUILD, name="OLK Test", large=False):
        """A copy of the build (or of its large variant), its script bundle
        dated 2001; returns its host path and its Windows name."""
        client = self.h.drive_c / "Games" / name
        shutil.copytree(self.h.client_build(build, large), client)
        os.utime(client / "script" / "quandrel.code", (978307200, 978307200))
        return client, "c:\\Games\\" + name

    def test_typical_run_brings_the_client_to_the_new_build(self):
        # No switches: the notice, the folder typed in the folder dialog,
        # the engine's work shown as it goes, and the success box. The
        # folder is then build 3551 byte for byte (but for the log), the
        # script bundle has fresh timestamps, the temporary folder is empty,
        # and the pane, the log file, the bars and the counter tell what the
        # engine reported: one item for the check, one per file written.
        client, folder = self.put_real_client()
        installer = self.h.client_installer(FROM_BUILD, TO_BUILD)
        started = time.time()
        t = self.run_installer(None, [PRESS_OK, ("set %d %s" % (FOLDER_EDIT, folder), PRESS_OK),
                                      ("read " + PROGRESS_CAPTION, PRESS_OK)], installer=installer)
        self.assertEqual(t.boxes(), [B2, B6])
        self.assertEqual(t.other_windows(), [FOLDER_DIALOG, PROGRESS_WINDOW])
        self.assertEqual(tree_bytes(client, ignore=("patch_log.log",)), tree_bytes(self.h.client_build(TO_BUILD)))
        times = (client / "script" / "quandrel.code").stat()
        self.assertGreaterEqual(min(times.st_mtime, times.st_atime), started - 2)
        self.assertEqual(list(self.h.temp_dir.iterdir()), [])

        pane = self.pane_text(t)
        self.assertEqual(self.log_runs(client), [pane])
        lines = pane.split("\r\n")
        command_line = '"%s" "%s\\OLK.%d-%d.pat"' % (folder, TEMP_WIN, FROM_BUILD, TO_BUILD)
        self.assertIn("PatchApply returned 0", lines)
        call, returned = lines.index(command_line), lines.index("PatchApply returned 0")
        self.assertEqual(lines[:call + 1], [HEADING_TEXT, "", "Applying patch", "Extracting embedded files",
                                            "loading .dll", "patching... ", command_line])
        self.assertEqual(lines[returned:], ["PatchApply returned 0", "updating timestamp on quandrel.code", "done", ""])
        engine_lines = lines[call + 1:returned]
        self.assertEqual(engine_lines[0], "Searching for Systems to Update...")
        items = [line for line in engine_lines if line in ITEMS_3551]
        self.assertEqual(sorted(items), sorted(ITEMS_3551))
        self.assertIn("Checking installed files", engine_lines)
        controls = t.read_controls(PROGRESS_CAPTION)
        steps = len(ITEMS_3551) + 1
        self.assertEqual([controls[OVERALL_BAR]["pos"], controls[COUNTER]["text"], controls[ITEM_BAR]["pos"],
                          controls[ITEM_TEXT]["text"], controls[HEADING]["text"]],
                         [100, "%d/%d" % (steps, steps), 0, items[-1], HEADING_TEXT])

    def test_chain_of_two_installers_ends_at_the_last_build_and_starts_the_client(self):
        # The 3551 installer, run with /patches=3552 /start_client, hands over
        # to the 3552 installer that waits in the client's cache folder (a
        # file no build knows: the engine must leave it alone). That one gets
        # /path, so choosing the same folder asks twice; it then starts the
        # client, which is the command-line recorder in build 3552.
        client, folder = self.put_real_client(name="OLK Chain")
        next_installer = self.h.client_installer(TO_BUILD, 3552)
        cached = client / "cache" / "olkpatch3552.exe"
        cached.parent.mkdir()
        shutil.copyfile(next_installer, cached)
        started_client = self.run_dir / "olk.cmdline"
        choose = ("set %d %s" % (FOLDER_EDIT, folder), PRESS_OK)
        t = self.run_installer("/patches=3552 /start_client", [PRESS_OK, choose, choose, YES, YES],
                               installer=self.h.client_installer(FROM_BUILD, TO_BUILD), follow=True,
                               timeout_ms=25000, env={"OLK_E2E_CMDLINE_OUT": win_path(started_client)})
        first = t.of("start")[0]["pid"]
        dialogs = [(w["caption"], w["pid"] == first) for w in t.of("window")
                   if w["message_box"] or (w["class"], w["caption"]) == FOLDER_DIALOG]
        self.assertEqual(dialogs, [(B2.caption, True), (FOLDER_DIALOG[1], True), (FOLDER_DIALOG[1], False),
                                   (B3.caption, False), (b4(folder).caption, False)])
        self.assertEqual(t.boxes(), [B2, B3, b4(folder)])
        self.assertEqual(t.other_windows(), [FOLDER_DIALOG, PROGRESS_WINDOW, FOLDER_DIALOG, PROGRESS_WINDOW])
        second = [c["pid"] for c in t.of("child") if c["exe"] == "olkpatch3552.exe"]
        self.assertEqual(len(second), 1, t.of("child"))
        self.assertEqual([e["code"] for e in t.of("child_exit") if e["pid"] == second[0]], [0])

        # The client runs on its own: wait for what it wrote.
        deadline = time.monotonic() + 10
        while not started_client.exists() and time.monotonic() < deadline:
            time.sleep(0.05)
        self.assertIn(started_client.read_bytes(), (('"%s\\olk.exe"' % folder).encode(),
                                                    ("%s\\olk.exe" % folder).encode()))
        self.assertEqual(tree_bytes(client, ignore=("patch_log.log", "cache")), tree_bytes(self.h.client_build(3552)))
        self.assertEqual(sorted(p.name for p in cached.parent.iterdir()), [cached.name])
        self.assertEqual(cached.read_bytes(), next_installer.read_bytes())
        self.assertEqual(list(self.h.temp_dir.iterdir()), [])
        runs = [run.split("\r\n") for run in self.log_runs(client)]
        self.assertEqual([(run[0], "PatchApply returned 0" in run, run[-2:]) for run in runs],
                         [("Patching OLK from 3550 to 3551", True, ["done", ""]),
                          ("Patching OLK from 3551 to 3552", True, ["done", ""])])

    def test_close_while_the_engine_stages_leaves_the_client_as_it_was_and_a_new_run_completes(self):
        # The large variant: the user closes the progress window as soon as
        # the engine shows its first staged item, a 4 MB pack. The close
        # lands in the engine's next notification and ends the process there
        # with exit code 0 and no box: the log ends with an item being
        # staged, and every file and folder of the client is as it was but
        # for the log and the engine's hidden staging folder. The same installer run
        # again finds what the first run left, brings the folder to 3551 byte
        # for byte and leaves neither a staging folder nor anything in the
        # temporary folder.
        client, folder = self.put_real_client(large=True)
        before = tree_bytes(client)
        installer = self.h.client_installer(FROM_BUILD, TO_BUILD, large=True)
        choose = ("set %d %s" % (FOLDER_EDIT, folder), PRESS_OK)
        staged_items = [rel.replace("/", "\\") for rel in LARGE_PACKS] + list(ITEMS_3551)
        t = self.run_installer('/path="c:\\"', [choose, ("await %d %s" % (ITEM_TEXT, staged_items[0]), "closebox")],
                               installer=installer, sub="closed", leave_progress=False)
        self.assertEqual(t.boxes(), [])
        self.assertEqual(t.other_windows(), [FOLDER_DIALOG, PROGRESS_WINDOW])
        self.assertEqual(tree_bytes(client, ignore=("patch_log.log", STAGING_FOLDER)), before)
        closed = self.log_runs(client)[0].split("\r\n")
        self.assertIn(closed[-2], staged_items, closed[-12:])
        print("\n    closed during %s; %s %s" % (
            closed[-2], STAGING_FOLDER, "remained" if (client / STAGING_FOLDER).exists() else "did not remain"),
              end=" ", flush=True)

        again = self.run_installer('/path="c:\\"', [choose, PRESS_OK], installer=installer, sub="again")
        self.assertEqual(again.boxes(), [B6])
        self.assertEqual(tree_bytes(client, ignore=("patch_log.log",)),
                         tree_bytes(self.h.client_build(TO_BUILD, large=True)))
        self.assertEqual(list(self.h.temp_dir.iterdir()), [])
        self.assertEqual(self.log_runs(client)[1].split("\r\n")[-2], "done")

    def test_kill_in_the_middle_of_the_commit_leaves_a_journal_and_a_new_run_completes(self):
        # The 3551 installer with a test build of the engine that stops in
        # the middle of its commit; the installer is killed there, as a
        # crash would end it. The client folder then holds the engine's
        # journal (a commit in progress) and no file that is not one of
        # either build, and is not yet build 3551. The real installer run
        # on it rolls the commit back and patches again: the folder is
        # 3551 byte for byte, with neither a staging folder nor anything
        # in the temporary folder left.
        client, folder = self.put_real_client()
        old_files = tree_bytes(self.h.client_build(FROM_BUILD))
        new_files = tree_bytes(self.h.client_build(TO_BUILD))
        installer = self.h.client_installer(FROM_BUILD, TO_BUILD)
        name = "OLK.%d-%d.pat" % (FROM_BUILD, TO_BUILD)
        pausing = self.h.installer(VERSION_MEMBER, (ENGINE_DLL, self.h.pausing_engine.read_bytes()),
                                   (name, self.h.member_of(installer, name)))
        choose = ("set %d %s" % (FOLDER_EDIT, folder), PRESS_OK)
        marker = self.run_dir / "paused"
        # A step past the last one: the test build stops at the middle one.
        pause = {"OLK_PAUSE_AT_COMMIT_STEP": "1000000", "OLK_PAUSE_MARKER": win_path(marker)}
        killed = []

        def kill_when_paused():
            deadline = time.monotonic() + 30
            while not marker.exists() and time.monotonic() < deadline:
                time.sleep(0.05)
            if marker.exists():
                killed.extend(self.h.kill_program(pausing.name))

        killer = threading.Thread(target=kill_when_paused, daemon=True)
        killer.start()
        (self.run_dir / "killed").mkdir()
        t = self.h.drive(self.run_dir / "killed", pausing, '/path="c:\\"', [choose], env=pause,
                         win_env={"TMP": TEMP_WIN}, timeout_ms=40000)
        killer.join(40)
        self.assertTrue(marker.exists(), "the engine never reached its commit; see %s" % self.run_dir)
        self.assertEqual(len(killed), 1, "installer processes killed")
        self.assertEqual(t.boxes(), [])
        self.assertTrue((client / STAGING_FOLDER / "journal").is_file(), "journal of a commit in progress")
        now = tree_bytes(client, ignore=("patch_log.log", STAGING_FOLDER))
        for rel, data in now.items():
            if data is not None:
                self.assertIn(data, (old_files.get(rel), new_files.get(rel)), rel)
        self.assertNotEqual(now, new_files, "killed before the commit was done")

        again = self.run_installer('/path="c:\\"', [choose, PRESS_OK], installer=installer, sub="again")
        self.assertEqual(again.boxes(), [B6])
        self.assertEqual(tree_bytes(client, ignore=("patch_log.log",)), new_files)
        self.assertEqual(list(self.h.temp_dir.iterdir()), [])
        self.assertEqual(self.log_runs(client)[-1].split("\r\n")[-2], "done")

    def corrupted_installer(self):
        """The 3551 installer with one byte of its patch data flipped,
        packed again."""
        installer = self.h.client_installer(FROM_BUILD, TO_BUILD)
        name = "OLK.%d-%d.pat" % (FROM_BUILD, TO_BUILD)
        data = bytearray(self.h.member_of(installer, name))
        data[len(data) // 2] ^= 0x01
        return self.h.installer(VERSION_MEMBER, (ENGINE_DLL, self.h.real_engine.read_bytes()), (name, bytes(data)))

    def test_engine_failures_reach_the_user_and_leave_the_folder_as_it_was(self):
        # Each failure made for the engine to find; the user gets the
        # result's words and then the closing box, and every file and
        # folder of the client is as it was (the log aside), with nothing
        # left in the temporary folder. A file that another program keeps
        # open for reading only can be checked and its new version made, but
        # not replaced: the engine finds that out in the middle of putting
        # the new files in place, after the three files before zorp.ini have
        # been moved, and must move them back.
        IN_USE = "This error is usually caused by a write permission error. This file may be locked or in use."

        def remove(rel):
            return lambda client: (client / rel).unlink()

        def change(rel):
            def flip(client):
                data = bytearray((client / rel).read_bytes())
                data[100] ^= 0xFF
                (client / rel).write_bytes(bytes(data))
            return flip

        cases = [
            # case, change to the client, file held open (how, which), corrupted patch, result, text
            ("corrupted patch", None, None, True, 9, "Invalid patch file, the patch file has been corrupted"),
            ("old file missing", remove("data/maps.dat"), None, False, 15,
             "Old file not found, the patcher did not find the file it was trying to update"),
            ("old file changed", change("vorn.dll"), None, False, 36,
             "Could not patch the file because the size or checksum of the file is invalid"),
            ("old file in use", None, ("exclusive", "data/maps.dat"), False, 38, IN_USE),
            ("old file readable only", None, ("readonly", "zorp.ini"), False, 38, IN_USE),
        ]
        for case, alter, held, corrupted, result, text in cases:
            with self.subTest(case=case):
                self.h.reset_drive_c()
                client, folder = self.put_real_client()
                if alter:
                    alter(client)
                before = tree_bytes(client)
                installer = self.corrupted_installer() if corrupted else self.h.client_installer(FROM_BUILD, TO_BUILD)
                holder = self.h.hold_file(self.run_dir, held[0], client / held[1]) if held else None
                try:
                    t = self.run_installer('/path="c:\\"', [("set %d %s" % (FOLDER_EDIT, folder), PRESS_OK),
                                                              ("read " + PROGRESS_CAPTION, PRESS_OK), PRESS_OK],
                                           installer=installer, sub=case.replace(" ", "-"))
                finally:
                    if holder:
                        self.h.stop_client(holder)
                self.assertEqual(t.boxes(), [engine_error(text), B5])
                self.assertEqual(self.pane_text(t).split("\r\n")[-3:], ["PatchApply returned %d" % result, text, ""])
                self.assertEqual(tree_bytes(client, ignore=("patch_log.log",)), before)
                self.assertEqual(list(self.h.temp_dir.iterdir()), [])

    def test_signed_installer_runs_as_the_unsigned_one(self):
        # The installer signed by `olkpack installer --sign` with a
        # throwaway key: osslsigncode accepts the signature, olkpack lists
        # the same members as in the unsigned one, and the typical run ends
        # with build 3551 in the folder and the same pane as the unsigned
        # installer gives.
        key = self.h.work / "signing"
        key.mkdir(exist_ok=True)
        password = key / "password.txt"
        password.write_text("throwaway\n")
        for command in (["req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key / "key.pem", "-out",
                         key / "cert.pem", "-days", "2", "-subj", "/CN=olkpatch e2e signer"],
                        ["pkcs12", "-export", "-out", key / "cert.pfx", "-inkey", key / "key.pem", "-in",
                         key / "cert.pem", "-passout", "file:%s" % password]):
            subprocess.run(["openssl"] + [str(a) for a in command], check=True, capture_output=True)
        unsigned = self.h.client_installer(FROM_BUILD, TO_BUILD)
        installer = self.h.work / "installers" / "olkpatch3551-signed.exe"
        proc = subprocess.run(
            [str(self.h.olkpack), "installer", "-f", "--from", str(FROM_BUILD), "--to", str(TO_BUILD),
             str(self.h.client_build(FROM_BUILD)), str(self.h.client_build(TO_BUILD)), "-o", str(installer),
             "--stub", str(self.h.stub), "--engine", str(self.h.real_engine), "--quiet",
             "--sign", str(key / "cert.pfx"), "--sign-password-file", str(password)],
            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        verify = subprocess.run(["osslsigncode", "verify", "-CAfile", str(key / "cert.pem"), "-in", str(installer)],
                                capture_output=True)
        self.assertEqual(verify.returncode, 0, verify.stdout + verify.stderr)

        def listing(exe):
            out = subprocess.run([str(self.h.olkpack), "list", str(exe)], capture_output=True, check=True).stdout
            return out.decode().splitlines()
        self.assertEqual(listing(installer), listing(unsigned))
        self.assertEqual([line.split("\t")[1] for line in listing(installer)[1:]],
                         ["versionInfoFile.txt", "patcheng.dll", "OLK.%d-%d.pat" % (FROM_BUILD, TO_BUILD)])

        panes = []
        for exe, name in ((installer, "OLK Signed"), (unsigned, "OLK Unsigned")):
            client, folder = self.put_real_client(name=name)
            t = self.run_installer(None, [PRESS_OK, ("set %d %s" % (FOLDER_EDIT, folder), PRESS_OK),
                                          ("read " + PROGRESS_CAPTION, PRESS_OK)], installer=exe,
                                   sub=name.replace(" ", "-"))
            self.assertEqual(t.boxes(), [B2, B6], name)
            self.assertEqual(tree_bytes(client, ignore=("patch_log.log",)), tree_bytes(self.h.client_build(TO_BUILD)))
            self.assertEqual(list(self.h.temp_dir.iterdir()), [])
            panes.append(self.pane_text(t).replace(folder, "FOLDER"))
        self.assertIn("PatchApply returned 0", panes[0].split("\r\n"))
        # The engine's items may come in another order from run to run.
        self.assertEqual(sorted(panes[0].split("\r\n")), sorted(panes[1].split("\r\n")))


# ---------------------------------------------------------------- runner

class CountingResult(unittest.TextTestResult):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.passed = 0
        self.failed_ids = set()
        self.started_at = {}

    def startTest(self, test):
        self.started_at[test.id()] = time.monotonic()
        super().startTest(test)

    def stopTest(self, test):
        took = time.monotonic() - self.started_at.get(test.id(), time.monotonic())
        self.stream.writeln("    (%.1f s)" % took)
        super().stopTest(test)

    def addSuccess(self, test):
        super().addSuccess(test)
        if test.id() not in self.failed_ids:
            self.passed += 1

    def addSubTest(self, test, subtest, outcome):
        super().addSubTest(test, subtest, outcome)
        if outcome is not None:
            self.failed_ids.add(test.id())

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self.failed_ids.add(test.id())

    def addError(self, test, err):
        super().addError(test, err)
        self.failed_ids.add(test.id())

    # A test marked as an expected failure stands for a known fault of the
    # installer, found by the assertion that carries KNOWN_FAULT; once it
    # passes, the fault is gone and the mark must go too.
    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        if KNOWN_FAULT not in str(err[1]):
            self.stream.writeln("    failed before it reached its known fault: %s" % err[1])
            self.failed_ids.add(test.id())

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self.stream.writeln("    passes now: remove its expectedFailure mark")
        self.failed_ids.add(test.id())


def main():
    global HARNESS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build", "--win32-build", dest="build", required=True,
                        help="the Windows build folder (build/win32 or build/win64)")
    parser.add_argument("--native-build", required=True, help="the native build folder")
    parser.add_argument("--work", help="artifacts folder (default: BUILD/e2e)")
    parser.add_argument("--shots", action="store_true", help="save a picture of every window read")
    parser.add_argument("-k", dest="patterns", action="append", default=[],
                        help="run only tests whose name contains this text")
    opts = parser.parse_args()

    # A terminated run still tears down its Xvfb and wineserver.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    work = opts.work or os.path.join(opts.build, "e2e")
    HARNESS = Harness(opts.build, opts.native_build, work, opts.shots)
    loader = unittest.TestLoader()
    if opts.patterns:
        loader.testNamePatterns = ["*%s*" % p for p in opts.patterns]
    suite = loader.loadTestsFromModule(sys.modules[__name__])

    t0 = time.monotonic()
    try:
        HARNESS.start()
        print("e2e: %s (%s), Wine prefix ready in %.1f s (%s, DISPLAY=%s)" %
              (HARNESS.stub, HARNESS.arch, HARNESS.setup_seconds, HARNESS.prefix, HARNESS.env["DISPLAY"]),
              flush=True)
    except Exception as error:  # nothing can run: report it as one failure
        HARNESS.stop()
        print("e2e: cannot set up: %s" % error, flush=True)
        print("0 passed, 1 failed")
        return 1
    try:
        runner = unittest.TextTestRunner(stream=sys.stdout, verbosity=2, resultclass=CountingResult)
        result = runner.run(suite)
    finally:
        HARNESS.stop()
    failed = len(result.failed_ids)
    print("e2e: artifacts in %s; %.1f s in all" % (HARNESS.work, time.monotonic() - t0))
    for test, _ in result.expectedFailures:
        if test.id() not in result.failed_ids:
            print("e2e: known installer fault, still failing as expected: %s" % test.id().split(".", 1)[-1])
    print("%d passed, %d failed" % (result.passed, failed))
    return 0 if failed == 0 and result.passed > 0 else 1


if __name__ == "__main__":
    sys.exit(main())
