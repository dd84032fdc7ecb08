#!/usr/bin/env python3
"""The example client in Python: what examples/vrexlog_example.cpp does, through the vrexlog
package, from registering the component to destroying a log.

    PYTHONPATH=build/default/python python3 examples/vrexlog_example.py [FOLDER]

Everything it touches lives under FOLDER (default: a new folder under $TMPDIR or /tmp): its own
registry hive, with the log root that the component reads from it, and the log files. The
machine's registry is never used. It registers the library with vrexregsvr, as an installer
would; VREXREGSVR and VREXLOG_LIBRARY name them when they are not in build/default.
"""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
BUILD = os.path.join(os.path.dirname(HERE), "build", "default")
REGSVR = os.environ.get("VREXREGSVR", os.path.join(BUILD, "tools", "vrexregsvr"))
LIBRARY = os.environ.get("VREXLOG_LIBRARY", os.path.join(BUILD, "module", "libvrexlog.so"))

GERMAN = ("German", "{3F2504E0-4F89-11D3-9A0C-0305E82C3301}")
FRENCH = ("French", "{A1B2C3D4-0000-4E5F-8A9B-112233445566}")


def prepare(argv):
    if len(argv) > 1:
        os.makedirs(argv[1], exist_ok=True)
        folder = argv[1]
    else:
        folder = tempfile.mkdtemp(prefix="vrexlog-example-")
    folder = os.path.realpath(folder)
    root = os.path.join(folder, "data")
    os.makedirs(root, exist_ok=True)
    hive = os.path.join(folder, "registry.reg")
    # The suite's installation names the log root in the registry; so does this program, in a
    # hive of its own (a REGEDIT4 text, where a backslash or a quote is escaped).
    quoted = root.replace("\\", "\\\\").replace('"', '\\"')
    with open(hive, "w", encoding="utf-8") as f:
        f.write("REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Norvale SW\\VREX6\\Folders]\n"
                '"CommonAppDataRoot"="%s"\n' % quoted)
    # Before the platform library is loaded: it reads the variable when it opens the registry.
    os.environ["VREX_REGISTRY"] = hive
    return folder, hive, root


def print_records(log, name):
    count = len(log)
    print("  the %s log holds %d record%s:" % (name, count, "" if count == 1 else "s"))
    for i, r in enumerate(log):
        data = "%d bytes of data" % len(r.data) if r.data is not None else "no data"
        kind = "change" if r.type == 0 else "delete"
        print("    %d  %s  %-5s %-6s %s: %s (%s)" % (i, r.date, r.user, kind, r.short, r.full, data))


def run(argv):
    folder, hive, root = prepare(argv)
    print("VrexLog example in %s" % folder)
    print("  registry %s, logs under %s/VrexLog" % (hive, root))
    subprocess.run([REGSVR, "-s", LIBRARY], check=True)
    print("  registered %s with vrexregsvr" % LIBRARY)

    import vrexlog

    vrex_log = vrexlog.open()
    for name, dict_id in (GERMAN, FRENCH):
        print("  the %s dictionary is %s" % (name, dict_id))

    # A viewer holds the German dictionary's log and hears every change to it.
    german_log = vrex_log.dictionary_log(GERMAN[1])
    with german_log.events(
            on_add=lambda n: print("      event  German: record added, the log now holds %d" % n),
            on_delete=lambda i: print("      event  German: record %d deleted" % i),
            on_clear=lambda: print("      event  German: log cleared"),
            on_destroy=lambda: print("      event  German: log destroyed")):
        print("  a viewer holds the German log and listens to its events")

        # Two editors, each with the action manager of its user.
        alice = vrex_log.action_manager("alice", 1)
        bob = vrex_log.action_manager("bob", 2)
        for who, editor, (name, dict_id), kind, what, how, data in (
                ("alice", alice, GERMAN, vrexlog.CHANGE, "Haus", "plural corrected",
                 b"\x48\x00\xe4\xff"),
                ("bob", bob, GERMAN, vrexlog.DELETE, "Maus", "duplicate entry", None),
                ("alice", alice, FRENCH, vrexlog.CHANGE, "maison", "gender added", None),
                ("bob", bob, FRENCH, vrexlog.CHANGE, "souris", "example added", None)):
            print('  %s %s "%s" in the %s dictionary' %
                  (who, "changes" if kind == vrexlog.CHANGE else "deletes", what, name))
            editor.add(dict_id, kind, what, how, data=data)

        print_records(german_log, "German")
        print("  the viewer deletes record 0 of the German log")
        del german_log[0]
        print_records(german_log, "German")

        french_file = os.path.join(root, "VrexLog", FRENCH[1] + ".vdl")
        before = os.path.exists(french_file)
        vrex_log.destroy(FRENCH[1], 2)
        gone = before and not os.path.exists(french_file)
        print("  destroyed the French log: its file %s" % ("is gone" if gone else "IS STILL THERE"))

    del vrex_log, german_log, alice, bob, editor
    # Nothing of the component is held any more, so its library could go.
    print("  done; nothing of the component is held: %s" % vrexlog.can_unload_now())
    print("  the German log stays in %s/VrexLog" % root)
    return 0 if gone else 1


def main(argv):
    if len(argv) > 2 or (len(argv) == 2 and argv[1] in ("-h", "--help")):
        print("usage: vrexlog_example.py [FOLDER]\n"
              "Registers VrexLog in a registry hive of its own under FOLDER (default: a\n"
              "new folder under $TMPDIR or /tmp), writes, reads and deletes log records\n"
              "there, and prints what it did.")
        return 2 if len(argv) > 2 else 0
    try:
        return run(argv)
    except Exception as e:  # noqa: BLE001 - a step that failed ends the program with its text
        print("vrexlog_example.py: %s" % e, file=sys.stderr)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv))
