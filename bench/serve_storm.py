#!/usr/bin/env python3
"""The index of a running serve against its filesystem, under load.

  serve_storm.py HOST_BIN WORK USER_A USER_B SECONDS [CONNECTIONS [KILLS]]

As root. Makes a share of folders owned by two accounts (0700, 0711 and
0755 folders, names in NFC and NFD) in WORK, mounts a small tmpfs there for
the index, and starts `HOST_BIN serve` on it with a token for each account.
Then for SECONDS: a random storm of changes (creates, writes, deletes,
renames, moves of files and folders in and out, chmods, hard and symbolic
links), CONNECTIONS keep-alive connections asking /search and /list as the
two accounts, the indexer killed (SIGKILL) KILLS times at even intervals,
and the index's tmpfs filled midway (30 s, and on until an answer says
disk_full, at most 120 s). A probe every second makes one
new name and times it until /search shows it. After the storm the index
must equal a walk of the filesystem, as each account (only names every
folder above which the account may list), within 60 s: /search pages of
every name against a walk made in a child with the account's identity.

Prints one Markdown row; exits 1 when the index did not become equal.
"""
import http.client
import json
import os
import random
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unicodedata
import urllib.parse

MARK = "stormq"  # in every name the storm makes, so one query finds all
WORDS = ["café", "Ärger", "harbour", "notes", "report final", "日本", "x y",
         "song", "IMG", "Zürich"]


def now_ms():
    return time.monotonic() * 1000.0


def pct(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int((len(values) - 1) * p / 100 + 0.5))]


class Share:
    """The share and the storm's changes to it (all as root, ownership set
    to the folder's account)."""

    def __init__(self, root, outside, accounts, rng):
        self.root, self.outside, self.rng = root, outside, rng
        self.accounts = accounts  # [(uid, gid), (uid, gid)]
        self.serial = 0
        # Files that have had several names: a write through one changes
        # the others too, which no event says (compared by kind).
        self.linked = set()
        self.probes = os.path.join(root, "probes " + MARK)

    def name(self, ext=".txt"):
        self.serial += 1
        word = self.rng.choice(WORDS)
        form = "NFD" if self.rng.random() < 0.3 else "NFC"
        return unicodedata.normalize(form, "%s %s %d%s" % (word, MARK,
                                                           self.serial, ext))

    def folders(self):
        out = []
        for here, dirs, _ in os.walk(self.root):
            if here != self.probes:
                out.append(here)
        return out

    def owner(self, path):
        st = os.lstat(path)
        return st.st_uid, st.st_gid

    def make(self, top_count=6, per=8, files=10):
        os.makedirs(self.root)
        os.chmod(self.root, 0o755)
        os.mkdir(self.probes)
        os.chmod(self.probes, 0o755)
        modes = [0o700, 0o755, 0o711, 0o750]
        for t in range(top_count):
            uid, gid = self.accounts[t % 2]
            top = os.path.join(self.root, "top%d %s" % (t, MARK))
            os.mkdir(top)
            os.chmod(top, modes[t % len(modes)] if t > 1 else 0o755)
            os.chown(top, uid, gid)
            for s in range(per):
                sub = os.path.join(top, self.name(""))
                os.mkdir(sub)
                os.chmod(sub, self.rng.choice(modes))
                os.chown(sub, uid, gid)
                for _ in range(files):
                    self.create(sub)

    def create(self, folder):
        path = os.path.join(folder, self.name(self.rng.choice(
            [".txt", ".jpg", ".flac", ".pdf", ""])))
        with open(path, "wb") as f:
            f.write(b"x" * self.rng.randrange(0, 4000))
        uid, gid = self.owner(folder)
        os.chown(path, uid, gid)
        return path

    def entries(self, folder):
        try:
            return [os.path.join(folder, n) for n in os.listdir(folder)]
        except OSError:
            return []

    def step(self):
        rng = self.rng
        folders = self.folders()
        folder = rng.choice(folders)
        names = [p for p in self.entries(folder) if p != self.probes]
        files = [p for p in names if os.path.isfile(p)
                 and not os.path.islink(p)]
        subs = [p for p in names if os.path.isdir(p)
                and not os.path.islink(p)]
        op = rng.random()
        try:
            if op < 0.25 or not names:
                self.create(folder)
            elif op < 0.40 and files:
                with open(rng.choice(files), "ab") as f:
                    f.write(b"y" * rng.randrange(1, 3000))
            elif op < 0.50 and files:
                os.unlink(rng.choice(files))
            elif op < 0.60:
                victim = rng.choice(names)
                os.rename(victim, os.path.join(folder, self.name(
                    "" if os.path.isdir(victim) else ".txt")))
            elif op < 0.68:
                victim = rng.choice(names)
                target = rng.choice(folders)
                if not (target + "/").startswith(victim + "/"):
                    os.rename(victim, os.path.join(target, self.name(
                        "" if os.path.isdir(victim) else ".dat")))
            elif op < 0.74:
                sub = os.path.join(folder, self.name(""))
                os.mkdir(sub)
                os.chmod(sub, rng.choice([0o700, 0o755, 0o711, 0o750]))
                os.chown(sub, *self.owner(folder))
                for _ in range(rng.randrange(0, 6)):
                    self.create(sub)
            elif op < 0.78 and subs:
                # A subtree out of the share, or one back in.
                gone = rng.choice(subs)
                os.rename(gone, os.path.join(self.outside, self.name("")))
            elif op < 0.82:
                away = os.listdir(self.outside)
                if away:
                    os.rename(os.path.join(self.outside, rng.choice(away)),
                              os.path.join(folder, self.name("")))
            elif op < 0.86 and subs:
                os.chmod(rng.choice(subs),
                         rng.choice([0o700, 0o755, 0o711, 0o750]))
            elif op < 0.89 and files:
                linked = rng.choice(files)
                st = os.lstat(linked)
                self.linked.add((st.st_dev, st.st_ino))
                os.link(linked, os.path.join(folder, self.name(".lnk")))
            elif op < 0.92:
                os.symlink(rng.choice(WORDS), os.path.join(folder,
                                                           self.name("")))
            elif op < 0.95 and subs and len(folders) > 40:
                shutil.rmtree(rng.choice(subs), ignore_errors=True)
            elif files:
                t = time.time() - rng.randrange(0, 10 ** 7)
                os.utime(rng.choice(files), (t, t))
        except OSError:
            pass  # raced with another change: the next step goes on


def walk_as(root, uid, gid, linked=frozenset()):
    """What the account may see: path -> (type, size, mtime), size and
    mtime None for folders and for files with several names."""
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(read)
        try:
            os.setgroups([])
            os.setgid(gid)
            os.setuid(uid)
            out = {}

            def visit(folder, rel):
                try:
                    items = list(os.scandir(folder))
                except OSError:
                    return
                for item in items:
                    path = rel + "/" + item.name
                    st = item.stat(follow_symlinks=False)
                    if item.is_symlink():
                        out[path] = ("link", None, None)
                    elif item.is_dir(follow_symlinks=False):
                        out[path] = ("folder", None, None)
                        visit(item.path, path)
                    elif (st.st_dev, st.st_ino) in linked:
                        out[path] = ("file", None, None)
                    else:
                        out[path] = ("file", st.st_size, int(st.st_mtime))
            visit(root, "")
            os.write(write, json.dumps(out).encode())
        finally:
            os._exit(0)
    os.close(write)
    data = b""
    while True:
        chunk = os.read(read, 1 << 20)
        if not chunk:
            break
        data += chunk
    os.close(read)
    os.waitpid(pid, 0)
    return {k: tuple(v) for k, v in json.loads(data).items()}


class Client:
    def __init__(self, port, token):
        self.port, self.token = port, token
        self.conn = None

    def get(self, route, params, timeout=15):
        params = dict(params, token=self.token)
        target = route + "?" + urllib.parse.urlencode(params)
        for attempt in range(2):
            try:
                if self.conn is None:
                    self.conn = http.client.HTTPConnection(
                        "127.0.0.1", self.port, timeout=timeout)
                self.conn.request("GET", target)
                answer = self.conn.getresponse()
                body = answer.read()
                return answer.status, body
            except (OSError, http.client.HTTPException):
                self.conn = None
                if attempt == 1:
                    raise
        return 0, b""


def index_as(client):
    """Every name /search answers for the storm's mark, as one account."""
    out = {}
    offset = 0
    while True:
        status, body = client.get("/search", {"q": MARK, "sort": "name",
                                              "limit": 200,
                                              "offset": offset})
        if status != 200:
            return None
        data = json.loads(body).get("data")
        if data is None:
            return None
        for hit in data["hits"]:
            kind = hit["type"]
            if kind == "folder" or kind == "link":
                out[hit["path"]] = (kind, None, None)
            else:
                out[hit["path"]] = ("file", hit.get("size"), hit.get("mtime"))
        offset += len(data["hits"])
        if not data["hits"] or offset >= data["total"]:
            return out


def differ(walked, indexed):
    """The first few differences, linked files compared by kind."""
    out = []
    for path in sorted(set(walked) | set(indexed)):
        w, i = walked.get(path), indexed.get(path)
        if w is None or i is None:
            out.append("%s %s" % ("extra" if w is None else "missing", path))
        elif w[0] != i[0] or (w[1] is not None and w[1:] != i[1:]):
            out.append("stale %s %s %s" % (path, w, i))
    return out


def main():
    host, work, user_a, user_b = sys.argv[1:5]
    seconds = int(sys.argv[5])
    connections = int(sys.argv[6]) if len(sys.argv) > 6 else 200
    kills = int(sys.argv[7]) if len(sys.argv) > 7 else 20
    import pwd
    accounts = []
    for user in (user_a, user_b):
        entry = pwd.getpwnam(user)
        accounts.append((entry.pw_uid, entry.pw_gid))
    rng = random.Random(seconds)
    os.makedirs(work, exist_ok=True)
    os.chmod(work, 0o755)
    root = os.path.join(work, "share")
    outside = os.path.join(work, "outside")
    index_fs = os.path.join(work, "index-fs")
    for path in (root, outside):
        shutil.rmtree(path, ignore_errors=True)
    os.makedirs(outside)
    share = Share(root, outside, accounts, rng)
    share.make()
    os.makedirs(index_fs, exist_ok=True)
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256m,mode=0755",
                    "tmpfs", index_fs], check=True)
    tokens = {user_a: os.urandom(16).hex(), user_b: os.urandom(16).hex()}
    token_file = os.path.join(work, "tokens")
    with open(token_file, "w") as f:
        for user, token in tokens.items():
            f.write("%s %s\n" % (token, user))
    os.chmod(token_file, 0o600)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    port = probe.getsockname()[1]
    probe.close()
    log = open(os.path.join(work, "serve.err"), "wb")
    server = subprocess.Popen(
        [host, "serve", "--root", root, "--listen", "127.0.0.1:%d" % port,
         "--workers", "4", "--token-file", token_file,
         "--decoder-user", "daemon", "--no-thumbnail-cache",
         "--state-dir", os.path.join(work, "state"),
         "--pam-service", "other", "--search-index",
         os.path.join(index_fs, "index"), "--search-max-candidates",
         "1000000", "--search-timeout", "8"],
        stdout=subprocess.DEVNULL, stderr=log)
    clients = {u: Client(port, t) for u, t in tokens.items()}
    stop = threading.Event()
    # The probes end with the storm: a name made while the index is
    # compared would count as a difference.
    storm_over = threading.Event()
    counts = {"requests": 0, "errors": 0, "stale_full": 0}
    lock = threading.Lock()
    try:
        deadline = now_ms() + 120000
        while now_ms() < deadline:
            try:
                status, body = clients[user_a].get("/search", {"q": MARK})
                if status == 200 and json.loads(body)["data"]["complete"]:
                    break
            except (OSError, ValueError, KeyError, http.client.HTTPException):
                pass
            time.sleep(0.2)
        else:
            raise SystemExit("serve did not answer: %s" % open(
                os.path.join(work, "serve.err")).read()[-2000:])

        def load(i):
            user = (user_a, user_b)[i % 2]
            client = Client(port, tokens[user])
            local = random.Random(i)
            while not stop.is_set():
                try:
                    if local.random() < 0.6:
                        status, body = client.get("/search", {
                            "q": local.choice(WORDS + [MARK])})
                        stale = 1 if b'"disk_full"' in body else 0
                    else:
                        top = "/top%d %s" % (local.randrange(6), MARK)
                        status, body = client.get("/list", {"path": top})
                        stale = False
                    with lock:
                        counts["requests"] += 1
                        counts["stale_full"] += stale
                        # A folder this account may not list answers a
                        # refusal: that is an answer, not an error.
                        if status not in (200, 403, 404):
                            counts["errors"] += 1
                            key = "status %d %s %s" % (
                                status, "search" if stale is not False
                                else "list", body[:120])
                            counts.setdefault(key, 0)
                            counts[key] += 1
                except (OSError, http.client.HTTPException) as e:
                    with lock:
                        counts["errors"] += 1
                        counts.setdefault(type(e).__name__, 0)
                        counts[type(e).__name__] += 1
                    time.sleep(0.05)

        threads = [threading.Thread(target=load, args=(i,), daemon=True)
                   for i in range(connections)]
        for t in threads:
            t.start()
        visible, missed = [], [0]
        pending = []  # (name, made at)
        shared_top = share.probes

        def probes():
            client = Client(port, tokens[user_a])
            while not storm_over.is_set():
                name = "probe%d%s" % (len(visible) + missed[0], MARK)
                with open(os.path.join(shared_top, name + ".txt"), "w"):
                    pass
                made = now_ms()
                while not stop.is_set():
                    try:
                        status, body = client.get("/search", {"q": name})
                        if status == 200 and json.loads(
                                body)["data"]["total"] >= 1:
                            visible.append(now_ms() - made)
                            break
                    except (OSError, ValueError, KeyError,
                            http.client.HTTPException):
                        pass
                    if now_ms() - made > 60000:
                        missed[0] += 1
                        break
                    time.sleep(0.01)
                time.sleep(1)

        prober = threading.Thread(target=probes, daemon=True)
        prober.start()
        start = now_ms()
        end = start + seconds * 1000
        kill_at = [start + (k + 1) * seconds * 1000 / (kills + 1)
                   for k in range(kills)]
        full_at, full_until = start + seconds * 500, start + seconds * 500 + \
            30000
        filler = os.path.join(index_fs, "filler")
        operations, killed, filled = 0, 0, False
        while now_ms() < end:
            share.step()
            operations += 1
            if kill_at and now_ms() >= kill_at[0]:
                kill_at.pop(0)
                pid = indexer_pid(server.pid)
                if pid:
                    os.kill(pid, signal.SIGKILL)
                    killed += 1
            if not filled and now_ms() >= full_at:
                filled = True
                with open(filler, "wb") as f:
                    try:
                        while True:
                            f.write(b"\0" * (1 << 20))
                            f.flush()
                    except OSError:
                        pass
            # Full for 30 s, and on until an answer said so (the indexer
            # had to write meanwhile), for at most 120 s.
            if filled and os.path.exists(filler) and now_ms() >= full_until \
                    and (counts["stale_full"] > 0 or
                         now_ms() >= full_until + 90000):
                os.unlink(filler)
            time.sleep(0.002)
        if os.path.exists(filler):
            os.unlink(filler)
        storm_over.set()
        storm_end = now_ms()
        prober.join(70)
        # Equal within 60 s, the load still on.
        equal_ms, last = None, []
        while now_ms() - storm_end < 60000:
            ok = True
            last = []
            for user, (uid, gid) in zip((user_a, user_b), accounts):
                walked = walk_as(root, uid, gid, share.linked)
                indexed = index_as(Client(port, tokens[user]))
                if indexed is None:
                    ok = False
                    last.append("%s: no answer" % user)
                    continue
                # /search finds the storm's names; the walk keeps those too.
                walked = {p: v for p, v in walked.items()
                          if MARK in unicodedata.normalize(
                              "NFC", p.rsplit("/", 1)[-1])}
                d = differ(walked, indexed)
                if d:
                    ok = False
                    last.append("%s: %d differ, %s" % (user, len(d),
                                                       "; ".join(d[:5])))
            if ok:
                equal_ms = now_ms() - storm_end
                break
            time.sleep(1)
        stop.set()
        try:
            status, body = clients[user_a].get("/search", {"q": MARK,
                                                           "limit": 1})
            flags = {k: v for k, v in json.loads(body)["data"].items()
                     if k in ("complete", "live", "stale", "stale_reason")}
        except (OSError, ValueError, KeyError, http.client.HTTPException):
            flags = "no answer"
        sys.stderr.write("at the end: %s\n" % flags)
        space = os.statvfs(index_fs)
        sys.stderr.write("index tmpfs: %d KiB free; %s\n" % (
            space.f_bavail * space.f_frsize // 1024,
            ", ".join("%s %d" % (n, os.path.getsize(os.path.join(
                index_fs, "index", n))) for n in sorted(os.listdir(
                    os.path.join(index_fs, "index"))))))
        names = len(walk_as(root, 0, 0))
        print("| %d s | %d | %d | %d | %d | %s | %d (%d errors) | %s | "
              "%.0f / %.0f ms (%d probes, %d missed) |" % (
                  seconds, operations, names, killed, 1 if filled else 0,
                  "yes" if counts["stale_full"] else "no",
                  counts["requests"], counts["errors"],
                  "%.1f s" % (equal_ms / 1000) if equal_ms is not None
                  else "not within 60 s",
                  pct(visible, 50), pct(visible, 99), len(visible),
                  missed[0]))
        sys.stderr.write("counts: %s\n" % counts)
        if equal_ms is None:
            sys.stderr.write("\n".join(last) + "\n")
            return 1
        return 0
    finally:
        stop.set()
        server.terminate()
        try:
            server.wait(30)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
        if os.environ.get("QUARN_STORM_KEEP_INDEX"):
            shutil.copytree(os.path.join(index_fs, "index"),
                            os.path.join(work, "index-kept"),
                            ignore=shutil.ignore_patterns("*.sock"),
                            dirs_exist_ok=True)
        subprocess.run(["umount", "-l", index_fs])


def indexer_pid(serve_pid):
    """The indexer serve started: a process beneath it named webapi-index."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/stat" % entry) as f:
                stat = f.read()
        except OSError:
            continue
        comm = stat[stat.index("(") + 1:stat.rindex(")")]
        ppid = int(stat[stat.rindex(")") + 2:].split()[1])
        parents[int(entry)] = (ppid, comm)
    for pid, (ppid, comm) in parents.items():
        if comm != "webapi-index":
            continue
        up = ppid
        while up > 1:
            if up == serve_pid:
                return pid
            up = parents.get(up, (0, ""))[0]
    return None


if __name__ == "__main__":
    sys.exit(main())
