"""The crash states of a recorded run: what a disk may hold after a power cut at any point.

A run is recorded with strace (record()), its file-system calls are replayed on a model of
the folders that matter (DiskModel), and after each call that changes them the model gives
the states a journalling file system may leave when the machine stops right there. The
rules are those the program may rely on, and no more (ext4's ordered mode with delayed
allocation, without its flush-on-rename heuristic):

  - a file's bytes are on the disk up to its last fsync/fdatasync; what was written after
    may be lost (a file never flushed may be empty), and a truncation is taken to reach the
    disk at once;
  - a name made, renamed, linked or removed in a folder is on the disk once that folder has
    been flushed; until then it may be lost, each folder on its own;
  - sync() and syncfs() make everything durable.

Each crash state is a plain picture of the folders: {relative path: ("d",) or ("f", bytes or
a Pristine file, mode)}.
"""

import hashlib
import os
import re
import subprocess

TRACED = [
    "open", "openat", "creat", "write", "pwrite64", "writev", "ftruncate", "truncate", "lseek",
    "rename", "renameat", "renameat2", "link", "linkat", "unlink", "unlinkat", "mkdir",
    "mkdirat", "rmdir", "fsync", "fdatasync", "sync", "syncfs", "copy_file_range", "close",
    "chmod", "fchmod", "fchmodat",
]

O_CREAT = 0o100
O_TRUNC = 0o1000
O_APPEND = 0o2000
O_FLAGS = {"O_CREAT": O_CREAT, "O_TRUNC": O_TRUNC, "O_APPEND": O_APPEND}


def record(command, trace_file, cwd, env, timeout=300):
    """Runs command under strace, following its children, into trace_file; returns its
    exit code."""
    strace = ["strace", "-f", "-qq", "-xx", "-y", "-s", str(1 << 22), "-e", "signal=none",
              "-e", "trace=" + ",".join(TRACED), "-o", trace_file, "--"]
    return subprocess.run(strace + command, cwd=cwd, env=env, stdin=subprocess.DEVNULL,
                          stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                          timeout=timeout, check=False).returncode


class Pristine:
    """A file that the run never writes (a program), kept once and linked into each state."""

    def __init__(self, path):
        self.path = path

    def digest(self):
        return "pristine:" + self.path


class Inode:
    def __init__(self, kind, data=b"", mode=0o644):
        self.kind = kind  # "f" or "d"
        self.data = data  # bytes or Pristine
        self.durable = data
        self.mode = mode
        self.entries = {}  # name -> Inode, for folders
        self.durable_entries = {}


class Call:
    """One system call of the trace: name, argument texts, result text."""

    def __init__(self, pid, name, args, result, number):
        self.pid, self.name, self.args, self.result, self.number = pid, name, args, result, number

    def ret(self):
        m = re.match(r"(-?\d+)", self.result)
        return int(m.group(1)) if m else None

    def __str__(self):
        shown = []
        for a in self.args:
            text = decode_text(a)
            shown.append(text if text is not None else a)
        return "#%d %s(%s)" % (self.number, self.name, ", ".join(shown))


_HEX = re.compile(r"\\x([0-9a-f]{2})")


def _unhex(text):
    return bytes(int(h, 16) for h in _HEX.findall(text))


def decode_string(arg):
    """The bytes of a quoted argument, None when it is not one."""
    m = re.fullmatch(r'"((?:\\x[0-9a-f]{2})*)"', arg.strip())
    if arg.strip().endswith('"...'):
        raise ValueError("strace cut a string short; raise -s: " + arg[:60])
    return _unhex(m.group(1)) if m else None


def decode_fd(arg):
    """(fd or "AT_FDCWD", path of its annotation or None)."""
    m = re.fullmatch(r"(\d+|AT_FDCWD)(?:<((?:\\x[0-9a-f]{2})*)>)?", arg.strip())
    if not m:
        return None, None
    fd = m.group(1) if m.group(1) == "AT_FDCWD" else int(m.group(1))
    path = _unhex(m.group(2)).decode("latin-1") if m.group(2) is not None else None
    return fd, path


def decode_text(arg):
    s = decode_string(arg)
    if s is not None:
        return '"' + s.decode("latin-1") + '"'
    fd, path = decode_fd(arg)
    if path is not None:
        return "%s<%s>" % (fd, path)
    return None


def split_args(text):
    """The top-level arguments of a call's argument text."""
    args, depth, start, i, quoted = [], 0, 0, 0, False
    while i < len(text):
        c = text[i]
        if quoted:
            if c == "\\":
                i += 1
            elif c == '"':
                quoted = False
        elif c == '"':
            quoted = True
        elif c in "[{<(":
            depth += 1
        elif c in "]}>)":
            depth -= 1
        elif c == "," and depth == 0:
            args.append(text[start:i].strip())
            start = i + 1
        i += 1
    if text[start:].strip():
        args.append(text[start:].strip())
    return args


# strace pads a short pid to the width of a longer one.
_LINE = re.compile(r"^(\d+) +(\w+)\((.*)\) += (.*)$")
_UNFINISHED = re.compile(r"^(\d+) +(\w+)\((.*) <unfinished \.\.\.>$")
_RESUMED = re.compile(r"^(\d+) +<\.\.\. (\w+) resumed>(.*)\) += (.*)$")


def parse(trace_file):
    """The calls of a trace, in order of completion."""
    calls, pending = [], {}
    with open(trace_file, encoding="latin-1") as f:
        for line in f:
            line = line.rstrip("\n")
            m = _LINE.match(line)
            if m:
                pid, name, args, result = m.groups()
            else:
                m = _UNFINISHED.match(line)
                if m:
                    pending[m.group(1)] = (m.group(2), m.group(3))
                    continue
                m = _RESUMED.match(line)
                if not m:
                    if re.match(r"^\d+ +(\+\+\+|---) ", line):
                        continue  # exits, signals
                    raise ValueError("a line of the trace that is no call: " + line[:120])
                pid, name, rest, result = m.groups()
                started = pending.pop(pid, (name, ""))
                args = started[1] + rest
            calls.append(Call(int(pid), name, split_args(args), result, len(calls) + 1))
    return calls


def _flags(text):
    value = 0
    for part in text.split("|"):
        value |= O_FLAGS.get(part.strip(), 0)
    return value


class DiskModel:
    """The folders below the roots, as the calls change them."""

    def __init__(self, roots, pristine_names=(), pristine_dir=None):
        self.roots = {}
        for root in roots:
            root = os.path.normpath(root)
            self.roots[root] = self._load(root, pristine_names, pristine_dir)
        self.open_files = {}  # (pid, fd) -> [inode, offset, append]

    def _load(self, path, pristine_names, pristine_dir):
        st = os.lstat(path)
        if os.path.isdir(path):
            node = Inode("d", mode=st.st_mode & 0o7777)
            for name in sorted(os.listdir(path)):
                node.entries[name] = self._load(os.path.join(path, name), pristine_names,
                                                pristine_dir)
            node.durable_entries = dict(node.entries)
            return node
        if os.path.basename(path) in pristine_names:
            keep = os.path.join(pristine_dir, os.path.basename(path))
            os.link(path, keep)
            return Inode("f", Pristine(keep), st.st_mode & 0o7777)
        with open(path, "rb") as f:
            return Inode("f", f.read(), st.st_mode & 0o7777)

    # --- where a path is ---------------------------------------------------------------

    def _split(self, path):
        """(root, [components]) of a path below a root; None when it is elsewhere."""
        path = os.path.normpath(path)
        for root in self.roots:
            if path == root:
                return root, []
            if path.startswith(root + "/"):
                return root, path[len(root) + 1:].split("/")
        return None

    def tracked(self, path):
        return path is not None and self._split(path) is not None

    def lookup(self, path):
        where = self._split(path)
        if where is None:
            return None
        node = self.roots[where[0]]
        for part in where[1]:
            if node is None or node.kind != "d":
                return None
            node = node.entries.get(part)
        return node

    def _parent(self, path):
        """(folder inode, name) of a path below a root."""
        parent = self.lookup(os.path.dirname(os.path.normpath(path)))
        if parent is None or parent.kind != "d":
            raise ValueError("no folder for " + path)
        return parent, os.path.basename(os.path.normpath(path))

    @staticmethod
    def _path(dir_arg, path_arg):
        _, base = decode_fd(dir_arg) if dir_arg is not None else (None, None)
        path = decode_string(path_arg).decode("latin-1")
        if not path.startswith("/"):
            if base is None:
                raise ValueError("a relative path without its folder: " + path)
            path = os.path.join(base, path)
        return os.path.normpath(path)

    def _file_of(self, pid, fd_arg):
        """The inode a descriptor argument names, or None when it is not tracked."""
        fd, path = decode_fd(fd_arg)
        held = self.open_files.get((pid, fd))
        if held is not None:
            return held
        if path is None or path.endswith(" (deleted)") or not self.tracked(path):
            return None
        node = self.lookup(path)
        return None if node is None else [node, len(self._bytes(node)), False]

    @staticmethod
    def _bytes(node):
        if isinstance(node.data, Pristine):
            with open(node.data.path, "rb") as f:
                node.data = f.read()
            node.durable = node.data
        return node.data

    # --- the calls ------------------------------------------------------------------------

    def apply(self, call):
        """Replays a call; True when it changed the model (a point a crash may follow)."""
        r = call.ret()
        if r is None or r < 0:
            return False
        handler = getattr(self, "_" + call.name, None)
        return bool(handler and handler(call, r))

    def _open_path(self, call, path, flags, r):
        if not self.tracked(path):
            return False
        changed = False
        node = self.lookup(path)
        if node is None:
            if not flags & O_CREAT:
                return False
            parent, name = self._parent(path)
            node = Inode("f")
            parent.entries[name] = node
            changed = True
        if node.kind == "f" and flags & O_TRUNC and self._bytes(node):
            node.data = b""
            node.durable = b""
            changed = True
        self.open_files[(call.pid, r)] = [node, 0, bool(flags & O_APPEND)]
        return changed

    def _openat(self, call, r):
        return self._open_path(call, self._path(call.args[0], call.args[1]),
                               _flags(call.args[2]), r)

    def _open(self, call, r):
        return self._open_path(call, self._path(None, call.args[0]), _flags(call.args[1]), r)

    def _creat(self, call, r):
        return self._open_path(call, self._path(None, call.args[0]), O_CREAT | O_TRUNC, r)

    def _close(self, call, r):
        fd, _ = decode_fd(call.args[0])
        self.open_files.pop((call.pid, fd), None)
        return False

    def _put(self, held, data, offset=None):
        node = held[0]
        current = bytearray(self._bytes(node))
        at = len(current) if held[2] else (held[1] if offset is None else offset)
        if at > len(current):
            current.extend(b"\0" * (at - len(current)))
        current[at:at + len(data)] = data
        node.data = bytes(current)
        if offset is None:
            held[1] = at + len(data)
        return True

    def _write(self, call, r):
        held = self._file_of(call.pid, call.args[0])
        return held is not None and self._put(held, decode_string(call.args[1])[:r])

    def _pwrite64(self, call, r):
        held = self._file_of(call.pid, call.args[0])
        return held is not None and self._put(held, decode_string(call.args[1])[:r],
                                              int(call.args[3]))

    def _writev(self, call, r):
        held = self._file_of(call.pid, call.args[0])
        if held is None:
            return False
        data = b"".join(_unhex(s) for s in re.findall(r'iov_base="((?:\\x[0-9a-f]{2})*)"',
                                                      call.args[1]))
        return self._put(held, data[:r])

    def _lseek(self, call, r):
        held = self._file_of(call.pid, call.args[0])
        if held is not None:
            held[1] = r
        return False

    def _truncate_to(self, node, length):
        data = self._bytes(node)
        node.data = data[:length] + b"\0" * max(0, length - len(data))
        node.durable = node.durable[:length]
        return True

    def _ftruncate(self, call, r):
        held = self._file_of(call.pid, call.args[0])
        return held is not None and self._truncate_to(held[0], int(call.args[1]))

    def _truncate(self, call, r):
        path = self._path(None, call.args[0])
        node = self.lookup(path) if self.tracked(path) else None
        return node is not None and self._truncate_to(node, int(call.args[1]))

    def _copy_file_range(self, call, r):
        source = self._file_of(call.pid, call.args[0])
        target = self._file_of(call.pid, call.args[2])
        if target is None:
            return False
        if source is None:
            raise ValueError("a copy into the folders from elsewhere: %s" % call)
        data = self._bytes(source[0])[source[1]:source[1] + r]
        source[1] += r
        return self._put(target, data)

    def _move(self, old, new, keep_old):
        old_in, new_in = self.tracked(old), self.tracked(new)
        if not old_in and not new_in:
            return False
        if not old_in:
            raise ValueError("a file moved into the folders from elsewhere: " + new)
        node = self.lookup(old)
        if node is None:
            return False
        if not keep_old:
            parent, name = self._parent(old)
            del parent.entries[name]
        if new_in:
            parent, name = self._parent(new)
            parent.entries[name] = node
        return True

    def _rename(self, call, r):
        return self._move(self._path(None, call.args[0]), self._path(None, call.args[1]), False)

    def _renameat(self, call, r):
        return self._move(self._path(call.args[0], call.args[1]),
                          self._path(call.args[2], call.args[3]), False)

    _renameat2 = _renameat

    def _link(self, call, r):
        return self._move(self._path(None, call.args[0]), self._path(None, call.args[1]), True)

    def _linkat(self, call, r):
        return self._move(self._path(call.args[0], call.args[1]),
                          self._path(call.args[2], call.args[3]), True)

    def _remove(self, path):
        if not self.tracked(path) or self.lookup(path) is None:
            return False
        parent, name = self._parent(path)
        del parent.entries[name]
        return True

    def _unlink(self, call, r):
        return self._remove(self._path(None, call.args[0]))

    def _unlinkat(self, call, r):
        return self._remove(self._path(call.args[0], call.args[1]))

    _rmdir = _unlink

    def _make_dir(self, path, mode):
        if not self.tracked(path):
            return False
        parent, name = self._parent(path)
        parent.entries[name] = Inode("d", mode=mode)
        return True

    def _mkdir(self, call, r):
        return self._make_dir(self._path(None, call.args[0]), int(call.args[1], 8))

    def _mkdirat(self, call, r):
        return self._make_dir(self._path(call.args[0], call.args[1]), int(call.args[2], 8))

    def _set_mode(self, node, mode_arg):
        if node is None:
            return False
        node.mode = int(mode_arg, 8) & 0o7777
        return False  # modes are not what a crash state is about

    def _chmod(self, call, r):
        path = self._path(None, call.args[0])
        return self._set_mode(self.lookup(path) if self.tracked(path) else None, call.args[1])

    def _fchmod(self, call, r):
        held = self._file_of(call.pid, call.args[0])
        return self._set_mode(held[0] if held else None, call.args[1])

    def _fchmodat(self, call, r):
        path = self._path(call.args[0], call.args[1])
        return self._set_mode(self.lookup(path) if self.tracked(path) else None, call.args[2])

    def _flush(self, node):
        if node.kind == "d":
            changed = node.durable_entries != node.entries
            node.durable_entries = dict(node.entries)
        else:
            changed = node.durable is not node.data and node.durable != node.data
            node.durable = node.data
        return changed

    def _fsync(self, call, r):
        held = self._file_of(call.pid, call.args[0])
        return held is not None and self._flush(held[0])

    _fdatasync = _fsync

    def _sync(self, call, r):
        changed = False
        for node in self._all():
            changed = self._flush(node) or changed
        return changed

    _syncfs = _sync

    def _all(self):
        seen, todo = [], list(self.roots.values())
        while todo:
            node = todo.pop()
            if any(node is s for s in seen):
                continue
            seen.append(node)
            if node.kind == "d":
                todo.extend(node.entries.values())
                todo.extend(node.durable_entries.values())
        return seen

    # --- what the disk may hold -------------------------------------------------------

    def picture(self, lost_names=(), data_lost=False):
        """The folders as a crash leaves them: lost_names holds the folders (inodes) whose
        unflushed names are lost; with data_lost, every unflushed byte is."""
        out = {}

        def walk(node, rel):
            entries = node.durable_entries if any(node is d for d in lost_names) else node.entries
            for name, child in entries.items():
                path = rel + name
                if child.kind == "d":
                    out[path] = ("d",)
                    walk(child, path + "/")
                else:
                    out[path] = ("f", child.durable if data_lost else child.data, child.mode)

        for root, node in self.roots.items():
            walk(node, root + "/")
        return out

    def crash_states(self):
        """[(what was lost, picture)] at this point."""
        dirty = [n for n in self._all() if n.kind == "d" and n.entries != n.durable_entries]
        states = [("nothing (a kill)", self.picture()),
                  ("every unflushed name and byte", self.picture(dirty, True)),
                  ("every unflushed byte", self.picture((), True)),
                  ("every unflushed name", self.picture(dirty, False))]
        names = {id(n): path for path, n in self._folders()}
        for d in dirty:
            where = names.get(id(d), "a folder no longer named")
            others = [o for o in dirty if o is not d]
            states += [("the unflushed names in %s" % where, self.picture([d], False)),
                       ("the unflushed names in %s and every unflushed byte" % where,
                        self.picture([d], True)),
                       ("every unflushed name and byte but the names in %s" % where,
                        self.picture(others, True))]
        return states

    def _folders(self):
        out = []

        def walk(node, path):
            out.append((path, node))
            for name, child in node.entries.items():
                if child.kind == "d":
                    walk(child, path + "/" + name)

        for root, node in self.roots.items():
            walk(node, root)
        return out


def digest(picture):
    """One value for a picture, to tell the states apart."""
    h = hashlib.sha256()
    for path in sorted(picture):
        entry = picture[path]
        h.update(path.encode("latin-1") + b"\0" + entry[0].encode())
        if entry[0] == "f":
            data = entry[1]
            h.update(data.digest().encode() if isinstance(data, Pristine)
                     else hashlib.sha256(data).digest())
    return h.hexdigest()


def on_disk(roots, pristine_names=()):
    """The picture of the folders as they are on the disk now."""
    out = {}
    for root in roots:
        root = os.path.normpath(root)
        for folder, dirs, files in os.walk(root):
            for d in dirs:
                out[os.path.join(folder, d)] = ("d",)
            for name in files:
                path = os.path.join(folder, name)
                if name in pristine_names:
                    out[path] = ("f", None, None)
                    continue
                with open(path, "rb") as f:
                    out[path] = ("f", f.read(), os.stat(path).st_mode & 0o7777)
    return out


def lay_out(picture, roots):
    """Makes the folders hold exactly the picture."""
    for root in roots:
        root = os.path.normpath(root)
        for entry in os.listdir(root):
            path = os.path.join(root, entry)
            if os.path.isdir(path) and not os.path.islink(path):
                subprocess.run(["rm", "-rf", path], check=True)
            else:
                os.unlink(path)
    for path in sorted(picture):
        entry = picture[path]
        if entry[0] == "d":
            os.makedirs(path, exist_ok=True)
        elif isinstance(entry[1], Pristine):
            os.link(entry[1].path, path)
        else:
            with open(path, "wb") as f:
                f.write(entry[1])
            os.chmod(path, entry[2])
