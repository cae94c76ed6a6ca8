#!/usr/bin/env python3
"""Makes a tree of empty files with a realistic shape for the search rows:
camera folders of IMG_1234.JPG, music as artist/album/"01 Title.flac",
documents, source trees with deep paths, some names in other scripts and
with accents. Deterministic for a given count.

  make_names.py ROOT COUNT     prints the names it made, and the marker words
"""
import os
import random
import sys

WORDS = ("report budget summer winter harbour garden river meeting notes "
         "invoice holiday family draft final review plan letter recipe "
         "travel project beach mountain city forest island spring autumn "
         "morning evening concert party wedding birthday school").split()
ACCENTED = ["Café", "Straße", "Ærøskøbing", "Mañana", "Crème brûlée",
            "São Paulo", "Zürich", "Øresund", "naïve", "Kraków"]
SCRIPTS = ["Москва", "Ελλάδα", "東京", "서울", "القاهرة", "Київ", "मुंबई"]
ARTISTS = ["The %s %ss" % (a.capitalize(), b.capitalize())
           for a in WORDS[:12] for b in WORDS[12:24]]
CODE = ["c", "cc", "h", "py", "js", "rs", "go", "java", "md", "json"]
DOCS = ["pdf", "docx", "txt", "odt", "xlsx", "pptx", "md", "csv"]


def main():
    root, count = sys.argv[1], int(sys.argv[2])
    rng = random.Random(count)
    made = 0
    dirs_made = set()

    def put(path):
        nonlocal made
        folder = os.path.dirname(path)
        if folder not in dirs_made:
            os.makedirs(os.path.join(root, folder), exist_ok=True)
            dirs_made.add(folder)
        os.close(os.open(os.path.join(root, path),
                         os.O_CREAT | os.O_WRONLY, 0o644))
        made += 1

    def word():
        r = rng.random()
        if r < 0.03:
            return rng.choice(ACCENTED)
        if r < 0.05:
            return rng.choice(SCRIPTS)
        return rng.choice(WORDS)

    # Three names with a rare word, wherever.
    rare = ["Photos/zanzibar-trip.jpg", "Documents/2019/Zanzibar notes.txt",
            "Music/Zanzibar Band/Live/01 Intro.flac"]
    for path in rare:
        put(path)
    share = {"photos": 0.40, "music": 0.20, "docs": 0.15, "code": 0.25}
    target = {k: int(count * v) for k, v in share.items()}
    # Camera folders: 500 pictures each.
    n = 0
    while n < target["photos"]:
        year = 2005 + (n // 20000) % 20
        folder = "Photos/%d/%03dCANON" % (year, (n // 500) % 1000)
        for i in range(min(500, target["photos"] - n)):
            ext = rng.choice(["JPG", "JPG", "JPG", "CR2", "MOV", "jpg", "HEIC"])
            put("%s/IMG_%04d.%s" % (folder, (n + i) % 10000, ext))
        n += 500
    n = 0
    while n < target["music"]:
        artist = rng.choice(ARTISTS) + " " + str(n // 1200)
        album = "%s %s (%d)" % (word().capitalize(), word(), 1960 + rng.randrange(60))
        tracks = rng.randrange(8, 16)
        for t in range(1, tracks + 1):
            put("Music/%s/%s/%02d %s %s.%s" % (artist, album, t,
                                               word().capitalize(), word(),
                                               rng.choice(["flac", "mp3", "ogg", "m4a"])))
        n += tracks
    n = 0
    while n < target["docs"]:
        folder = "Documents/%d/%s" % (2000 + rng.randrange(25), word().capitalize())
        for i in range(rng.randrange(5, 40)):
            put("%s/%s %s %d.%s" % (folder, word().capitalize(), word(), i,
                                    rng.choice(DOCS)))
            n += 1
    n = 0
    while n < target["code"]:
        project = "src/project%d" % (n // 5000)
        depth = rng.randrange(2, 8)
        folder = project + "".join("/%s" % rng.choice(["lib", "core", "net", "ui", "util",
                                                     "test", "internal", "impl", "v2"])
                                   for _ in range(depth))
        for i in range(rng.randrange(5, 30)):
            put("%s/%s_%s%d.%s" % (folder, rng.choice(WORDS), rng.choice(WORDS), i,
                                   rng.choice(CODE)))
            n += 1
    print(made, len(dirs_made))


if __name__ == "__main__":
    main()
