"""Prints where packages for this interpreter go under an install prefix, relative to it.

Debian keeps its own packages in /usr/lib/python3/dist-packages and looks for everything else in
<prefix>/lib/python3.X/dist-packages; elsewhere the interpreter's posix_prefix scheme says."""
import os
import sys
import sysconfig

prefix = sys.argv[1]
if "deb_system" in sysconfig.get_scheme_names():
    if prefix == "/usr":
        print("lib/python3/dist-packages")
    else:
        print("lib/python%d.%d/dist-packages" % sys.version_info[:2])
else:
    vars = {"base": prefix, "platbase": prefix}
    print(os.path.relpath(sysconfig.get_path("platlib", "posix_prefix", vars), prefix))
