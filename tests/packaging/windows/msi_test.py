#!/usr/bin/env python3
"""The Windows installer under Wine, each case in a fresh, throw-away Wine prefix.

  install   msiexec /i /qn puts the launcher and its loader, with the build's bytes, into
            %LocalAppData%\\Programs\\Tidewell Launcher\\ and nothing else there; the Start-menu
            shortcut points at the launcher with its icon and the program folder as working
            folder; the list of installed programs has one entry with name, publisher, version,
            icon and uninstall command. The launcher started from the shortcut's target shows the
            runtime-missing dialog and ends with status 101 (runtime_missing_test.sh). Uninstalling
            with the entry's command removes files, folder, shortcut and entry, and leaves the
            launcher's data folder and the temporary folder's files byte for byte as they were.
  upgrade   the next version installed over this one leaves one entry and the newer files; this
            version run after the next one says why it stops (in its message box, read by the
            dialog probe), fails and changes nothing; uninstalling the next version removes
            everything.

Wine keeps the uninstall entries of per-user products under HKLM (Windows under HKCU); both are
read. Usage: msi_test.py install|upgrade --wine-run ... (see the arguments below).
"""
import argparse
import hashlib
import os
import pathlib
import re
import shutil
import struct
import subprocess
import sys
import tempfile

PRODUCT_NAME = "Tidewell Launcher"
PUBLISHER = "fernhollow"
PROGRAM_FILES = ["WebView2Loader.dll", "tidewell-launcher.exe"]
DATA_FOLDER = "com.fernhollow.mistvalelauncher"
UNINSTALL_KEYS = [
    r"HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall",
    r"HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall",
]
USER_PRODUCTS_KEY = r"HKCU\Software\Microsoft\Installer\Products"
DOWNGRADE_MESSAGE = "A newer version of Tidewell Launcher is already installed."
# The title of the message box in which Wine's msiexec shows why an installation stops.
DOWNGRADE_TITLE = "Install Failed"


class Failure(Exception):
    pass


def check(condition, message):
    if not condition:
        raise Failure(message)


class Wine:
    """One fresh Wine prefix, driven through the tests' wine-run.sh."""

    def __init__(self, wine_run, prefix):
        self.wine_run = wine_run
        self.prefix = pathlib.Path(prefix)
        shutil.rmtree(self.prefix, ignore_errors=True)
        pathlib.Path(f"{prefix}.lock").unlink(missing_ok=True)
        subprocess.run([wine_run, str(self.prefix), "--init"], check=True)
        lines = self.run("cmd", "/c", "echo %LOCALAPPDATA%&echo %APPDATA%&echo %TEMP%").stdout.splitlines()
        self.local_app_data, self.app_data, self.temp = (line.strip() for line in lines[:3])

    def run(self, *arguments, cwd=None):
        """Runs a program in the prefix until it ends; its output comes through files, not pipes,
        which Wine's services started meanwhile would inherit and hold open."""
        with tempfile.TemporaryFile() as stdout, tempfile.TemporaryFile() as stderr:
            status = subprocess.run([self.wine_run, str(self.prefix), *arguments], stdout=stdout, stderr=stderr,
                                    cwd=cwd).returncode
            stdout.seek(0)
            stderr.seek(0)
            return subprocess.CompletedProcess(arguments, status, stdout.read().decode("utf-8", "replace"),
                                               stderr.read().decode("utf-8", "replace"))

    def unix(self, windows_path):
        """The file of a C:\\ path in this prefix."""
        drive, _, rest = windows_path.partition(":")
        check(drive.upper() == "C", f"not a path on drive C: {windows_path}")
        return self.prefix / "drive_c" / pathlib.PureWindowsPath(rest.lstrip("\\")).as_posix()

    def msiexec(self, *arguments, log):
        """msiexec with a full log; its exit status."""
        return self.run("msiexec", *arguments, "/qn", "/l*v", host_path(log)).returncode

    def registry(self, key):
        """Every key below `key` (itself included) with its values as {name: text}; {} without it."""
        result = self.run("reg", "query", key, "/s")
        if result.returncode != 0:
            return {}
        keys, current = {}, None
        for line in result.stdout.splitlines():
            if line.startswith("HKEY_"):
                current = keys.setdefault(line.strip(), {})
            elif current is not None and line.startswith("    "):
                parts = re.split(r"\s{4}", line.strip(), maxsplit=2)
                if len(parts) >= 2:
                    current[parts[0]] = parts[2] if len(parts) == 3 else ""
        return keys

    def uninstall_entries(self):
        """The entries of the installed-programs list named like the launcher: {key: values}."""
        entries = {}
        for root in UNINSTALL_KEYS:
            for key, values in self.registry(root).items():
                if values.get("DisplayName") == PRODUCT_NAME:
                    entries[key] = values
        return entries

    def registered_products(self):
        return {key: values for key, values in self.registry(USER_PRODUCTS_KEY).items()
                if values.get("ProductName") == PRODUCT_NAME}


def host_path(path):
    """A path of this machine as a Windows program sees it, through drive Z:."""
    return "Z:" + str(pathlib.Path(path).resolve()).replace("/", "\\")


def dismiss(title):
    """Presses Return in the window with this title, as a user would."""
    windows = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", f"^{title}$"], capture_output=True,
                             text=True).stdout.split()
    check(windows, f"xdotool finds no window named {title}")
    if subprocess.run(["xdotool", "windowfocus", "--sync", windows[0]], capture_output=True).returncode != 0:
        subprocess.run(["xdotool", "windowfocus", windows[0]], capture_output=True)
    subprocess.run(["xdotool", "key", "--clearmodifiers", "Return"], check=True)


def msi_properties(msi):
    table = subprocess.run(["msiinfo", "export", str(msi), "Property"], capture_output=True, text=True,
                           check=True).stdout
    return dict(line.split("\t", 1) for line in table.splitlines()[3:] if "\t" in line)


def read_shortcut(path):
    """The target, working folder, icon and icon index of a shell link (.lnk) file."""
    data = pathlib.Path(path).read_bytes()
    check(len(data) >= 0x4C and struct.unpack_from("<I", data, 0)[0] == 0x4C, f"{path} is no shell link")
    flags, = struct.unpack_from("<I", data, 0x14)
    icon_index, = struct.unpack_from("<i", data, 0x38)
    offset = 0x4C
    if flags & 0x1:  # HasLinkTargetIDList
        offset += 2 + struct.unpack_from("<H", data, offset)[0]
    target = None
    if flags & 0x2:  # HasLinkInfo: the local base path
        size, header_size, info_flags, _, base_offset = struct.unpack_from("<5I", data, offset)
        if info_flags & 0x1:
            if header_size >= 0x24:
                unicode_offset, = struct.unpack_from("<I", data, offset + 0x1C)
                start = offset + unicode_offset
                end = data.index(b"\0\0", start)
                end += (end - start) % 2
                target = data[start:end].decode("utf-16-le")
            else:
                start = offset + base_offset
                target = data[start:data.index(b"\0", start)].decode("mbcs" if os.name == "nt" else "latin-1")
        offset += size
    unicode = bool(flags & 0x80)
    strings = {}
    for flag, name in [(0x4, "name"), (0x8, "relative_path"), (0x10, "working_dir"), (0x20, "arguments"),
                       (0x40, "icon_location")]:
        if flags & flag:
            count, = struct.unpack_from("<H", data, offset)
            offset += 2
            length = count * 2 if unicode else count
            raw = data[offset:offset + length]
            strings[name] = raw.decode("utf-16-le" if unicode else "latin-1").rstrip("\0")
            offset += length
    return {"target": target, "working_dir": strings.get("working_dir"), "icon": strings.get("icon_location"),
            "icon_index": icon_index, "description": strings.get("name")}


def same_path(a, b):
    return a is not None and b is not None and a.rstrip("\\").lower() == b.rstrip("\\").lower()


def snapshot(folder):
    """Every file below `folder` with the SHA-256 of its bytes."""
    folder = pathlib.Path(folder)
    return {str(path.relative_to(folder)): hashlib.sha256(path.read_bytes()).hexdigest()
            for path in sorted(folder.rglob("*")) if path.is_file()}


class Installation:
    """Where the installer puts things in one prefix."""

    def __init__(self, wine):
        self.wine = wine
        self.program_folder = wine.local_app_data + "\\Programs\\Tidewell Launcher"
        self.shortcut = wine.app_data + "\\Microsoft\\Windows\\Start Menu\\Programs\\Tidewell Launcher.lnk"

    def check_installed(self, msi, launcher, loader, icon):
        wine = self.wine
        properties = msi_properties(msi)
        folder = wine.unix(self.program_folder)
        check(folder.is_dir(), f"no program folder {self.program_folder}")
        check(sorted(p.name for p in folder.iterdir()) == PROGRAM_FILES,
              f"the program folder holds {sorted(p.name for p in folder.iterdir())}, not {PROGRAM_FILES}")
        check((folder / "tidewell-launcher.exe").read_bytes() == pathlib.Path(launcher).read_bytes(),
              "the installed launcher is not the packed one, byte for byte")
        check((folder / "WebView2Loader.dll").read_bytes() == pathlib.Path(loader).read_bytes(),
              "the installed loader is not the SDK's, byte for byte")

        link = wine.unix(self.shortcut)
        check(link.is_file(), f"no Start-menu shortcut {self.shortcut}")
        shortcut = read_shortcut(link)
        check(same_path(shortcut["target"], self.program_folder + "\\tidewell-launcher.exe"),
              f"the shortcut points at {shortcut['target']}")
        check(same_path(shortcut["working_dir"], self.program_folder),
              f"the shortcut's working folder is {shortcut['working_dir']}")
        check(shortcut["icon"] is not None and shortcut["icon_index"] == 0,
              f"the shortcut has no icon: {shortcut}")
        check(wine.unix(shortcut["icon"]).read_bytes() == pathlib.Path(icon).read_bytes(),
              f"the shortcut's icon {shortcut['icon']} is not the launcher's")

        entries = wine.uninstall_entries()
        check(len(entries) == 1, f"{len(entries)} entries in the installed programs: {list(entries)}")
        key, values = next(iter(entries.items()))
        product_code = properties["ProductCode"]
        check(key.upper().endswith("\\" + product_code), f"the entry {key} is not of product {product_code}")
        expected = {
            "DisplayName": PRODUCT_NAME,
            "Publisher": PUBLISHER,
            "DisplayVersion": properties["ProductVersion"],
            "UninstallString": f"MsiExec.exe /X{product_code}",
            "NoModify": "0x1",
        }
        for name, value in expected.items():
            check(values.get(name) == value,
                  f"the entry's {name} is {values.get(name)!r}, not {value!r}")
        # The entry's icon: Windows Installer registers the product's icon with the product.
        products = wine.registered_products()
        check(len(products) == 1, f"{len(products)} products registered for the user")
        product_icon = next(iter(products.values())).get("ProductIcon", "")
        check(product_icon != "" and wine.unix(product_icon).read_bytes() == pathlib.Path(icon).read_bytes(),
              f"the product's icon {product_icon!r} is not the launcher's")
        print(f"installed {properties['ProductVersion']} ({product_code}): files, shortcut and entry checked")
        return shortcut, values["UninstallString"]

    def check_removed(self):
        wine = self.wine
        check(not wine.unix(self.program_folder).exists(), f"{self.program_folder} is still there")
        check(not wine.unix(self.shortcut).exists(), f"{self.shortcut} is still there")
        entries = wine.uninstall_entries()
        check(not entries, f"entries left in the installed programs: {list(entries)}")
        check(not wine.registered_products(), "the product is still registered for the user")


def make_data_folder(wine):
    """The launcher's data folder as a player has it (an installed game and a saved session), and a
    file in the temporary folder; answers the folders to compare afterwards."""
    data = wine.unix(wine.local_app_data + "\\" + DATA_FOLDER)
    (data / "game").mkdir(parents=True)
    (data / "game" / "Mistvale.exe").write_bytes(b"MZ" + bytes(range(256)) * 64)
    (data / "game" / "version.json").write_text('{"version":"1.0.0"}')
    (data / "launcher_session.json").write_bytes(b"\x01\x00\x00\x00protected session bytes\xd0\x8c\x9d\xdf")
    temp = wine.unix(wine.temp)
    temp.mkdir(parents=True, exist_ok=True)
    (temp / "tidewell-download.part").write_bytes(b"part of a build archive" * 100)
    return [data, temp / "tidewell-download.part"]


def state_of(paths):
    return {str(path): snapshot(path) if path.is_dir() else hashlib.sha256(path.read_bytes()).hexdigest()
            for path in paths}


def test_install(args):
    wine = Wine(args.wine_run, args.prefix)
    installation = Installation(wine)
    kept = make_data_folder(wine)
    out = pathlib.Path(args.out)

    status = wine.msiexec("/i", host_path(args.msi), log=out / "install.log")
    check(status == 0, f"msiexec /i ended with {status} (log: {out / 'install.log'})")
    shortcut, uninstall = installation.check_installed(args.msi, args.launcher, args.loader, args.icon)

    # The launcher as the shortcut starts it: its target, in its working folder.
    status = subprocess.run(["sh", args.runtime_missing_test, args.wine_run, str(wine.prefix), shortcut["target"],
                             args.dialog_probe, str(out / "runtime-missing")],
                            cwd=wine.unix(shortcut["working_dir"])).returncode
    check(status == 0, "the installed launcher did not show the runtime-missing dialog and end with 101")

    before = state_of(kept)
    # The entry's uninstall command, as Settings runs it (msiexec's own switch in any case).
    command = uninstall.split()
    check(command[0].lower() == "msiexec.exe" and command[1].upper().startswith("/X"),
          f"unexpected uninstall command {uninstall}")
    status = wine.msiexec("/x", command[1][2:], log=out / "uninstall.log")
    check(status == 0, f"msiexec /x ended with {status} (log: {out / 'uninstall.log'})")
    installation.check_removed()
    check(state_of(kept) == before, "uninstalling changed the data folder or the temporary files")
    print("uninstalled: files, shortcut and entry gone; data folder and temporary files untouched")


def test_upgrade(args):
    wine = Wine(args.wine_run, args.prefix)
    installation = Installation(wine)
    out = pathlib.Path(args.out)
    this_version = msi_properties(args.msi)
    next_version = msi_properties(args.next_msi)
    check(this_version["UpgradeCode"] == next_version["UpgradeCode"], "the two installers differ in upgrade code")
    check(this_version["ProductCode"] != next_version["ProductCode"], "the two versions share a product code")

    status = wine.msiexec("/i", host_path(args.msi), log=out / "install-this.log")
    check(status == 0, f"installing {this_version['ProductVersion']} ended with {status}")
    installation.check_installed(args.msi, args.launcher, args.loader, args.icon)

    status = wine.msiexec("/i", host_path(args.next_msi), log=out / "install-next.log")
    check(status == 0, f"installing {next_version['ProductVersion']} over it ended with {status}")
    installation.check_installed(args.next_msi, args.next_launcher, args.loader, args.icon)
    folder = wine.unix(installation.program_folder)
    after_upgrade = snapshot(folder), wine.uninstall_entries(), read_shortcut(wine.unix(installation.shortcut))

    # The older installer with its basic interface, as a player double-clicking it would see it.
    log = out / "install-older.log"
    older = subprocess.Popen([args.wine_run, str(wine.prefix), "msiexec", "/i", host_path(args.msi), "/qb", "/l*v",
                              host_path(log)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        probe = wine.run(args.dialog_probe, DOWNGRADE_TITLE)
        (out / "install-older-dialog.txt").write_text(probe.stdout)
        check(probe.returncode == 0, f"the older installer shows no window titled {DOWNGRADE_TITLE!r}")
        check(DOWNGRADE_MESSAGE in probe.stdout, f"the older installer does not say why it stops: {probe.stdout}")
        dismiss(DOWNGRADE_TITLE)
        status = older.wait(timeout=300)
    finally:
        if older.poll() is None:
            older.kill()
    check(status != 0, f"installing {this_version['ProductVersion']} after {next_version['ProductVersion']} succeeded")
    check((snapshot(folder), wine.uninstall_entries(), read_shortcut(wine.unix(installation.shortcut)))
          == after_upgrade, "the older installer changed the installation")
    print(f"the older installer stopped with status {status} and its message; nothing changed")

    status = wine.msiexec("/x", next_version["ProductCode"], log=out / "uninstall.log")
    check(status == 0, f"uninstalling ended with {status}")
    installation.check_removed()
    print("upgraded in place, refused the downgrade, uninstalled")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("case", choices=["install", "upgrade"])
    parser.add_argument("--wine-run", required=True, help="wine-run.sh")
    parser.add_argument("--prefix", required=True, help="the Wine prefix to make afresh")
    parser.add_argument("--msi", required=True, help="the build's installer")
    parser.add_argument("--launcher", required=True, help="the launcher it packs")
    parser.add_argument("--loader", required=True, help="the WebView2 SDK's WebView2Loader.dll")
    parser.add_argument("--icon", required=True, help="the launcher's .ico")
    parser.add_argument("--next-msi", help="an installer of the next version (upgrade)")
    parser.add_argument("--next-launcher", help="the launcher that one packs (upgrade)")
    parser.add_argument("--runtime-missing-test", help="runtime_missing_test.sh (install)")
    parser.add_argument("--dialog-probe", required=True, help="the dialog probe")
    parser.add_argument("--out", required=True, help="folder for the logs")
    args = parser.parse_args()
    pathlib.Path(args.out).mkdir(parents=True, exist_ok=True)
    try:
        if args.case == "install":
            test_install(args)
        else:
            test_upgrade(args)
    except Failure as failure:
        print(f"FAIL: {failure}", file=sys.stderr)
        return 1
    print("PASS")
    return 0


if __name__ == "__main__":
    sys.exit(main())
