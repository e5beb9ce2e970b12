#!/usr/bin/env python3
"""Writes a gzip-compressed tar archive from a JSON list of entries, for archives
the tar tool will not make as they are (absolute paths, "..", links that leave
their folder, devices).

Each entry: {"name": ..., "type": "file"|"dir"|"symlink"|"hardlink"|"fifo"|"chardev",
             "data": text (files), "data_base64": bytes in Base64 (files, instead of data),
             "target": text (links), "mode": number (optional)}
Usage: make_archive.py OUT.tar.gz < entries.json
"""
import base64
import io
import json
import sys
import tarfile

TYPES = {
    "file": tarfile.REGTYPE,
    "dir": tarfile.DIRTYPE,
    "symlink": tarfile.SYMTYPE,
    "hardlink": tarfile.LNKTYPE,
    "fifo": tarfile.FIFOTYPE,
    "chardev": tarfile.CHRTYPE,
}


def main():
    entries = json.load(sys.stdin)
    with tarfile.open(sys.argv[1], "w:gz", format=tarfile.GNU_FORMAT) as archive:
        for e in entries:
            info = tarfile.TarInfo(e["name"])
            info.type = TYPES[e["type"]]
            info.mode = e.get("mode", 0o755 if e["type"] == "dir" else 0o644)
            if "target" in e:
                info.linkname = e["target"]
            if e["type"] == "chardev":
                info.devmajor, info.devminor = 1, 3
            data = base64.b64decode(e["data_base64"]) if "data_base64" in e else e.get("data", "").encode()
            if e["type"] == "file":
                info.size = len(data)
                archive.addfile(info, io.BytesIO(data))
            else:
                archive.addfile(info)


if __name__ == "__main__":
    main()
