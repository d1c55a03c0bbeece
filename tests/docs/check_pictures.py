#!/usr/bin/python3
"""The pictures of the guide, the README and the AppStream file: every picture that a page shows is in
the repository, every picture of the guide is installed beside it, and every screenshot size that the
AppStream file gives is the size of its file (a software centre lays the page out from those sizes
before it has fetched the pictures).

    /usr/bin/python3 tests/docs/check_pictures.py [REPOSITORY]
"""

import os
import re
import struct
import sys
import xml.etree.ElementTree as ElementTree


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    if head[:8] != b"\x89PNG\r\n\x1a\n" or head[12:16] != b"IHDR":
        raise ValueError(f"{path} is not a PNG file")
    return struct.unpack(">II", head[16:24])


def problems(repo):
    found = []
    with open(os.path.join(repo, "CMakeLists.txt"), encoding="utf-8") as f:
        installed = set(re.findall(r"\bdocs/([\w.-]+)", f.read()))
    for page in ("docs/ANLEITUNG.md", "README.md"):
        folder = os.path.dirname(os.path.join(repo, page))
        with open(os.path.join(repo, page), encoding="utf-8") as f:
            text = f.read()
        for target in re.findall(r"!\[[^\]]*\]\(([^)\s]+)\)", text):
            if not os.path.isfile(os.path.join(folder, target)):
                found.append(f"{page} shows {target}, which is not there")
            elif page == "docs/ANLEITUNG.md" and target not in installed:
                found.append(f"{page} shows {target}, which is not installed beside it")
    metainfo = os.path.join(repo, "packaging", "metainfo.xml.in")
    images = ElementTree.parse(metainfo).getroot().findall("./screenshots/screenshot/image")
    if not images:
        found.append("the AppStream file has no screenshots")
    for image in images:
        name = image.text.strip().rsplit("/", 1)[-1]
        path = os.path.join(repo, "docs", name)
        if not os.path.isfile(path):
            found.append(f"the AppStream screenshot {name} is not in docs/")
            continue
        given = (int(image.get("width")), int(image.get("height")))
        real = png_size(path)
        if given != real:
            found.append(f"the AppStream file gives {name} as {given[0]}x{given[1]}, the file is {real[0]}x{real[1]}")
    return found


def main(argv):
    repo = os.path.abspath(argv[0] if argv else os.path.join(os.path.dirname(__file__), "..", ".."))
    found = problems(repo)
    for line in found:
        print(line)
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
