#!/usr/bin/env python3
"""Gives the tree of make_names.py what the field rows search for.

  make_properties.py sizes ROOT        adds Photos/Trips (5,000 pictures
                                       named by what they show: "Beach
                                       0042.jpg"), then sizes (sparse) and
                                       mtimes for every
                                       file: pictures of a few MB, clips from
                                       10 MB to 3 GB, songs, documents (a few
                                       large), small source files, 0.5% of the
                                       files changed in the last seven days,
                                       each folder as its newest entry
  make_properties.py tags ROOT INDEX   what the decoders would have read of
                                       the pictures (taken, camera) and songs
                                       (artist, album, duration, year), written
                                       into the index's properties table for
                                       the files' current versions (the files
                                       themselves are empty); only the columns
                                       the table has

Deterministic for a given tree.
"""
import os
import random
import sqlite3
import sys
import time
import zlib

CAMERAS = ["PENTAX K-5 II", "Canon EOS 5D Mark III", "NIKON D750",
           "Apple iPhone 12", "FUJIFILM X-T3"]
DAY = 86400


def files(root):
    for folder, _, names in os.walk(root):
        for name in names:
            yield os.path.join(folder, name)


def size_of(rng, path):
    name = path.lower()
    ext = name.rsplit(".", 1)[-1]
    if "/photos/" in name:
        if ext == "mov":
            # Most clips are short; one in five is over 100 MB.
            return int(rng.uniform(100e6, 3e9)) if rng.random() < 0.2 else \
                int(rng.uniform(10e6, 100e6))
        if ext == "cr2":
            return int(rng.uniform(20e6, 30e6))
        return int(rng.uniform(1e6, 8e6))
    if "/music/" in name:
        return int(rng.uniform(3e6, 60e6))
    if "/documents/" in name:
        return int(rng.uniform(150e6, 400e6)) if rng.random() < 0.005 else \
            int(rng.uniform(1e4, 5e6))
    return int(rng.uniform(1e3, 5e4))


def year_in(path):
    for part in path.split("/"):
        if part.isdigit() and len(part) == 4:
            return int(part)
    return None


# None of these holds a word the name rows look for ("report", "summer",
# "ing", "zanzibar").
SUBJECTS = ["Beach", "Harbour", "Island", "Forest", "City", "Mountain", "River"]


def sizes(root):
    rng = random.Random(7)
    for n in range(5000):
        folder = os.path.join(root, "Photos", "Trips", str(2015 + n % 10))
        os.makedirs(folder, exist_ok=True)
        name = "%s %04d.jpg" % (SUBJECTS[n % len(SUBJECTS)], n)
        os.close(os.open(os.path.join(folder, name),
                         os.O_CREAT | os.O_WRONLY, 0o644))
    now = int(time.time())
    for path in files(root):
        os.truncate(path, size_of(rng, path))
        if rng.random() < 0.005:
            mtime = now - rng.randrange(7 * DAY)
        else:
            year = year_in(path) or rng.randrange(2005, 2025)
            mtime = int(time.mktime((year, 1, 1, 0, 0, 0, 0, 0, -1))) + \
                rng.randrange(365 * DAY)
            mtime = min(mtime, now - 8 * DAY)
        os.utime(path, (mtime, mtime))
    # A folder was last changed when its newest entry came.
    for folder, dirs, names in os.walk(root, topdown=False):
        newest = [os.lstat(os.path.join(folder, n)).st_mtime for n in dirs + names]
        if newest:
            os.utime(folder, (max(newest), max(newest)))


def tags(root, index):
    rng = random.Random(11)
    # Beside a running indexer: its transactions are short.
    db = sqlite3.connect(os.path.join(index, "names.sqlite"), timeout=30)
    columns = {row[1] for row in db.execute("PRAGMA table_info(file_properties)")}
    # Every entry's path from its folders' rows.
    folders = {1: ""}
    rows = db.execute("SELECT id, parent, name, kind, size, mtime FROM entries"
                      " ORDER BY id").fetchall()
    for id_, parent, name, kind, _, _ in rows:
        if kind == 1 and parent != 0:
            folders[id_] = folders.get(parent, "") + "/" + \
                bytes(name).decode("utf-8", "replace")
    put = []
    for id_, parent, name, kind, size, mtime in rows:
        if kind != 0:
            continue
        folder = folders.get(parent, "")
        name = bytes(name).decode("utf-8", "replace")
        ext = name.rsplit(".", 1)[-1].lower()
        row = {}
        if folder.startswith("/Photos/") and ext in ("jpg", "heic", "cr2"):
            # One camera a folder (a trip's pictures from any of them),
            # the picture taken a little before its file was last written.
            row["taken"] = mtime - rng.randrange(DAY)
            which = folder + ("/" + name if "/Trips/" in folder else "")
            row["camera"] = CAMERAS[zlib.crc32(which.encode()) % len(CAMERAS)]
            row["width"], row["height"] = 6000, 4000
        elif folder.startswith("/Music/"):
            artist, album = (folder.split("/") + ["", "", ""])[2:4]
            row["artist"] = artist
            row["album"] = album
            row["duration"] = rng.randrange(90, 600)
            row["year"] = year_in(album.replace("(", "/").replace(")", "")) or 2000
            row["codec"] = ext
        else:
            continue
        row = {k: v for k, v in row.items() if k in columns}
        for text in ("artist", "album", "camera", "codec"):
            if text in row and text + "_f" in columns:
                row[text + "_f"] = row[text].lower()
        put.append((id_, size, mtime, row))
    db.execute("BEGIN")
    for id_, size, mtime, row in put:
        names = ["id", "size", "mtime"] + list(row)
        db.execute("INSERT OR REPLACE INTO file_properties(%s) VALUES(%s)" %
                   (", ".join(names), ", ".join("?" * len(names))),
                   [id_, size, mtime] + list(row.values()))
    db.commit()
    print(len(put))


if __name__ == "__main__":
    if sys.argv[1] == "sizes":
        sizes(sys.argv[2])
    else:
        tags(sys.argv[2], sys.argv[3])
