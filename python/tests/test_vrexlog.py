"""The vrexlog package: records written, read, deleted and heard of, and the component's
failures as Python exceptions."""
import datetime
import os
import subprocess
import sys
import threading
import uuid

import pytest

import vrexlog


def new_dict():
    return "{%s}" % str(uuid.uuid4()).upper()


@pytest.fixture
def root(released):
    return vrexlog.open()


def test_records_are_written_and_read_back(root):
    dict_id = new_dict()
    before = datetime.datetime.now().replace(microsecond=0)
    root.action_manager("alice").add(dict_id, vrexlog.CHANGE, "Haus", "plural corrected",
                                     data=b"\x48\x00\xe4\xff")
    root.action_manager("bob", dir_id=2).add(dict_id, vrexlog.DELETE, "Maus", "duplicate")
    log = root.dictionary_log(dict_id)
    assert len(log) == 2
    first, second = log[0], log[-1]
    assert isinstance(first, vrexlog.Record)
    assert (first.user, first.short, first.full, first.type, first.data) == (
        "alice", "Haus", "plural corrected", vrexlog.CHANGE, b"\x48\x00\xe4\xff")
    assert first.dict_id.upper() == dict_id
    assert before <= first.date <= datetime.datetime.now()
    assert (second.user, second.type, second.data) == ("bob", vrexlog.DELETE, None)
    assert list(log) == [first, second]
    assert log[0:2] == [first, second] and log[1:] == [second]


def test_a_uuid_names_its_dictionary(root):
    dict_id = uuid.uuid4()
    root.action_manager("alice").add(dict_id, vrexlog.CHANGE, "a", "")
    assert len(root.dictionary_log("{%s}" % str(dict_id).lower())) == 1


def test_deleting_clearing_and_destroying(root, log_folder):
    dict_id = new_dict()
    editor = root.action_manager("alice")
    for word in ("eins", "zwei", "drei"):
        editor.add(dict_id, vrexlog.CHANGE, word, "")
    log = root.dictionary_log(dict_id)
    del log[1]
    assert [r.short for r in log] == ["eins", "drei"]
    del log[-1]
    assert [r.short for r in log] == ["eins"]
    log.clear()
    assert len(log) == 0 and list(log) == []
    assert os.path.exists(os.path.join(log_folder, dict_id + ".vdl"))
    root.destroy(dict_id)
    with pytest.raises(vrexlog.LogDestroyed) as caught:
        len(log)
    assert caught.value.hresult == 0x80004004
    del log, caught  # the exception's traceback holds the log too
    assert not os.path.exists(os.path.join(log_folder, dict_id + ".vdl"))


@pytest.mark.parametrize("position", [1, 5, -2])
def test_a_position_outside_the_log_is_an_index_error(root, position):
    dict_id = new_dict()
    root.action_manager("alice").add(dict_id, vrexlog.CHANGE, "a", "")
    log = root.dictionary_log(dict_id)
    with pytest.raises(IndexError):
        log[position]
    with pytest.raises(vrexlog.InvalidArgument) as caught:
        del log[position]
    assert caught.value.hresult == 0x80070057
    assert isinstance(caught.value, ValueError)
    with pytest.raises(TypeError):
        log["0"]


def test_an_unusable_dictionary_id_is_an_invalid_argument(root):
    with pytest.raises(vrexlog.InvalidArgument) as caught:
        root.action_manager("alice").add("bad/id", vrexlog.CHANGE, "a", "")
    assert caught.value.hresult == 0x80070057
    assert "parameter is incorrect" in str(caught.value)


HOLDER = """
import sys, vrexlog
log = vrexlog.open().dictionary_log(sys.argv[1])
print(len(log), flush=True)
sys.stdin.readline()
"""


def test_a_log_that_another_process_holds_is_a_sharing_violation(root):
    dict_id = new_dict()
    root.action_manager("alice").add(dict_id, vrexlog.CHANGE, "a", "")
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, dict_id], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline().strip() == "1"
        with pytest.raises(vrexlog.SharingViolation) as caught:
            len(root.dictionary_log(dict_id))
        assert caught.value.hresult == 0x80070020
        assert isinstance(caught.value, OSError)
        with pytest.raises(vrexlog.SharingViolation):
            root.destroy(dict_id)
    finally:
        holder.communicate("\n")
    assert holder.returncode == 0
    assert len(root.dictionary_log(dict_id)) == 1


def test_events_reach_their_callbacks(root):
    dict_id = new_dict()
    log = root.dictionary_log(dict_id)
    heard = []
    with log.events(on_add=lambda n: heard.append(("add", n)),
                    on_delete=lambda i: heard.append(("delete", i)),
                    on_clear=lambda: heard.append(("clear",)),
                    on_destroy=lambda: heard.append(("destroy",))):
        editor = root.action_manager("alice")
        editor.add(dict_id, vrexlog.CHANGE, "a", "")
        editor.add(dict_id, vrexlog.CHANGE, "b", "")
        del log[0]
        log.clear()
        root.destroy(dict_id)
    assert heard == [("add", 1), ("add", 2), ("delete", 0), ("clear",), ("destroy",)]


def test_events_of_changes_made_on_other_threads(root):
    dict_id = new_dict()
    log = root.dictionary_log(dict_id)
    heard = []
    threads_heard = set()

    def on_add(count):
        heard.append(count)
        threads_heard.add(threading.get_ident())

    with log.events(on_add=on_add):
        workers = [threading.Thread(target=lambda: [
            root.action_manager("bob").add(dict_id, vrexlog.CHANGE, "w", "") for _ in range(10)])
            for _ in range(2)]
        for w in workers:
            w.start()
        for w in workers:
            w.join()
    assert sorted(heard) == list(range(1, 21))
    assert threading.get_ident() not in threads_heard


def test_nothing_is_held_once_every_object_is_gone(released):
    root = vrexlog.open()
    dict_id = new_dict()
    root.action_manager("alice").add(dict_id, vrexlog.CHANGE, "a", "", data=b"\x01")
    log = root.dictionary_log(dict_id)
    connection = log.events(on_add=print)
    records = list(log)
    assert not vrexlog.can_unload_now()
    del root, log, records
    assert not vrexlog.can_unload_now()
    connection.close()
    assert vrexlog.can_unload_now()


def test_the_class_id_is_the_component_s():
    assert uuid.UUID(vrexlog.CLSID) == uuid.UUID("EF20B4DF-BBD8-465A-AA74-A4CFC8A380EB")
