#!/usr/bin/env python3
"""Builds the Blender add-on's zip (Edit > Preferences > Add-ons > Install... takes it):
python3 tools/blender/build_zip.py [output.zip], by default build/penumbrax-blender.zip."""

import os
import sys
import zipfile

PACKAGE = "penumbrax"
FILES = ("__init__.py", "model.py", "render.py")


def main():
    here = os.path.dirname(os.path.abspath(__file__))
    output = sys.argv[1] if len(sys.argv) > 1 else os.path.join(here, "..", "..", "build",
                                                                 "penumbrax-blender.zip")
    os.makedirs(os.path.dirname(os.path.abspath(output)), exist_ok=True)
    with zipfile.ZipFile(output, "w", zipfile.ZIP_DEFLATED) as archive:
        for name in FILES:
            archive.write(os.path.join(here, PACKAGE, name), PACKAGE + "/" + name)
    print(output)


if __name__ == "__main__":
    main()
