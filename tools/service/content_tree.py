#!/usr/bin/python3
"""The test service's script for a packed content tree (tools/packer), with a fault for chunks.

Python 3 standard library only. It writes, to standard output, a script for quarvel_service.py
that serves every file under --root at --prefix (default "/quarvel"), so one service instance is
one content source: "{prefix}/channels.json", "{prefix}/{channel}/{platform}/current.json" and
".zst", "{prefix}/chunks/{xx}/{hash}.zst". Range requests are honoured (ETag = the file name).
Chunk files can carry one fault, so each source of a test or demo can misbehave in its own way:

    none     every file as it is
    corrupt  chunk files with one byte changed in the middle
    stall    chunk files stop for --stall-ms after half their bytes
    status   chunk files answer 503

Example, two sources of which the second stalls:

    quarvel-pack --input release --output content --version 1.0.0
    content_tree.py --root content > a.json
    content_tree.py --root content --fault stall > b.json
    quarvel_service.py --cert ... --key ... --port 8093 --host 127.0.0.2 --script a.json
    quarvel_service.py --cert ... --key ... --port 8093 --host 127.0.0.3 --script b.json

The engine's tests build the same script in C++ (tests/core/install/release_fixture.cpp).
"""

import argparse
import json
import os
import sys


def script_for(root, prefix, fault, stall_ms):
    routes = {}
    for folder, _dirs, files in os.walk(root):
        for name in files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root).replace(os.sep, "/")
            chunk = relative.startswith("chunks/")
            r = {"body_file": os.path.abspath(path), "range": True,
                 "headers": {"ETag": '"%s"' % name}}
            if chunk and fault == "corrupt":
                with open(path, "rb") as f:
                    data = bytearray(f.read())
                if data:
                    data[len(data) // 2] ^= 0x5A
                r = {"body_hex": bytes(data).hex()}
            elif chunk and fault == "stall":
                r["stall_after"] = os.path.getsize(path) // 2
                r["stall_ms"] = stall_ms
                r["piece_size"] = 1024
            elif chunk and fault == "status":
                r = {"status": 503, "body": "unavailable"}
            routes[prefix.rstrip("/") + "/" + relative] = r
    return {"routes": routes, "default": {"status": 404, "body": "not found"}}


def main():
    p = argparse.ArgumentParser(description="test service script for a packed content tree")
    p.add_argument("--root", required=True)
    p.add_argument("--prefix", default="/quarvel")
    p.add_argument("--fault", choices=["none", "corrupt", "stall", "status"], default="none")
    p.add_argument("--stall-ms", type=int, default=4000)
    args = p.parse_args()
    json.dump(script_for(args.root, args.prefix, args.fault, args.stall_ms), sys.stdout)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
