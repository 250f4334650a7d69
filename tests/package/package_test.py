#!/usr/bin/env python3
"""The Windows packages as a user meets them.

CPack makes the ZIP and the installer from the build; the ZIP must hold exactly the shipped files.
The installer then runs silently under Wine in the test's prefix: the installed files, the
Start-menu shortcut and the Add/Remove Programs entry are checked, and the installed client
imports a profile into a temporary data folder. Everything is signed, as CI signs it, with a
throwaway certificate made for the run, and each signature is checked with `osslsigncode verify`.
The installer refuses a folder that is not empty
and holds no earlier installation, and an upgrade over a running client closes the client and
waits for its end. The silent uninstaller must refuse to run while the installed core runs
without a client, and afterwards remove everything it installed while leaving the data folder
(and a file it did not install) alone. The installer adds the core's inbound firewall rule
and the uninstaller deletes it, by name and program (read from Wine's netsh, which only names its
arguments).

Exits 0 when every check holds, 1 at the first that fails, 77 (a skip) only when a tool the
packages need is missing.
"""

import argparse
import contextlib
import hashlib
import json
import os
import pathlib
import re
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import zipfile

NAME = "Tessevo"
RULESETS = [
    "geoip-cn.srs",
    "geosite-apple@cn.srs",
    "geosite-category-games@cn.srs",
    "geosite-cn.srs",
    "geosite-microsoft@cn.srs",
    "geosite-steam@cn.srs",
]
LICENSES = [
    "Tessevo-NOTICE.txt",
    "sing-box-GPL-3.0.txt",
    "sing-box-LICENSE.txt",
    "sing-box-SOURCE.txt",
    "third-party-curl.txt",
    "third-party-json.txt",
    "third-party-mingw-w64.txt",
    "third-party-re2.txt",
]
SHIPPED = sorted(
    ["halvarn-vpn.exe", "sing-box.exe"]
    + ["rulesets/" + f for f in RULESETS]
    + ["licenses/" + f for f in LICENSES]
)
UNINSTALLER = "Uninstall.exe"
LOGON_TASK_PREFIX = "Tessevo-logon-"
UNRELATED_TASK = "Someone else's task"
INSTALL_DIR = "C:\\Program Files\\" + NAME
UNINSTALL_KEY = "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\" + NAME
ERROR_SHARING_VIOLATION = 32  # the installer's status while the client or the core runs
ERROR_DIR_NOT_EMPTY = 145  # the installer's status for a folder that is not ours
WINE_TIMEOUT_S = 300

# The sample link of the import tests, and the profile it must become.
LINK = (
    "vless://bf000d23-0752-40b4-affe-68f7707a9661@vpn.example.net:8443?security=reality&"
    "sni=WWW.Example.com&pbk=jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0&sid=0123abcd&type=tcp"
    "#%E9%A6%99%E6%B8%AF%201"
)
PROFILE = {
    "name": "香港 1",
    "server": "vpn.example.net",
    "server_port": 8443,
    "uuid": "bf000d23-0752-40b4-affe-68f7707a9661",
    "server_name": "www.example.com",
    "public_key": "jNXHt1yRo0vDuchQlIP6Z0ZvjT3KtzVI-T4E7RoLJS0",
    "short_id": "0123abcd",
    "flow": "xtls-rprx-vision",
    "fingerprint": "chrome",
}


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


def sha256(path):
    return hashlib.sha256(pathlib.Path(path).read_bytes()).hexdigest()


def files_under(root):
    root = pathlib.Path(root)
    return sorted(p.relative_to(root).as_posix() for p in root.rglob("*") if p.is_file())


def remove(path):
    if path.is_dir():
        shutil.rmtree(path)
    elif path.exists():
        path.unlink()


def windows_path(path):
    """The path a Wine process sees for a host path (through the Z: drive)."""
    return "Z:" + str(path).replace("/", "\\")


def pe_symbols(path):
    """(COFF symbol count, section names) of a PE file; no symbols and no debug sections once stripped."""
    data = pathlib.Path(path).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    check(data[pe : pe + 4] == b"PE\0\0", f"{path} is not a PE file")
    sections, _, symbol_table, symbols, optional_size = struct.unpack_from("<HIIIH", data, pe + 6)
    first = pe + 24 + optional_size
    headers = [data[first + 40 * i : first + 40 * i + 8] for i in range(sections)]
    names = [h.rstrip(b"\0").decode("latin-1") for h in headers]
    return (symbols if symbol_table else 0), names


def read_reg_query(path):
    """The values of a `reg query` listing: {name: data}."""
    values = {}
    for line in pathlib.Path(path).read_text(encoding="utf-8", errors="replace").splitlines():
        m = re.match(r"^\s+(\S+)\s+REG_\w+\s+(.*?)\s*$", line)
        if m:
            values[m.group(1)] = m.group(2)
    return values


class Wine:
    """Runs Windows programs in the test's prefix, without a display and without touching the host."""

    def __init__(self, work):
        self.work = work
        self.prefix = pathlib.Path(os.environ.get("WINEPREFIX") or pathlib.Path.home() / ".wine")
        self.program_files = self.prefix / "drive_c" / "Program Files" / NAME
        start_menu = self.prefix / "drive_c/ProgramData/Microsoft/Windows/Start Menu/Programs"
        self.shortcut = start_menu / (NAME + ".lnk")
        self.env = dict(os.environ)
        # No display, so nothing can wait for a click: the client's message box after an import
        # then fails at once (MessageBoxW returns -1, ERROR_INVALID_WINDOW_HANDLE) instead of
        # staying open until someone closes it.
        self.env.pop("DISPLAY", None)
        self.env.pop("WAYLAND_DISPLAY", None)
        self.env.setdefault("WINEDEBUG", "-all")
        # winemenubuilder would turn the Start-menu shortcut into a desktop entry of the host's
        # user; mscoree and mshtml would offer to download Mono and Gecko.
        self.env["WINEDLLOVERRIDES"] = "winemenubuilder.exe=d;mscoree,mshtml="
        self.runs = 0

    def run(self, args, extra_env=None):
        """Runs a program to its end; returns (exit status, its output)."""
        # Output goes to a file, not a pipe: Wine's services, started by the first process of a
        # prefix, inherit standard output and would hold a pipe open long after the program ended.
        self.runs += 1
        log = self.work / f"wine-{self.runs}.log"
        with open(log, "wb") as out:
            try:
                done = subprocess.run(
                    ["wine"] + args,
                    env=dict(self.env, **(extra_env or {})),
                    stdin=subprocess.DEVNULL,
                    stdout=out,
                    stderr=out,
                    timeout=WINE_TIMEOUT_S,
                )
            except subprocess.TimeoutExpired:
                raise Failure(f"{args[0]} did not end within {WINE_TIMEOUT_S} s:\n{log.read_text()}")
        return done.returncode, log.read_text(errors="replace")

    def script(self, name, steps, windows_env, host_env=None):
        """Runs (command, label) steps in one Windows command interpreter; returns {label: status}.

        One interpreter keeps Wine process starts few, and it is the only way to point
        LOCALAPPDATA somewhere: Wine sets it from the prefix's profile, whatever the host's value.
        Delayed expansion (!NAME!) leaves the percent escapes in expanded values as they are.
        """
        results = self.work / f"{name}-steps.txt"
        lines = ["@echo off", "setlocal EnableDelayedExpansion"]
        lines += [f'set "{k}={v}"' for k, v in windows_env.items()]
        for command, label in steps:
            lines += [command, f'>>"{windows_path(results)}" echo {label} !ERRORLEVEL!']
        lines.append("exit /b 0")
        path = self.work / f"{name}.cmd"
        path.write_bytes(("\r\n".join(lines) + "\r\n").encode("ascii"))
        status, log = self.run(["cmd.exe", "/d", "/c", windows_path(path)], host_env)
        self.last_log = log
        got = [line.split() for line in results.read_text().splitlines()] if results.exists() else []
        check(
            status == 0 and [label for label, _ in got] == [label for _, label in steps],
            f"the {name} script ended with status {status} after the steps {got}:\n{log}",
        )
        return {label: int(value) for label, value in got}

    @contextlib.contextmanager
    def background(self, args, ready_text, deadline_s=60):
        """Runs a program for the block, from the time it prints ready_text; then ends it with
        Ctrl-C (which the core takes as a request to shut down) and waits for its end."""
        log = self.work / "background.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen(
                ["wine"] + args, env=self.env, cwd=self.work, stdin=subprocess.DEVNULL, stdout=out, stderr=out
            )
            try:
                deadline = time.monotonic() + deadline_s
                while ready_text not in log.read_text(errors="replace"):
                    ended = proc.poll() is not None
                    check(not ended, f"{args[0]} ended with status {proc.returncode}:\n{log.read_text()}")
                    check(time.monotonic() < deadline, f"{args[0]} said no {ready_text!r} in {deadline_s} s")
                    time.sleep(0.05)
                yield
            finally:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(timeout=30)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()


    @contextlib.contextmanager
    def until_it_ends(self, name, command, windows_env, ready, deadline_s=60):
        """Runs one command in a Windows command interpreter for the block, from the time ready()
        holds; yields a function that waits (up to a deadline) for the command to end by itself
        and returns its status. Whatever still runs after the block is ended with Ctrl-C."""
        status_file = self.work / f"{name}-status.txt"
        lines = ["@echo off", "setlocal EnableDelayedExpansion"]
        lines += [f'set "{k}={v}"' for k, v in windows_env.items()]
        lines += [command, f'>"{windows_path(status_file)}" echo !ERRORLEVEL!', "exit /b 0"]
        path = self.work / f"{name}.cmd"
        path.write_bytes(("\r\n".join(lines) + "\r\n").encode("ascii"))
        log = self.work / f"{name}.log"
        with open(log, "wb") as out:
            proc = subprocess.Popen(
                ["wine", "cmd.exe", "/d", "/c", windows_path(path)],
                env=self.env,
                cwd=self.work,
                stdin=subprocess.DEVNULL,
                stdout=out,
                stderr=out,
            )

            def ended(deadline=60):
                try:
                    proc.wait(timeout=deadline)
                except subprocess.TimeoutExpired:
                    raise Failure(f"{name} did not end within {deadline} s:\n{log.read_text(errors='replace')}")
                check(status_file.exists(), f"{name} left no status:\n{log.read_text(errors='replace')}")
                return int(status_file.read_text().split()[0])

            try:
                deadline = time.monotonic() + deadline_s
                while not ready():
                    check(proc.poll() is None, f"{name} ended early:\n{log.read_text(errors='replace')}")
                    check(time.monotonic() < deadline, f"{name} was not ready in {deadline_s} s")
                    time.sleep(0.05)
                yield ended
            finally:
                if proc.poll() is None:
                    proc.send_signal(signal.SIGINT)
                    try:
                        proc.wait(timeout=30)
                    except subprocess.TimeoutExpired:
                        proc.kill()
                        proc.wait()


class Signing:
    """A throwaway self-signed code-signing certificate, the way CI signs the packages."""

    def __init__(self, work):
        self.dir = work / "signing"
        self.dir.mkdir()
        self.cert = self.dir / "cert.pem"
        key = self.dir / "key.pem"
        self.pkcs12 = self.dir / "cert.p12"
        self.password = self.dir / "password.txt"
        self.password.write_text("throwaway\n")
        for command in (
            ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", str(key), "-out",
             str(self.cert), "-days", "2", "-subj", "/CN=Tessevo test signing",
             "-addext", "extendedKeyUsage=codeSigning"],
            ["openssl", "pkcs12", "-export", "-inkey", str(key), "-in", str(self.cert), "-out",
             str(self.pkcs12), "-passout", "file:" + str(self.password)],
        ):
            done = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
            check(done.returncode == 0, f"{' '.join(command[:2])} failed:\n{done.stderr}")

    def env(self):
        return {"HALVARN_SIGN_PKCS12": str(self.pkcs12), "HALVARN_SIGN_PASSWORD_FILE": str(self.password)}

    def check_signed(self, path, where):
        done = subprocess.run(
            ["osslsigncode", "verify", "-CAfile", str(self.cert), "-in", str(path)],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
        check(done.returncode == 0, f"{where}: {path.name} carries no valid signature:\n{done.stdout}{done.stderr}")

    def unsigned_digest(self, path):
        """The SHA-256 of a PE file as it was before signing: signature removed, checksum zeroed."""
        plain = self.dir / "unsigned.exe"
        plain.unlink(missing_ok=True)
        done = subprocess.run(
            ["osslsigncode", "remove-signature", "-in", str(path), "-out", str(plain)],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            text=True,
        )
        data = bytearray((plain if done.returncode == 0 else pathlib.Path(path)).read_bytes())
        checksum = struct.unpack_from("<I", data, 0x3C)[0] + 24 + 64  # the optional header's CheckSum
        data[checksum : checksum + 4] = b"\0\0\0\0"
        return hashlib.sha256(data).hexdigest()


def make_packages(args, out, signing):
    done = subprocess.run(
        [args.cpack, "--config", args.config, "-B", str(out)],
        env=dict(os.environ, **signing.env()),
        stdin=subprocess.DEVNULL,
        capture_output=True,
        text=True,
    )
    check(done.returncode == 0, f"cpack failed:\n{done.stdout}\n{done.stderr}")
    zip_path = out / f"{NAME}-{args.version}-win64.zip"
    setup_path = out / f"{NAME}-{args.version}-setup.exe"
    for path in (zip_path, setup_path):
        wrote = sorted(p.name for p in out.iterdir())
        check(path.is_file(), f"cpack did not write {path.name}; it wrote {wrote}")
        checksum = (out / (path.name + ".sha256")).read_text().split()[0]
        check(checksum == sha256(path), f"the checksum file of {path.name} does not match it")
    # Its manifest makes Windows ask for administrator rights before the installer starts.
    elevated = b'level="requireAdministrator"' in setup_path.read_bytes()
    check(elevated, "the installer does not ask to be elevated")
    signing.check_signed(setup_path, "the packages")
    return zip_path, setup_path


def check_payload(root, args, where, signing):
    """The shipped files under root: exactly the expected set, each what the build made, the
    executables signed."""
    got = [f for f in files_under(root) if f != UNINSTALLER]
    check(got == SHIPPED, f"{where} holds {got}, expected {SHIPPED}")
    for exe in ("halvarn-vpn.exe", "sing-box.exe"):
        signing.check_signed(root / exe, where)
    core = signing.unsigned_digest(root / "sing-box.exe")
    check(core == signing.unsigned_digest(args.core_dir / "sing-box.exe"), f"{where}: sing-box.exe differs from the build's")
    same_as = {
        "licenses/sing-box-LICENSE.txt": args.core_dir / "LICENSE",
        "licenses/sing-box-GPL-3.0.txt": pathlib.Path("/usr/share/common-licenses/GPL-3"),
    }
    same_as.update({"rulesets/" + f: args.rulesets_dir / f for f in RULESETS})
    for name, source in same_as.items():
        check(sha256(root / name) == sha256(source), f"{where}: {name} differs from {source}")
    symbols, sections = pe_symbols(root / "halvarn-vpn.exe")
    debug = [s for s in sections if s.startswith((".debug", "/"))]
    check(symbols == 0 and not debug, f"{where}: halvarn-vpn.exe keeps {symbols} symbols and {debug}")
    pin = dict(line.split("=", 1) for line in args.core_pin.read_text().splitlines() if "=" in line)
    source_note = (root / "licenses/sing-box-SOURCE.txt").read_text()
    for fact in (f"{pin['CORE_MODULE']} version v{pin['CORE_VERSION']}", pin["CORE_MODULE_SUM"]):
        check(fact in source_note, f"{where}: sing-box-SOURCE.txt does not name {fact!r}")
    notice = (root / "licenses/Tessevo-NOTICE.txt").read_text()
    check(args.version in notice, f"{where}: the notice does not name the version {args.version}")


def check_zip(zip_path, args, work, signing):
    with zipfile.ZipFile(zip_path) as z:
        top = {n.split("/", 1)[0] for n in z.namelist()}
        check(top == {zip_path.stem}, f"the ZIP unpacks into {sorted(top)}, not one folder {zip_path.stem}")
        z.extractall(work / "zip")
    check_payload(work / "zip" / zip_path.stem, args, "the ZIP", signing)


def check_installed(wine, args, when, signing):
    check(wine.program_files.is_dir(), f"{when}: nothing is installed in {wine.program_files}")
    check_payload(wine.program_files, args, f"the installation {when}", signing)
    check((wine.program_files / UNINSTALLER).is_file(), f"{when}: the installation has no uninstaller")
    signing.check_signed(wine.program_files / UNINSTALLER, f"the installation {when}")
    check(wine.shortcut.is_file(), f"{when}: no Start-menu shortcut at {wine.shortcut}")
    target = INSTALL_DIR + "\\halvarn-vpn.exe"
    link = wine.shortcut.read_bytes()
    check(
        target.encode("latin-1") in link or target.encode("utf-16-le") in link,
        f"{when}: the shortcut does not point at {target}",
    )


def logon_tasks(wine):
    """The names of the tasks in the scheduler's root folder, as files of its Tasks folder."""
    folder = wine.prefix / "drive_c/windows/system32/tasks"
    return sorted(p.name for p in folder.iterdir()) if folder.is_dir() else []


def check_logon_task(wine, setup_path):
    """The installer's choice of the start at log-on: off unless chosen, kept by an upgrade, and
    taken back when unchosen. Wine's scheduler keeps the task's name but not its definition."""
    mine = [name for name in logon_tasks(wine) if name.startswith(LOGON_TASK_PREFIX)]
    check(mine == [], f"the install registered a log-on task nobody chose: {mine}")
    for options, present, what in [
        (["/LOGONTASK=1"], True, "chosen"),
        ([], True, "kept by an upgrade that had it"),
        (["/LOGONTASK=0"], False, "taken back"),
        ([], False, "not added by an upgrade that had none"),
        (["/LOGONTASK=1"], True, "chosen again"),
    ]:
        status, log = wine.run([str(setup_path), "/S"] + options)
        check(status == 0, f"the install with {options} ended with status {status}:\n{log}")
        mine = [name for name in logon_tasks(wine) if name.startswith(LOGON_TASK_PREFIX)]
        check(len(mine) == (1 if present else 0), f"log-on task {what}: the scheduler holds {logon_tasks(wine)}")
    print(f"ok: the installer's log-on task is off unless chosen, kept by an upgrade, and removed when unchosen ({mine[0]})")
    # Another user's task and a task of someone else's, for the uninstaller: it removes the first
    # and leaves the second.
    folder = wine.prefix / "drive_c/windows/system32/tasks"
    definition = (folder / mine[0]).read_bytes()
    (folder / (LOGON_TASK_PREFIX + "OTHER.bob")).write_bytes(definition)
    (folder / UNRELATED_TASK).write_bytes(definition)


def check_logon_tasks_removed(wine):
    left = logon_tasks(wine)
    check(left == [UNRELATED_TASK], f"after the uninstall the scheduler holds {left}, not only {UNRELATED_TASK}")
    print("ok: the uninstall removed every user's log-on task and no other task")


# Wine's netsh does nothing but name its arguments in a FIXME line; with that channel on, the log
# shows which rules the installer and the uninstaller asked for.
NETSH_TRACE = {"WINEDEBUG": "-all,fixme+netsh"}
CORE_RULE = ["name=Tessevo core", "program=" + INSTALL_DIR + "\\sing-box.exe"]


def netsh_calls(log):
    """The argument lists of the netsh runs the log names, the program itself left out."""
    calls = []
    for line in log.splitlines():
        if "fixme:netsh:" not in line:
            continue
        words = [re.sub(r"\\(.)", r"\1", w) for w in re.findall(r'L"((?:[^"\\]|\\.)*)"', line)]
        calls.append(words[1:])
    return calls


def run_checks(args, work, wine):
    signing = Signing(work)
    zip_path, setup_path = make_packages(args, work / "out", signing)
    check_zip(zip_path, args, work, signing)
    print(f"ok: {zip_path.name} holds the {len(SHIPPED)} shipped files, the client and the core signed")

    # A folder the user picked that holds something else is never taken over: its files, its
    # owner and its access list stay as they were.
    # Another program's uninstaller of the same name does not make a folder ours.
    for name, contents in (("documents", ["letter.txt"]), ("another-program", [UNINSTALLER, "other.exe"])):
        foreign = work / name
        foreign.mkdir()
        for f in contents:
            (foreign / f).write_text("mine")
        status, log = wine.run([str(setup_path), "/S", "/D=" + windows_path(foreign)])
        check(status == ERROR_DIR_NOT_EMPTY, f"the install into {name} ended with {status}:\n{log}")
        check(files_under(foreign) == sorted(contents), f"the refused install left {files_under(foreign)} in {name}")
    print("ok: the installer refused folders that are not empty and hold no installation of ours")

    status, log = wine.run([str(setup_path), "/S"], NETSH_TRACE)
    check(status == 0, f"the silent install ended with status {status}:\n{log}")
    rule = ["advfirewall", "firewall"]
    want = [
        rule + ["delete", "rule"] + CORE_RULE,
        rule + ["add", "rule", CORE_RULE[0], "dir=in", "action=allow", CORE_RULE[1], "enable=yes", "profile=any"],
    ]
    check(netsh_calls(log) == want, f"the installer ran netsh {netsh_calls(log)}, expected {want}")
    print("ok: the installer added the core's inbound firewall rule (after deleting one of its name)")
    check_installed(wine, args, "after the install", signing)
    print(f"ok: {setup_path.name} /S installed them into {INSTALL_DIR}, with the shortcut {NAME}.lnk")
    print("ok: the installer and the uninstaller it wrote are signed")

    # An upgrade over a running client closes it, waits for its end and installs; the client's
    # first start has written its settings by the time it can be asked to quit.
    client_data = work / "client-data"
    client_data.mkdir()
    with wine.until_it_ends(
        "client",
        f'"{INSTALL_DIR}\\halvarn-vpn.exe"',
        {"LOCALAPPDATA": windows_path(client_data)},
        lambda: (client_data / "HalvarnVPN" / "settings.json").is_file(),
    ) as client_ended:
        status, log = wine.run([str(setup_path), "/S"])
        check(status == 0, f"the upgrade over the running client ended with status {status}:\n{log}")
        client_status = client_ended()
    check(client_status == 0, f"the client closed by the upgrade ended with status {client_status}")
    check_installed(wine, args, "after the upgrade", signing)
    print("ok: an upgrade over the running client closed it and installed")

    check_logon_task(wine, setup_path)

    data = work / "localappdata"
    data.mkdir()
    profile_path = data / "HalvarnVPN" / "profile.json"
    # The uninstaller runs from a copy, as its own self-copy does when started from Add/Remove
    # Programs, so that it can remove itself; "_?=" names the installation and makes the run
    # synchronous.
    shutil.copy(wine.program_files / UNINSTALLER, work / "au.exe")
    uninstall = f'"{windows_path(work / "au.exe")}" /S _?={INSTALL_DIR}'
    reg_query = f'reg query "{UNINSTALL_KEY}"'

    core = [str(wine.program_files / "sing-box.exe"), "run", "-c", windows_path(work / "core.json")]
    (work / "core.json").write_text(json.dumps({"log": {"level": "info"}}))  # no inbounds: nothing reaches it
    with wine.background(core, "sing-box started"):
        steps = wine.script(
            "running",
            [
                (f'{reg_query} >"{windows_path(work / "reg-installed.txt")}" 2>&1', "reg-installed"),
                (f'"{INSTALL_DIR}\\halvarn-vpn.exe" -import "!HALVARN_TEST_LINK!"', "import"),
                (uninstall, "uninstall-while-running"),
            ],
            {"LOCALAPPDATA": windows_path(data)},
            {"HALVARN_TEST_LINK": LINK},
        )

    check(steps["reg-installed"] == 0, f"no Add/Remove Programs entry {UNINSTALL_KEY}")
    entry = read_reg_query(work / "reg-installed.txt")
    want = {
        "DisplayName": NAME,
        "DisplayVersion": args.version,
        "UninstallString": f'"{INSTALL_DIR}\\{UNINSTALLER}"',
        "QuietUninstallString": f'"{INSTALL_DIR}\\{UNINSTALLER}" /S',
        "DisplayIcon": f"{INSTALL_DIR}\\halvarn-vpn.exe",
        "InstallLocation": INSTALL_DIR,
    }
    got = {k: entry.get(k) for k in want}
    check(got == want, f"the Add/Remove Programs entry is {entry}, expected {want}")
    print("ok: the Add/Remove Programs entry names the version and the uninstaller")

    check(steps["import"] == 0, f"the installed client's import ended with status {steps['import']}")
    check(profile_path.is_file(), f"the import wrote no profile.json; it wrote {files_under(data)}")
    profile_bytes = profile_path.read_bytes()
    check(json.loads(profile_bytes) == PROFILE, f"profile.json is {profile_bytes.decode()}")
    check((data / "HalvarnVPN" / "settings.json").is_file(), "the first start wrote no settings.json")
    print("ok: the installed client imported the link into the temporary data folder")

    data_before = files_under(data / "HalvarnVPN")

    status = steps["uninstall-while-running"]
    check(status == ERROR_SHARING_VIOLATION, f"the uninstall beside the running core ended with {status}")
    check_installed(wine, args, "after the refused uninstall", signing)
    kept = [name for name in logon_tasks(wine) if name.startswith(LOGON_TASK_PREFIX)]
    check(len(kept) == 2, f"the refused uninstall changed the log-on tasks: {logon_tasks(wine)}")
    print("ok: the uninstall refused to run beside a core without a client and removed nothing")

    # A file the installer did not put there must survive the uninstall, and so must the data.
    (wine.program_files / "notes.txt").write_text("mine")
    steps = wine.script(
        "stopped",
        [(uninstall, "uninstall"), (f"{reg_query} >NUL 2>&1", "reg-removed")],
        {"LOCALAPPDATA": windows_path(data)},
        NETSH_TRACE,
    )
    check(steps["uninstall"] == 0, f"the silent uninstall ended with status {steps['uninstall']}")
    calls = netsh_calls(wine.last_log)
    want = [["advfirewall", "firewall", "delete", "rule"] + CORE_RULE]
    check(calls == want, f"the uninstaller ran netsh {calls}, expected {want}")
    print("ok: the uninstaller deleted exactly the core's firewall rule")
    left = files_under(wine.program_files) if wine.program_files.exists() else []
    check(left == ["notes.txt"], f"after the uninstall the installation folder holds {left}, not notes.txt")
    check(not wine.shortcut.exists(), "the uninstall left the Start-menu shortcut")
    check_logon_tasks_removed(wine)
    check(steps["reg-removed"] != 0, "the uninstall left the Add/Remove Programs entry")
    check(profile_path.read_bytes() == profile_bytes, "the uninstall changed or removed profile.json")
    kept = files_under(data / "HalvarnVPN")
    check(kept == data_before, f"the data folder holds {kept} after the uninstall, {data_before} before it")
    print("ok: the uninstall removed what it installed and kept the data folder and notes.txt")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cpack", required=True)
    parser.add_argument("--config", required=True, help="CPackConfig.cmake of the windows build")
    parser.add_argument("--version", required=True, help="the client version")
    parser.add_argument("--core-dir", required=True, type=pathlib.Path, help="the core beside its LICENSE")
    parser.add_argument("--core-pin", required=True, type=pathlib.Path, help="cmake/core-pin.env")
    parser.add_argument("--rulesets-dir", required=True, type=pathlib.Path)
    args = parser.parse_args()

    missing = [t for t in ("makensis", "wine", "osslsigncode", "openssl", args.cpack) if not shutil.which(t)]
    if missing:
        print(f"SKIP: {', '.join(missing)} not found; scripts/setup installs them")
        return 77

    work = pathlib.Path(tempfile.mkdtemp(prefix="halvarn-package-test-"))
    wine = Wine(work)
    try:
        # A run killed half-way may have left an installation behind: the checks must see only
        # what this run installs.
        remove(wine.program_files)
        remove(wine.shortcut)
        run_checks(args, work, wine)
    except Failure as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    finally:
        remove(wine.program_files)
        remove(wine.shortcut)
        for name in logon_tasks(wine):
            if name.startswith(LOGON_TASK_PREFIX) or name == UNRELATED_TASK:
                remove(wine.prefix / "drive_c/windows/system32/tasks" / name)
        shutil.rmtree(work, ignore_errors=True)
    print("package test: every check passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
