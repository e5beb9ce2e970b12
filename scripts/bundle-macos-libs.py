#!/usr/bin/env python3
"""Makes Zelvora.app self-contained: every library the program loads from outside
the system (/usr/lib, /System), e.g. Homebrew's curl, libarchive, libsodium,
Brotli, RE2 and ICU, and their own such libraries, is copied into
Contents/Frameworks and named @rpath/<name>; the program finds them through
@executable_path/../Frameworks. Users have no Homebrew, and under the hardened
runtime library validation refuses libraries signed by anyone else: the copies are
signed with the bundle (scripts/release-macos.sh signs inside-out).

    bundle-macos-libs.py <Zelvora.app>
"""
import os
import shutil
import subprocess
import sys

SYSTEM = ("/usr/lib/", "/System/")


def dependencies(binary):
    """The install names a Mach-O file loads (its own id left out)."""
    out = subprocess.run(["otool", "-L", binary], check=True, capture_output=True, text=True).stdout
    names = [line.split(" (compatibility")[0].strip() for line in out.splitlines()[1:]]
    own = subprocess.run(["otool", "-D", binary], check=True, capture_output=True, text=True).stdout.splitlines()
    own_id = own[1].strip() if len(own) > 1 else None
    return [n for n in names if n and n != own_id]


def rpaths(binary):
    out = subprocess.run(["otool", "-l", binary], check=True, capture_output=True, text=True).stdout.splitlines()
    found = []
    for i, line in enumerate(out):
        if line.strip() == "cmd LC_RPATH":
            for follow in out[i + 1:i + 4]:
                follow = follow.strip()
                if follow.startswith("path "):
                    found.append(follow[5:].split(" (offset")[0])
    return found


def resolve(name, loader, original_loader, executable):
    """The file an install name refers to, judged from where the loader came from."""
    if name.startswith("@loader_path/"):
        return os.path.realpath(os.path.join(os.path.dirname(original_loader), name[len("@loader_path/"):]))
    if name.startswith("@executable_path/"):
        return os.path.realpath(os.path.join(os.path.dirname(executable), name[len("@executable_path/"):]))
    if name.startswith("@rpath/"):
        for base in rpaths(loader) + rpaths(original_loader):
            base = base.replace("@loader_path", os.path.dirname(original_loader))
            candidate = os.path.join(base, name[len("@rpath/"):])
            if os.path.exists(candidate):
                return os.path.realpath(candidate)
        return None
    return os.path.realpath(name)


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: bundle-macos-libs.py <Zelvora.app>")
    app = sys.argv[1]
    executable = os.path.join(app, "Contents", "MacOS", "zelvora")
    frameworks = os.path.join(app, "Contents", "Frameworks")
    os.makedirs(frameworks, exist_ok=True)

    # (file inside the bundle, the file it was copied from)
    queue = [(executable, executable)]
    copied = {}
    while queue:
        binary, original = queue.pop()
        for name in dependencies(binary):
            if name.startswith(SYSTEM):
                continue
            if name.startswith("@rpath/") and os.path.basename(name) in copied.values():
                continue
            source = resolve(name, binary, original, executable)
            if not source or not os.path.exists(source):
                sys.exit(f"bundle-macos-libs: {binary} loads {name}, which was not found")
            base = copied.get(source)
            if base is None:
                base = os.path.basename(name)
                target = os.path.join(frameworks, base)
                shutil.copy2(source, target)
                os.chmod(target, 0o755)
                subprocess.run(["install_name_tool", "-id", "@rpath/" + base, target], check=True)
                copied[source] = base
                queue.append((target, source))
            subprocess.run(["install_name_tool", "-change", name, "@rpath/" + base, binary], check=True)

    if "@executable_path/../Frameworks" not in rpaths(executable):
        subprocess.run(["install_name_tool", "-add_rpath", "@executable_path/../Frameworks", executable], check=True)
    for base in sorted(copied.values()):
        print(f"bundle-macos-libs: Contents/Frameworks/{base}")


if __name__ == "__main__":
    main()
