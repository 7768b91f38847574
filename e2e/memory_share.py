"""A share that takes files but makes no unnamed one (no O_TMPFILE), as FUSE, NFS, SMB and vfat
folders are: a FUSE folder kept in this process's memory, one level deep. It can hold every
write past a file's first bytes unanswered, as a share that stops answering mid-copy; a
process waiting on such a write ends, even on SIGKILL, only once the write is answered.

Mount it after test_stalled_files' private_mounts() (at its import): the app that WebDriver
starts shares this test's mounts.
"""

import ctypes
import errno
import os
import select
import stat
import struct
import threading
import time

libc = ctypes.CDLL(None, use_errno=True)
MS_NOSUID = 2
MS_NODEV = 4
MNT_DETACH = 2

LOOKUP, FORGET, GETATTR, SETATTR = 1, 2, 3, 4
UNLINK, RENAME, OPEN, READ, WRITE, STATFS, RELEASE = 10, 12, 14, 15, 16, 17, 18
FSYNC, FLUSH, INIT, OPENDIR, READDIR, RELEASEDIR = 20, 25, 26, 27, 28, 29
CREATE, INTERRUPT, BATCH_FORGET, RENAME2 = 35, 36, 42, 45
NO_REPLY = (FORGET, BATCH_FORGET, INTERRUPT)
IN_HEADER = struct.Struct("<IIQQIIII")
ROOT = 1
FIRST_BYTES = 4096  # what a held write lets through


class MemoryShare:
    def __init__(self, where, files=None):
        self.path = where
        os.makedirs(where, exist_ok=True)
        self.lock = threading.Condition()
        self.names = {}  # name -> node id, in the share's one folder
        self.nodes = {ROOT: {"mode": stat.S_IFDIR | 0o755, "data": bytearray()}}
        self.next_node = ROOT + 1
        self.hold = False
        self.failing = False
        self.held = []  # unique ids of writes not answered
        self.unlinked = []  # names removed, in order
        for name, data in (files or {}).items():
            self.add(name, stat.S_IFREG | 0o644, data)
        self.fd = os.open("/dev/fuse", os.O_RDWR | os.O_CLOEXEC)
        options = f"fd={self.fd},rootmode=40000,user_id=0,group_id=0".encode()
        if libc.mount(b"share", where.encode(), b"fuse", MS_NOSUID | MS_NODEV, options) != 0:
            e = ctypes.get_errno()
            os.close(self.fd)
            raise OSError(e, "mount")
        self.stop = threading.Event()
        self.server = threading.Thread(target=self.serve, daemon=True)
        self.server.start()

    def add(self, name, mode, data=b""):
        node = self.next_node
        self.next_node += 1
        self.nodes[node] = {"mode": mode, "data": bytearray(data)}
        self.names[name] = node
        return node

    # What the test sees, without going through the mount.
    def listing(self):
        with self.lock:
            return sorted(self.names)

    def read(self, name):
        with self.lock:
            return bytes(self.nodes[self.names[name]]["data"])

    def hold_writes(self):
        with self.lock:
            self.hold = True

    def wait_held(self, timeout):
        deadline = time.monotonic() + timeout
        with self.lock:
            while not self.held:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(left)
            return True

    def fail_held(self):
        """The held writes and every later one past the first bytes fail, as on a share that
        went away."""
        with self.lock:
            self.failing = True
            for unique in self.held:
                self.reply(unique, -errno.EIO)
            self.held = []

    def answer_again(self):
        """Writes are answered again, all of them."""
        with self.lock:
            self.hold = self.failing = False

    def reply(self, unique, error, body=b""):
        os.write(self.fd, struct.pack("<IiQ", 16 + len(body), error, unique) + body)

    def attr(self, node):
        n = self.nodes[node]
        # ino, size, blocks, atime, mtime, ctime, their nsecs, mode, nlink, uid, gid, rdev,
        # blksize, flags
        return struct.pack("<QQQQQQIIIIIIIIII", node, len(n["data"]), (len(n["data"]) + 511) // 512,
                           0, 0, 0, 0, 0, 0, n["mode"], 2 if node == ROOT else 1, 0, 0, 0, 4096, 0)

    def entry(self, node):
        # Nothing is cached: the kernel asks again each time.
        return struct.pack("<QQQQII", node, 0, 0, 0, 0, 0) + self.attr(node)

    def attr_out(self, node):
        return struct.pack("<QII", 0, 0, 0) + self.attr(node)

    def serve(self):
        while not self.stop.is_set():
            ready, _, _ = select.select([self.fd], [], [], 0.1)
            if not ready:
                continue
            try:
                request = os.read(self.fd, 1 << 20)
            except OSError as e:
                if e.errno in (errno.EINTR, errno.EAGAIN, errno.ENOENT):
                    continue
                return
            _, opcode, unique, node, _, _, _, _ = IN_HEADER.unpack_from(request)
            body = request[IN_HEADER.size:]
            if opcode in NO_REPLY:
                continue
            with self.lock:
                try:
                    self.answer(opcode, unique, node, body)
                except OSError as e:
                    if e.errno != errno.ENOENT:  # a request its caller gave up
                        raise

    def answer(self, opcode, unique, node, body):
        def name_at(offset=0):
            return body[offset:body.index(b"\0", offset)].decode("utf-8", "surrogateescape")

        if opcode == INIT:
            max_readahead = struct.unpack_from("<III", body)[2]
            self.reply(unique, 0, struct.pack("<IIIIHHII", 7, 31, max_readahead, 0, 4, 3, 4096, 1)
                       + bytes(32))
        elif opcode == LOOKUP:
            found = self.names.get(name_at()) if node == ROOT else None
            if found is None:
                self.reply(unique, -errno.ENOENT)
            else:
                self.reply(unique, 0, self.entry(found))
        elif opcode == GETATTR:
            self.reply(unique, 0, self.attr_out(node))
        elif opcode == SETATTR:
            valid = struct.unpack_from("<I", body)[0]
            size = struct.unpack_from("<Q", body, 16)[0]
            mode = struct.unpack_from("<I", body, 68)[0]
            if valid & (1 << 3):  # FATTR_SIZE
                del self.nodes[node]["data"][size:]
            if valid & 1:  # FATTR_MODE
                self.nodes[node]["mode"] = stat.S_IFMT(self.nodes[node]["mode"]) | (mode & 0o7777)
            self.reply(unique, 0, self.attr_out(node))
        elif opcode == CREATE:
            _, mode = struct.unpack_from("<II", body)
            name = name_at(16)
            if name in self.names:
                self.reply(unique, -errno.EEXIST)
                return
            made = self.add(name, stat.S_IFREG | (mode & 0o7777))
            self.reply(unique, 0, self.entry(made) + struct.pack("<QII", made, 0, 0))
        elif opcode in (OPEN, OPENDIR):
            self.reply(unique, 0, struct.pack("<QII", node, 0, 0))
        elif opcode == READ:
            _, offset, size = struct.unpack_from("<QQI", body)
            self.reply(unique, 0, bytes(self.nodes[node]["data"][offset:offset + size]))
        elif opcode == WRITE:
            _, offset, size = struct.unpack_from("<QQI", body)
            if self.failing and offset >= FIRST_BYTES:
                self.reply(unique, -errno.EIO)
                return
            if self.hold and offset >= FIRST_BYTES:
                self.held.append(unique)
                self.lock.notify_all()
                return
            data = self.nodes[node]["data"]
            if len(data) < offset:
                data.extend(bytes(offset - len(data)))
            data[offset:offset + size] = body[40:40 + size]
            self.reply(unique, 0, struct.pack("<II", size, 0))
        elif opcode == READDIR:
            offset = struct.unpack_from("<QQI", body)[1]
            out = b""
            for at, (name, ino) in enumerate(sorted(self.names.items())):
                if at < offset:
                    continue
                raw = name.encode("utf-8", "surrogateescape")
                record = struct.pack("<QQII", ino, at + 1, len(raw),
                                     stat.S_IFMT(self.nodes[ino]["mode"]) >> 12) + raw
                out += record + bytes(-len(record) % 8)
            self.reply(unique, 0, out)
        elif opcode == UNLINK:
            name = name_at()
            if self.names.pop(name, None) is None:
                self.reply(unique, -errno.ENOENT)
                return
            self.unlinked.append(name)
            self.reply(unique, 0)
        elif opcode in (RENAME, RENAME2):
            start = 8 if opcode == RENAME else 16
            old = name_at(start)
            new = name_at(start + len(old.encode("utf-8", "surrogateescape")) + 1)
            if old not in self.names:
                self.reply(unique, -errno.ENOENT)
                return
            self.names[new] = self.names.pop(old)
            self.reply(unique, 0)
        elif opcode in (RELEASE, RELEASEDIR, FLUSH, FSYNC):
            self.reply(unique, 0)
        else:
            # FUSE_TMPFILE among them: the kernel then makes no unnamed file here.
            self.reply(unique, -errno.ENOSYS)

    def release(self):
        self.stop.set()
        self.server.join(5)
        with self.lock:
            self.held = []
        os.close(self.fd)
        libc.umount2(self.path.encode(), MNT_DETACH)
