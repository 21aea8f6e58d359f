#!/usr/bin/env python3
"""Writes the pictures the image statistics are checked on into the directory
given as the only argument, with the Python Imaging Library, and prints the
name of each file written, one a line.

The set covers baseline and progressive JPEG (with APP segments in front of
the frame header), PNG of several colour types (with text chunks), a still
GIF, an animated GIF sharing one global colour table, and an animated GIF
whose later frames carry local colour tables, with comment, graphic control
and application extensions. Sizes are odd on purpose, so that height and
width cannot be confused.
"""
import os
import sys

from PIL import Image, PngImagePlugin


def pattern(size, seed):
    """An RGB picture with some structure, so the encoders do real work."""
    w, h = size
    im = Image.new("RGB", size)
    px = im.load()
    for y in range(h):
        for x in range(w):
            px[x, y] = ((x * 7 + seed * 31) % 256, (y * 13 + seed * 17) % 256,
                        ((x ^ y) * 5 + seed) % 256)
    return im


def main(out):
    written = []

    def save(name, im, **kw):
        im.save(os.path.join(out, name), **kw)
        written.append(name)

    save("baseline.jpg", pattern((37, 23), 1), quality=85)
    save("progressive.jpg", pattern((120, 45), 2), quality=60, progressive=True,
         optimize=True)
    save("exif.jpg", pattern((19, 71), 3), quality=90, exif=b"Exif\x00\x00" + b"MM\x00*" + bytes(64),
         icc_profile=bytes(300))
    save("banner.jpg", pattern((600, 8), 4).convert("L"), quality=40)
    save("one.jpg", pattern((1, 1), 5))

    info = PngImagePlugin.PngInfo()
    info.add_text("Comment", "made for the image statistics tests")
    save("rgb.png", pattern((64, 33), 6), pnginfo=info)
    save("rgba.png", pattern((17, 90), 7).convert("RGBA"))
    save("palette.png", pattern((250, 3), 8).convert("P", palette=Image.ADAPTIVE, colors=16))
    save("gray.png", pattern((5, 300), 9).convert("1"))

    save("still.gif", pattern((41, 29), 10).convert("P", palette=Image.ADAPTIVE, colors=32))

    base = pattern((30, 21), 11).convert("P", palette=Image.ADAPTIVE, colors=64)
    frames = [base] + [pattern((30, 21), 11 + i).quantize(palette=base) for i in range(1, 4)]
    save("anim_global.gif", frames[0], save_all=True, append_images=frames[1:], duration=80,
         loop=0, comment=b"four frames, one colour table")

    frames = [pattern((26, 18), 20 + i).convert("P", palette=Image.ADAPTIVE, colors=8 << i)
              for i in range(3)]
    save("anim_local.gif", frames[0], save_all=True, append_images=frames[1:], duration=120,
         loop=0, optimize=False)

    # Frames that differ from the first only in a small patch are stored
    # cropped to that patch, so their sizes differ from the screen's.
    frames = [base]
    for i in range(1, 3):
        im = base.copy()
        im.paste(40 + i, (3 * i, 2 * i, 3 * i + 7, 2 * i + 4))
        frames.append(im)
    save("anim_crop.gif", frames[0], save_all=True, append_images=frames[1:], duration=50)

    print("\n".join(written))


if __name__ == "__main__":
    main(sys.argv[1])
