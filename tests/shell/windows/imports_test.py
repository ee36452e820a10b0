#!/usr/bin/env python3
"""The launcher loads on every Windows 10: the executable imports no function that the first
release of Windows 10 (1507, build 10240) lacks. Windows refuses to start a program with a
missing import, before any of its code runs, so such a function must be looked up at run time
instead (GetProcAddress) with a fallback for the older system.

Usage: imports_test.py OBJDUMP EXECUTABLE
"""
import subprocess
import sys

# Functions of the system's DLLs that came after Windows 10 1507, by DLL (lower case). The DPI
# functions are the ones a per-monitor aware window reaches for first.
NEWER_THAN_WINDOWS_10_1507 = {
    "user32.dll": {
        # 1607
        "AdjustWindowRectExForDpi", "AreDpiAwarenessContextsEqual", "EnableNonClientDpiScaling",
        "GetAwarenessFromDpiAwarenessContext", "GetDpiForSystem", "GetDpiForWindow",
        "GetSystemMetricsForDpi", "GetThreadDpiAwarenessContext", "GetWindowDpiAwarenessContext",
        "IsValidDpiAwarenessContext", "SetThreadDpiAwarenessContext", "SystemParametersInfoForDpi",
        # 1703
        "SetProcessDpiAwarenessContext", "GetDialogControlDpiChangeBehavior", "GetDialogDpiChangeBehavior",
        "SetDialogControlDpiChangeBehavior", "SetDialogDpiChangeBehavior",
        # 1803
        "GetDpiFromDpiAwarenessContext", "GetSystemDpiForProcess", "GetThreadDpiHostingBehavior",
        "GetWindowDpiHostingBehavior", "SetThreadDpiHostingBehavior",
    },
    "kernel32.dll": {
        # 1511 and later
        "IsWow64Process2", "SetThreadDescription", "GetThreadDescription",
        "CreatePseudoConsole", "ClosePseudoConsole", "ResizePseudoConsole",
        "GetTempPath2A", "GetTempPath2W", "GetMachineTypeAttributes",
        "SetProcessDynamicEHContinuationTargets", "SetProcessDynamicEnforcedCetCompatibleRanges",
    },
    "kernelbase.dll": {"VirtualAlloc2", "MapViewOfFile3", "VirtualAlloc2FromApp", "MapViewOfFile3FromApp"},
    "shcore.dll": {"GetDpiForShellUIComponent"},
}


def imports(objdump, executable):
    """{dll (lower case): {function names}} from the executable's import table."""
    text = subprocess.run([objdump, "-p", executable], check=True, capture_output=True, text=True).stdout
    table = {}
    current = None
    for line in text.splitlines():
        stripped = line.strip()
        if stripped.startswith("DLL Name:"):
            current = table.setdefault(stripped.split(":", 1)[1].strip().lower(), set())
            continue
        if current is None or not stripped:
            continue
        # "<vma> <hint> <name>" rows under the DLL's heading: a hexadecimal address, the decimal
        # hint, then the name.
        parts = stripped.split()
        if len(parts) == 3 and all(c in "0123456789abcdefABCDEF" for c in parts[0]) and parts[1].isdigit():
            current.add(parts[2])
    return table


def main():
    objdump, executable = sys.argv[1], sys.argv[2]
    table = imports(objdump, executable)
    # The table was read at all: the window's own calls are there.
    if "CreateWindowExW" not in table.get("user32.dll", set()):
        print(f"no CreateWindowExW among the imports of {executable}: the table was not read", file=sys.stderr)
        return 1
    missing = [(dll, name) for dll, names in NEWER_THAN_WINDOWS_10_1507.items()
               for name in sorted(names & table.get(dll, set()))]
    for dll, name in missing:
        print(f"{executable} imports {dll}!{name}, which Windows 10 1507 lacks", file=sys.stderr)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
