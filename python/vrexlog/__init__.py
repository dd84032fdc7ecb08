"""VrexLog from Python: dictionary change logs, written, read and listened to.

    import vrexlog
    root = vrexlog.open()
    root.action_manager("alice").add(dict_id, vrexlog.CHANGE, "Haus", "plural corrected")
    log = root.dictionary_log(dict_id)
    for record in log:
        print(record.user, record.date, record.short)

The component must be registered (vrexregsvr) in the registry that the platform reads
(/etc/vrex/registry.reg or the file VREX_REGISTRY names). Everything goes through the automation
bridge vrex.automation, late-bound, as a script host would do it.
"""
import collections
import contextlib
import uuid

from vrex import automation

__all__ = [
    "CLSID", "CHANGE", "DELETE", "Record", "Error", "InvalidArgument", "LogDestroyed",
    "SharingViolation", "open", "can_unload_now",
]

#: The class id of the component's one creatable class, VrexLog.
CLSID = "{EF20B4DF-BBD8-465A-AA74-A4CFC8A380EB}"
#: The events interface of a dictionary's log, IVrexLogContentEvents.
EVENTS_IID = "{67A6890C-5B0E-4659-B83C-152DEEB0742D}"

#: Action types of a record; any other number is stored and returned unchanged.
CHANGE = 0
DELETE = 1

#: One record of a log. `date` is a naive datetime in local time, to the second; `data` is
#: bytes, or None for a record without data.
Record = collections.namedtuple("Record", "user dict_id date short full type data")


class Error(Exception):
    """A call the component refused; `hresult` is its status code."""

    def __init__(self, message, hresult, description=""):
        super().__init__(message)
        self.hresult = hresult
        self.description = description


class InvalidArgument(Error, ValueError):
    """E_INVALIDARG: an unusable dictionary id, record position or value."""


class LogDestroyed(Error):
    """E_ABORT: the log was destroyed; only releasing it is left."""


class SharingViolation(Error, OSError):
    """0x80070020: another process holds the log file."""


_ERRORS = {
    0x80070057: InvalidArgument,
    0x80004004: LogDestroyed,
    0x80070020: SharingViolation,
}


@contextlib.contextmanager
def _errors():
    try:
        yield
    except automation.ComError as e:
        cls = _ERRORS.get(e.hresult, Error)
        raise cls(str(e), e.hresult, e.description) from e


def _dict_text(dict_id):
    if isinstance(dict_id, uuid.UUID):
        return "{%s}" % str(dict_id).upper()
    return dict_id


def open():
    """The root object: a door to action managers and dictionary logs."""
    with _errors():
        return Root(automation.Dispatch(CLSID))


def can_unload_now():
    """True once no object of the component is left (its DllCanUnloadNow answers S_OK)."""
    return automation.can_unload_now(CLSID)


class Root:
    def __init__(self, obj):
        self._obj = obj

    def action_manager(self, user, dir_id=1):
        """The action manager that writes records on behalf of `user`."""
        with _errors():
            return ActionManager(self._obj.ActionMan(user, dir_id))

    def dictionary_log(self, dict_id, dir_id=1):
        """The log of one dictionary, shared by every client in the process."""
        with _errors():
            return Log(self._obj.DictionaryLog(dir_id, _dict_text(dict_id)))

    def destroy(self, dict_id, dir_id=1):
        """Deletes the dictionary's log file; holders of the log are told and refused from then."""
        with _errors():
            self._obj.DestroyDictionaryLog(dir_id, _dict_text(dict_id))


class ActionManager:
    def __init__(self, obj):
        self._obj = obj

    def add(self, dict_id, type, short, full, data=None):
        """Appends one record to the dictionary's log; `data` is bytes or None."""
        with _errors():
            self._obj.AddLogRecord(_dict_text(dict_id), type, short, full, data)


class _Handler:
    """Turns the log's events into the callbacks given to Log.events()."""

    def __init__(self, on_add, on_delete, on_clear, on_destroy):
        self._on_add, self._on_delete = on_add, on_delete
        self._on_clear, self._on_destroy = on_clear, on_destroy

    def AddLogRecord(self, count):
        if self._on_add:
            self._on_add(count)

    def DeleteLogRecord(self, index):
        if self._on_delete:
            self._on_delete(index)

    def ClearLog(self):
        if self._on_clear:
            self._on_clear()

    def DestroyLog(self):
        if self._on_destroy:
            self._on_destroy()


class Log:
    """One dictionary's log: a sequence of records, with deletion and events."""

    def __init__(self, obj):
        self._obj = obj

    def __len__(self):
        with _errors():
            return self._obj.Count

    def _position(self, index):
        if not isinstance(index, int):
            raise TypeError("log positions are integers, not %s" % type(index).__name__)
        if index < 0:
            index += len(self)
        return index

    def __getitem__(self, index):
        if isinstance(index, slice):
            return [self[i] for i in range(*index.indices(len(self)))]
        position = self._position(index)
        with _errors():
            try:
                return Record(*self._obj.ReadLogRecord(position))
            except automation.ComError as e:
                if e.hresult == 0x80070057 and not 0 <= position < self._obj.Count:
                    raise IndexError("log position %d out of range" % index) from None
                raise

    def __iter__(self):
        for i in range(len(self)):
            yield self[i]

    def __delitem__(self, index):
        position = self._position(index)
        with _errors():
            self._obj.DeleteRecord(position)

    def clear(self):
        """Deletes every record."""
        with _errors():
            self._obj.ClearLog()

    def events(self, on_add=None, on_delete=None, on_clear=None, on_destroy=None):
        """Connects callbacks to the log's events until the returned connection is closed (or
        its `with` block ends): on_add(count after the append), on_delete(position),
        on_clear(), on_destroy(). They run on the thread that made the change."""
        handler = _Handler(on_add, on_delete, on_clear, on_destroy)
        with _errors():
            return automation.connect(self._obj, handler, EVENTS_IID)
