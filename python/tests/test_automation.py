"""The bridge, vrex.automation, against VrexLog's real objects and the tests' echo server (a
late-bound object without type information that hands back what it is given)."""
import datetime
import gc
import sys
import threading
import uuid

import pytest
from conftest import ECHO_CLSID, drop_fixture_values

from vrex import automation

VREXLOG = "{EF20B4DF-BBD8-465A-AA74-A4CFC8A380EB}"
EVENTS = "{67A6890C-5B0E-4659-B83C-152DEEB0742D}"
E_INVALIDARG = 0x80070057
DISP_E_TYPEMISMATCH = 0x80020005


def new_dict():
    return "{%s}" % str(uuid.uuid4()).upper()


@pytest.fixture
def root(released):
    return automation.Dispatch(VREXLOG)


@pytest.fixture
def echo_released(request):
    """Runs the test, then checks that every echo object was given back."""
    yield
    drop_fixture_values(request)
    assert automation.can_unload_now(ECHO_CLSID)


@pytest.fixture
def echo(echo_released):
    return automation.Dispatch(ECHO_CLSID)


# (value sent, value expected back). Every kind of value the bridge carries, both ways.
ROUND_TRIPS = [
    (None, None),
    (True, True),
    (False, False),
    (0, 0),
    (-1, -1),
    (2**31 - 1, 2**31 - 1),          # the largest VT_I4
    (-2**31, -2**31),
    (2**31, 2**31),                  # VT_I8 from here
    (-2**31 - 1, -2**31 - 1),
    (2**63 - 1, 2**63 - 1),
    (-2**63, -2**63),
    (1.5, 1.5),
    (-1e300, -1e300),
    ("", ""),
    ("Haus", "Haus"),
    ("Größe ü€", "Größe ü€"),
    ("\U0001F600 outside the BMP", "\U0001F600 outside the BMP"),  # a surrogate pair
    ("a\x00b", "a\x00b"),            # BSTRs keep embedded zeros
    (datetime.datetime(2024, 2, 29, 13, 45, 7), datetime.datetime(2024, 2, 29, 13, 45, 7)),
    (datetime.datetime(1899, 12, 30), datetime.datetime(1899, 12, 30)),   # DATE 0
    (datetime.datetime(1850, 6, 1, 6, 30), datetime.datetime(1850, 6, 1, 6, 30)),  # negative
    (datetime.datetime(9999, 12, 31, 23, 59, 59), datetime.datetime(9999, 12, 31, 23, 59, 59)),
    (b"", b""),
    (b"\x00\xff\x48", b"\x00\xff\x48"),
    (bytearray(b"\x01\x02"), b"\x01\x02"),
    (memoryview(b"abc"), b"abc"),
    ([], []),
    ([1, "a", None, 2.5, True, b"\x07", [2, [3]]], [1, "a", None, 2.5, True, b"\x07", [2, [3]]]),
    ((1, "two"), [1, "two"]),
]


@pytest.mark.parametrize("sent,expected", ROUND_TRIPS, ids=[repr(v)[:40] for v, _ in ROUND_TRIPS])
def test_values_go_out_and_come_back(echo, sent, expected):
    back = echo.Echo(sent)
    assert back == expected
    assert type(back) is type(expected)


def test_an_aware_datetime_travels_as_local_time(echo):
    local = datetime.datetime(2025, 7, 1, 12, 0, 0)
    aware = local.astimezone(datetime.timezone.utc)
    assert echo.Echo(aware) == local


def test_objects_go_out_and_come_back_as_the_same_object(echo, root):
    back = echo.Echo(root)
    assert isinstance(back, automation.Object)
    assert back == root and hash(back) == hash(root)
    assert back.ActionMan("alice", 1) is not None  # with its own type information
    assert echo.Echo([root])[0] == root
    assert echo != root


@pytest.mark.parametrize("lower_bound", [0, 1, 7, -3])
def test_arrays_with_any_lower_bound_come_back_whole(echo, lower_bound):
    assert echo.Rebase(b"\x01\x02\x03", lower_bound) == b"\x01\x02\x03"
    assert echo.Rebase(["x", 2], lower_bound) == ["x", 2]


@pytest.mark.parametrize("value", [
    object(), {"a": 1}, {1}, 2**63, -2**63 - 1, datetime.date(2024, 1, 1),
    datetime.datetime(50, 1, 1), [1, object()], 1j,
], ids=lambda v: type(v).__name__)
def test_a_value_that_cannot_be_carried_raises_type_error(echo, value):
    with pytest.raises(TypeError):
        echo.Echo(value)


def test_type_error_comes_before_any_call(root):
    dict_id = new_dict()
    manager = root.ActionMan("alice", 1)
    log = root.DictionaryLog(1, dict_id)
    with pytest.raises(TypeError, match="argument 5"):
        manager.AddLogRecord(dict_id, 0, "short", "full", object())
    with pytest.raises(TypeError, match="argument 3"):
        manager.AddLogRecord(dict_id, 0, {"not": "text"}, "full", None)
    assert log.Count == 0


def test_the_component_carries_each_kind_of_its_parameters(root):
    """Text (what the ANSI code page holds, as the log file stores it), numbers (the enum takes
    any value), byte data or none, dates and objects, through the component's own methods and
    back out of ReadLogRecord's out parameters."""
    dict_id = new_dict()
    manager = root.ActionMan("Jürgen", 1)
    log = root.DictionaryLog(1, dict_id)
    before = datetime.datetime.now().replace(microsecond=0)
    cases = [
        (0, "Haus", "plural corrected", b"\x48\x00\xe4\xff"),
        (1, "", "", None),
        (7, "a b", "x" * 1000, b""),
        (-5, "Größe", "€", bytes(range(256))),
    ]
    for kind, short, full, data in cases:
        manager.AddLogRecord(dict_id, kind, short, full, data)
    after = datetime.datetime.now()
    assert log.Count == len(cases)
    for i, (kind, short, full, data) in enumerate(cases):
        user, read_id, date, read_short, read_full, read_kind, read_data = log.ReadLogRecord(i)
        assert (user, read_short, read_full, read_kind) == ("Jürgen", short, full, kind)
        assert read_id.upper() == dict_id
        assert before <= date <= after
        assert read_data == (data or None)  # an empty array is stored as no data


def test_out_parameters_come_back_after_the_return_value(root):
    dict_id = new_dict()
    root.ActionMan("alice", 1).AddLogRecord(dict_id, 0, "s", "f", None)
    record = root.DictionaryLog(1, dict_id).ReadLogRecord(0)
    # ReadLogRecord returns nothing but its seven out parameters.
    assert isinstance(record, tuple) and len(record) == 7
    assert record[0] == "alice" and record[6] is None


def test_names_are_found_without_regard_to_case(root):
    dict_id = new_dict()
    root.actionman("alice", 1).addlogrecord(dict_id, 0, "s", "f", None)
    log = root.DICTIONARYLOG(1, dict_id)
    assert log.count == log.Count == log.COUNT == 1
    assert sorted(dir(log)) == ["ClearLog", "Count", "DeleteRecord", "ReadLogRecord"]


def test_a_property_get_with_arguments_is_called_like_a_method(root):
    manager = root.ActionMan("alice", 1)
    assert repr(manager) == "<vrex.automation.Object IVrexLogAM>"
    assert isinstance(root.ActionMan, automation.Method)


def test_an_unknown_name_is_an_attribute_error(root, echo):
    with pytest.raises(AttributeError):
        root.NoSuchMember
    with pytest.raises(AttributeError):
        echo.NoSuchMember
    assert not hasattr(root, "Nope")


def test_failures_carry_their_code_and_text(root):
    log = root.DictionaryLog(1, new_dict())
    with pytest.raises(automation.ComError) as caught:
        log.ReadLogRecord(5)
    e = caught.value
    assert e.hresult == E_INVALIDARG
    assert e.description == "The parameter is incorrect"
    assert e.argument is None
    assert "ReadLogRecord" in str(e) and "0x80070057" in str(e)

    with pytest.raises(automation.ComError) as caught:
        root.DictionaryLog(1, "no/such*id")
    assert caught.value.hresult == E_INVALIDARG


def test_a_type_mismatch_names_the_argument(root):
    manager = root.ActionMan("alice", 1)
    # The second parameter is the action type, a number: a list does not convert to it.
    with pytest.raises(automation.ComError) as caught:
        manager.AddLogRecord(new_dict(), [1], "s", "f", None)
    assert caught.value.hresult == DISP_E_TYPEMISMATCH
    assert caught.value.argument == 1


def test_the_callee_source_and_description_are_kept(echo):
    with pytest.raises(automation.ComError) as caught:
        echo.Fail(0x80070005 - 2**32, "nobody may read this")
    e = caught.value
    assert (e.hresult, e.source, e.description) == (0x80070005, "VrexEcho",
                                                  "nobody may read this")


@pytest.mark.parametrize("clsid,hresult", [
    ("{00000000-1111-2222-3333-444444444444}", 0x80040154),  # REGDB_E_CLASSNOTREG
    ("{not a class id}", 0x800401F3),                        # CO_E_CLASSSTRING
    ("No.Such.ProgID", 0x800401F3),
])
def test_activation_failures(clsid, hresult):
    with pytest.raises(automation.ComError) as caught:
        automation.Dispatch(clsid)
    assert caught.value.hresult == hresult


# --- events -------------------------------------------------------------------------------------

class Recorder:
    def __init__(self):
        self.calls = []
        self.threads = set()
        self.lock = threading.Lock()

    def _note(self, call):
        with self.lock:
            self.calls.append(call)
            self.threads.add(threading.get_ident())

    def AddLogRecord(self, count):
        self._note(("add", count))

    def DeleteLogRecord(self, index):
        self._note(("delete", index))

    def ClearLog(self):
        self._note(("clear",))

    def DestroyLog(self):
        self._note(("destroy",))


def test_events_from_the_calling_thread(root):
    dict_id = new_dict()
    log = root.DictionaryLog(1, dict_id)
    manager = root.ActionMan("alice", 1)
    recorder = Recorder()
    with automation.connect(log, recorder) as connection:
        assert connection.connected and connection.iid == EVENTS
        manager.AddLogRecord(dict_id, 0, "a", "", None)
        manager.AddLogRecord(dict_id, 0, "b", "", None)
        log.DeleteRecord(0)
        log.ClearLog()
        root.DestroyDictionaryLog(1, dict_id)
    assert not connection.connected
    manager.AddLogRecord(new_dict(), 0, "elsewhere", "", None)
    assert recorder.calls == [("add", 1), ("add", 2), ("delete", 0), ("clear",), ("destroy",)]
    assert recorder.threads == {threading.get_ident()}


def test_a_handler_needs_only_the_events_it_wants(root):
    dict_id = new_dict()
    log = root.DictionaryLog(1, dict_id)
    seen = []

    class OnlyClear:
        def ClearLog(self):
            seen.append("clear")

    with automation.connect(log, OnlyClear(), EVENTS):
        root.ActionMan("alice", 1).AddLogRecord(dict_id, 0, "a", "", None)
        log.ClearLog()
    assert seen == ["clear"]


def test_events_from_another_thread(root):
    dict_id = new_dict()
    log = root.DictionaryLog(1, dict_id)
    recorder = Recorder()
    connection = automation.connect(log, recorder)

    # All three alive at once: a thread that has ended may hand its ident to the next one.
    started = threading.Barrier(3)

    def writer():
        manager = root.ActionMan("bob", 1)
        started.wait()
        for i in range(20):
            manager.AddLogRecord(dict_id, 0, "w%d" % i, "", None)

    threads = [threading.Thread(target=writer) for _ in range(3)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    connection.close()
    connection.close()  # a second close does nothing
    assert sorted(c[1] for c in recorder.calls) == list(range(1, 61))
    assert threading.get_ident() not in recorder.threads
    assert len(recorder.threads) == 3


def test_connect_and_disconnect_while_events_fire(root):
    dict_id = new_dict()
    log = root.DictionaryLog(1, dict_id)
    stop = threading.Event()
    failures = []

    def writer():
        try:
            manager = root.ActionMan("bob", 1)
            while not stop.is_set():
                manager.AddLogRecord(dict_id, 0, "w", "", None)
                if log.Count > 50:
                    log.ClearLog()
        except Exception as e:  # noqa: BLE001 - reported below
            failures.append(e)

    threads = [threading.Thread(target=writer) for _ in range(2)]
    for t in threads:
        t.start()
    heard = 0
    try:
        for _ in range(200):
            recorder = Recorder()
            connection = automation.connect(log, recorder)
            with recorder.lock:
                heard += len(recorder.calls)
            connection.close()
            del connection, recorder
    finally:
        stop.set()
        for t in threads:
            t.join()
    assert failures == []
    # Nothing is left connected: a change now is heard by nobody, and every sink was released.
    recorder = Recorder()
    with automation.connect(log, recorder):
        pass
    log.ClearLog()
    assert recorder.calls == []


def test_a_sink_answers_invoke_and_its_slots_from_a_thread_python_never_made(root, echo):
    """The echo server calls the sink on a C++ thread of its own: by name through
    IDispatch::Invoke, and through the method table (slot 7 is the first event,
    AddLogRecord(LONG), slot 8 DeleteLogRecord(LONG))."""
    log = root.DictionaryLog(1, new_dict())
    recorder = Recorder()
    with automation.connect(log, recorder) as connection:
        sink = connection.sink
        assert echo.CallOnThread(sink, "AddLogRecord", 5) == 0
        assert echo.CallOnThread(sink, "deletelogrecord", 6) == 0
        assert echo.CallOnThread(sink, 7, 8) == 0
        assert echo.CallOnThread(sink, 8, 9) == 0
        sink.AddLogRecord(10)  # and from Python itself, through Invoke
        assert echo.CallOnThread(sink, "NoSuchEvent", 0) == 0x80020006 - 2**32  # unknown name
        del sink
    assert connection.sink is None
    assert recorder.calls == [("add", 5), ("delete", 6), ("add", 8), ("delete", 9), ("add", 10)]
    assert len(recorder.threads) >= 2 and threading.get_ident() in recorder.threads


def test_a_handler_that_raises_goes_to_the_unraisable_hook(root, monkeypatch):
    dict_id = new_dict()
    log = root.DictionaryLog(1, dict_id)
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda u: reported.append(u.exc_value))

    class Raising:
        def AddLogRecord(self, count):
            raise ValueError("no, %d" % count)

    with automation.connect(log, Raising()):
        root.ActionMan("alice", 1).AddLogRecord(dict_id, 0, "a", "", None)
    assert [str(e) for e in reported] == ["no, 1"]
    assert log.Count == 1  # the change stands


def test_connect_failures(root, echo):
    log = root.DictionaryLog(1, new_dict())
    with pytest.raises(automation.ComError) as caught:
        automation.connect(log, Recorder(), "{00000000-1111-2222-3333-444444444444}")
    assert caught.value.hresult == 0x80040200  # CONNECT_E_NOCONNECTION
    with pytest.raises(automation.ComError) as caught:
        automation.connect(echo, Recorder())
    assert caught.value.hresult == 0x80004002  # E_NOINTERFACE
    with pytest.raises(automation.ComError):
        automation.connect(log, Recorder(), "not an iid")


# --- reference counts ---------------------------------------------------------------------------

def test_every_reference_goes_back(released):
    """Objects, returned objects, objects inside values, connections and their sinks: once the
    Python objects are gone, the component holds nothing."""
    import vrexlog
    dict_id = new_dict()
    root = automation.Dispatch(VREXLOG)
    log = root.DictionaryLog(1, dict_id)
    manager = root.ActionMan("alice", 1)
    connection = automation.connect(log, Recorder())
    manager.AddLogRecord(dict_id, 0, "a", "", b"\x01")
    record = log.ReadLogRecord(0)
    assert not vrexlog.can_unload_now()
    del root, manager, record
    assert not vrexlog.can_unload_now()  # the log and the connection still hold it
    del log
    gc.collect()
    assert not vrexlog.can_unload_now()  # the connection still holds the log
    connection.close()
    del connection
    assert vrexlog.can_unload_now()


def test_a_connection_left_open_is_closed_when_it_goes(released):
    dict_id = new_dict()
    root = automation.Dispatch(VREXLOG)
    log = root.DictionaryLog(1, dict_id)
    automation.connect(log, Recorder())  # dropped at once
    gc.collect()
    recorder = Recorder()
    connection = automation.connect(log, recorder)
    root.ActionMan("a", 1).AddLogRecord(dict_id, 0, "x", "", None)
    assert recorder.calls == [("add", 1)]
    connection.close()
